/*
 * Tests the formatting of a selection result on its own, then the whole command against a scripted
 * server on loopback. The formatting cases form a table of JSON texts and expected lines. The
 * command tests steer summarizeSelection through environment variables, which the fixture clears
 * before each test and restores afterwards. A server has to exist before TOLMAR_MCP_URL is set,
 * because its port is known only once it listens.
 */
#include "summary.h"

#include <gtest/gtest.h>

#include <string>

#include "env_test_util.h"
#include "scripted_server.h"

namespace tolmar::selection {
namespace {

using testkit::ScopedEnvironment;
using testkit::ScriptedServer;
using testkit::ServerScript;

// idsFrom(1, 3) gives "1, 2, 3". The same text serves as the inside of a JSON array and as the
// expected list in the output line.
std::string idsFrom(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += (i > first ? ", " : "") + std::to_string(i);
  return out;
}

struct LineCase {
  const char* label;
  std::string selection;  // the tool's structured result as JSON text
  std::string line;       // the output line, or the error message
  // Selects what `line` is compared with: the value when true, the error message when false.
  bool ok;
};

class SummaryLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SummaryLine, CountsAllAndListsTheFirstTwenty) {
  const LineCase& c = GetParam();
  auto selection = json::parse(c.selection);
  // Stops on a mistyped JSON text, so that it cannot be confused with a failure of summaryLine.
  ASSERT_TRUE(selection.ok()) << c.selection;
  auto line = summaryLine(*selection);
  if (c.ok) {
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, c.line);
  } else {
    ASSERT_FALSE(line.ok()) << *line;
    EXPECT_EQ(line.error().message(), c.line);
  }
}

std::string jsonIds(int count) { return R"({"ids":[)" + idsFrom(1, count) + "]}"; }

// Counts 20 and 21 sit on either side of the listing limit, and 150 shows that the count is not
// cut along with the list. The mixed case pins the compact form: no spaces, "b","a" written as
// "a","b", and '<' left unescaped. An empty array is a success, whereas null, a string, a missing
// name or another letter case is an error. The labels become part of the test names, so they must
// be unique and use letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLine,
    ::testing::Values(
        LineCase{"three", R"({"ids":[101,102,205]})", "Выбрано элементов: 3. ID: 101, 102, 205", true},
        LineCase{"one", R"({"ids":[7],"count":1})", "Выбрано элементов: 1. ID: 7", true},
        LineCase{"twenty", jsonIds(20), "Выбрано элементов: 20. ID: " + idsFrom(1, 20), true},
        LineCase{"twentyOne", jsonIds(21), "Выбрано элементов: 21. ID: " + idsFrom(1, 20) + ", …", true},
        LineCase{"twentyFive", jsonIds(25), "Выбрано элементов: 25. ID: " + idsFrom(1, 20) + ", …", true},
        LineCase{"hundredFifty", jsonIds(150), "Выбрано элементов: 150. ID: " + idsFrom(1, 20) + ", …", true},
        LineCase{"string", R"({"ids":["a7"]})", "Выбрано элементов: 1. ID: \"a7\"", true},
        LineCase{"anyJsonInCompactForm",
                 R"({"ids":[-9223372036854775808, true, null, {"b": 1, "a": "x<y"}, [1, 2], "q\"\n"]})",
                 R"(Выбрано элементов: 6. ID: -9223372036854775808, true, null, {"a":"x<y","b":1}, [1,2], "q\"\n")",
                 true},
        LineCase{"empty", R"({"ids":[]})", "Выделите элементы в модели и запустите команду ещё раз.", true},
        LineCase{"idsNull", R"({"ids":null})", "Missing selection IDs", false},
        LineCase{"idsString", R"({"ids":"1,2"})", "Missing selection IDs", false},
        LineCase{"noIds", R"({})", "Missing selection IDs", false},
        LineCase{"nameIsExact", R"({"IDS":[1]})", "Missing selection IDs", false},
        LineCase{"notAnObject", R"([1,2])", "Missing selection IDs", false},
        LineCase{"nullResult", "null", "Missing selection IDs", false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The command from its environment ---------------------------------------------

const std::string kReply =
    "HTTP/1.1 200 OK\r\n\r\n"
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"structuredContent":{"ids":[101,102,205],"count":3}}})";

class SummarizeSelection : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so the variables are put back even when an
  // ASSERT leaves the test early.
  ScopedEnvironment env_;
};

TEST_F(SummarizeSelection, AsksTheEditorAndReturnsTheLine) {
  ScriptedServer server(ServerScript{{kReply}});
  ScopedEnvironment::set("TOLMAR_COMMAND_ID", "summarize");
  ScopedEnvironment::set("TOLMAR_MCP_URL", server.url());
  ScopedEnvironment::set("TOLMAR_MCP_INSTANCE", "abc-DEF-123");

  auto line = summarizeSelection();
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "Выбрано элементов: 3. ID: 101, 102, 205");
  // Waits until the server is done with the connection, so the checks below see the final request
  // bytes.
  ASSERT_TRUE(server.waitDone());
  // The line breaks on both sides make this match a whole header line, not part of a longer value.
  EXPECT_NE(server.request().find("\r\nX-TOLMAR-Instance: abc-DEF-123\r\n"), std::string::npos);
  // Pins the end of the body: the tool name, and arguments sent as an empty object and not left
  // out.
  EXPECT_TRUE(server.request().ends_with(R"("params":{"arguments":{},"name":"tolmar_get_selection"}})"));
}

TEST_F(SummarizeSelection, OtherCommandReadsNothingElseAndConnectsNowhere) {
  // Near misses in letter case, surrounding space or one extra byte, and the variable unset: the
  // comparison is exact, with no trimming.
  const std::optional<std::string> commands[] = {std::nullopt, "Summarize", "summarize ", " summarize", "",
                                                 std::string("summarize\xff")};
  for (const auto& command : commands) {
    // A new server for each value starts its connection count at 0. The URL and instance are
    // filled in, so the command ID is what stops the call.
    ScriptedServer server(ServerScript{{kReply}});
    ScopedEnvironment::set("TOLMAR_COMMAND_ID", command);
    ScopedEnvironment::set("TOLMAR_MCP_URL", server.url());
    ScopedEnvironment::set("TOLMAR_MCP_INSTANCE", "abc");

    auto line = summarizeSelection();
    ASSERT_FALSE(line.ok()) << *line;
    EXPECT_EQ(line.error().message(),
              "Запустите команду «Сводка выделения» из вкладки «Плагины» TOLMAR.");
    EXPECT_EQ(server.connections(), 0) << command.value_or("(unset)");
  }
}

TEST_F(SummarizeSelection, EnvironmentFailureIsTheFailure) {
  ScopedEnvironment::set("TOLMAR_COMMAND_ID", "summarize");
  // "localhost" is a host name, and only numeric addresses parse. TOLMAR_MCP_INSTANCE stays unset,
  // yet the expected message is the one about the address.
  ScopedEnvironment::set("TOLMAR_MCP_URL", "http://localhost:49261/mcp");
  auto line = summarizeSelection();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "invalid socket address syntax");
}

TEST_F(SummarizeSelection, ToolFailureIsTheFailure) {
  // The HTTP status is 200 and the failure is told only by "isError" in the body; the expected
  // message is the text of the content item, with nothing added.
  ScriptedServer server(ServerScript{
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"result":{"isError":true,"content":[{"type":"text","text":"No current editor selection snapshot."}]}})"}});
  ScopedEnvironment::set("TOLMAR_COMMAND_ID", "summarize");
  ScopedEnvironment::set("TOLMAR_MCP_URL", server.url());
  ScopedEnvironment::set("TOLMAR_MCP_INSTANCE", "abc");
  auto line = summarizeSelection();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "No current editor selection snapshot.");
}

}  // namespace
}  // namespace tolmar::selection
