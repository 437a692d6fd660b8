// The built sample plugin as a process: its standard streams and exit status
// against a scripted peer, and the whole road from the editor page's "run"
// through the launcher to the installed example plugin and back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "plugins/selection/src/scripted_server.h"
#include "support/harness.h"

namespace tolmar::testkit {
namespace {

// The plugin ends its messages with a newline and this text has none, so the tests add "\n" when
// they compare standard error.
const std::string kWrongCommand = "Запустите команду «Сводка выделения» из вкладки «Плагины» TOLMAR.";

std::string okReply(std::string_view structured) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"..."}],"structuredContent":)" +
         std::string(structured) + "}}";
}

// The separator goes only between numbers: idList(101, 3, ", ") gives "101, 102, 103", and a count
// of 0 gives an empty string.
std::string idList(long first, long count, std::string_view separator) {
  std::string out;
  for (long i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += std::to_string(first + i);
  }
  return out;
}

class SelectionProgram : public ::testing::Test {
 protected:
  // The empty input text makes runProgram close the program's standard input at once, so the
  // plugin sees end of input instead of waiting.
  programResult run(const std::vector<std::string>& env, std::vector<std::string> args = {}) {
    return runProgram(TOLMAR_SELECTION_BIN, args, env, {}, 30s);
  }
  // The plugin gets PATH, HOME and these three variables and nothing else from the test's own
  // environment, so settings on the developer's machine cannot change the outcome. `with` replaces
  // an entry of the same name rather than adding a second one.
  std::vector<std::string> pluginEnv(const ScriptedServer& server, std::string command = "summarize") {
    auto env = baseEnvironment(home_.path());
    env = with(env, "TOLMAR_MCP_URL=" + server.url());
    env = with(env, "TOLMAR_MCP_INSTANCE=0123456789abcdef0123456789abcdef");
    return with(env, "TOLMAR_COMMAND_ID=" + command);
  }
  scratchFolder home_{"tolmar-plugin-home"};
};

TEST_F(SelectionProgram, PrintsTheSummaryLineAndIgnoresItsArguments) {
  ScriptedServer server(ServerScript{{okReply(R"({"ids":[101,102,205],"count":3})")}});
  const auto r = run(pluginEnv(server), {"--verbose", "extra"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Выбрано элементов: 3. ID: 101, 102, 205\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SelectionProgram, EmptySelectionIsANoticeOnStandardOutput) {
  ScriptedServer server(ServerScript{{okReply(R"({"ids":[],"count":0})")}});
  const auto r = run(pluginEnv(server));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Выделите элементы в модели и запустите команду ещё раз.\n");
  EXPECT_EQ(r.err, "");
}

// A count without "ids" is refused, an HTTP failure is reported by its status line and not by its
// JSON body, and a tool result marked isError is reported by its own text. Standard output stays
// empty in each case.
TEST_F(SelectionProgram, FailuresGoToStandardErrorWithStatus1) {
  struct Case {
    std::string reply;
    std::string err;
  } cases[] = {
      {okReply(R"({"count":3})"), "Missing selection IDs\n"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":\"Invalid editor instance\"}\n",
       "TOLMAR HTTP error: HTTP/1.1 403 Forbidden\n"},
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"result":{"isError":true,"content":[{"type":"text","text":"No selection snapshot."}]}})",
       "No selection snapshot.\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(ServerScript{{c.reply}});
    const auto r = run(pluginEnv(server));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The command ID must match exactly: another case, a trailing space and an empty value are all
// refused. The server is ready with a good reply, so zero connections shows that the refusal comes
// before any network use.
TEST_F(SelectionProgram, WrongCommandContactsNothing) {
  for (const std::string command : {"Summarize", "summarize ", ""}) {
    ScriptedServer server(ServerScript{{okReply(R"({"ids":[1]})")}});
    const auto r = run(pluginEnv(server, command));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kWrongCommand + "\n");
    EXPECT_EQ(server.connections(), 0);
  }
  // A variable that is absent differs from one set to the empty string, which the loop covers, so
  // it needs a run of its own.
  ScriptedServer server(ServerScript{{okReply(R"({"ids":[1]})")}});
  const auto r = run(without(pluginEnv(server), "TOLMAR_COMMAND_ID"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kWrongCommand + "\n");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SelectionProgram, ClosedConnectionIsAnErrorNotADeath) {
  // The peer resets the connection without reading: the program's writes or
  // reads fail, and it must report that rather than die of the signal.
  ScriptedServer server(ServerScript{{}, ServerScript::End::Reset, /*readRequest=*/false});
  const auto r = run(pluginEnv(server));
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitCode, 1);
  // The expected text is built from this system's strerror and errno number, since both differ
  // between platforms. Either error is accepted because timing decides whether a write or a read
  // meets the reset first.
  const std::string reset = std::string(std::strerror(ECONNRESET)) + " (os error " + std::to_string(ECONNRESET) + ")\n";
  const std::string pipe = std::string(std::strerror(EPIPE)) + " (os error " + std::to_string(EPIPE) + ")\n";
  EXPECT_TRUE(r.err == reset || r.err == pipe) << r.err;
}

// ---- Through the launcher ---------------------------------------------------------------

class ExamplePluginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(launcher_.ok()) << launcher_.error();
    const auto installed = action("example", "");
    ASSERT_EQ(installed.status, 200) << installed.error << installed.body;
  }

  // Failures to connect, write or read come back in the response's `error` field instead of as
  // exceptions, so callers print `error` and `body` together.
  httpResponse action(std::string_view name, std::string_view body, std::chrono::milliseconds timeout = 10s) {
    return httpRequest(launcher_.port(), "POST", "/__tolmar_plugins/" + std::string(name),
                       {{"Origin", "http://" + launcher_.host()},
                        {"X-TOLMAR-UI", launcher_.token()},
                        {"Content-Type", "application/json"}},
                       body, timeout);
  }

  // Runs "summarize" for a tab that selects `ids` (a JSON array text) while
  // the page keeps pushing snapshots of that tab, as the editor page does.
  std::string runSummarize(const std::string& ids) {
    const std::string snapshot =
        R"({"page":"tab-1","document":"doc-1","name":"Модель","ids":)" + ids + "}";
    std::atomic<bool> running{true};
    httpResponse answer;
    // The "run" request stays open until the command ends, so it needs its own thread while this
    // one pushes snapshots.
    std::thread run([&] {
      answer = action("run",
                      R"({"plugin_id":"tolmar.selection-summary","command_id":"summarize","snapshot":)" +
                          snapshot + "}",
                      60s);
      // Set after a failed request too, since httpRequest returns its errors; otherwise the push
      // loop would not end.
      running = false;
    });
    int pushes = 0;
    while (running) {
      const auto pushed = action("snapshot", snapshot);
      EXPECT_EQ(pushed.status, 200) << pushed.error << pushed.body;
      ++pushes;
      std::this_thread::sleep_for(50ms);
    }
    // `answer` is written by the other thread without a lock, so it may be read only after this
    // join.
    run.join();
    EXPECT_GT(pushes, 0);
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body << launcher_.stderrText();
    auto body = json::parse(answer.body);
    // Unexpected answers are returned as text, so the caller's comparison fails and shows what
    // came back.
    if (!body.ok()) return "unreadable answer: " + answer.body;
    const json::Value* output = body->find("output");
    return output != nullptr && output->isString() ? output->asString() : "no output in " + answer.body;
  }

  // Must stay declared before launcher_, which is started from this bundle's path. Members are
  // destroyed in reverse order, so the launcher is stopped before its bundle goes away.
  throwawayBundle bundle_ = makeThrowawayBundle();
  launcherProcess launcher_{bundle_.launcher};
};

TEST_F(ExamplePluginEndToEnd, SummarizesThreeSelectedElements) {
  EXPECT_EQ(runSummarize("[101,102,205]"), "Выбрано элементов: 3. ID: 101, 102, 205");
}

// The full count is reported but only the first 20 IDs are listed, here 1000001 to 1000020,
// followed by an ellipsis.
TEST_F(ExamplePluginEndToEnd, SummarizesALongSelection) {
  // 150 IDs make the launcher's /mcp answer far longer than 2 KiB.
  EXPECT_EQ(runSummarize("[" + idList(1000001, 150, ",") + "]"),
            "Выбрано элементов: 150. ID: " + idList(1000001, 20, ", ") + ", …");
}

TEST_F(ExamplePluginEndToEnd, EmptySelectionGivesTheNotice) {
  EXPECT_EQ(runSummarize("[]"), "Выделите элементы в модели и запустите команду ещё раз.");
}

}  // namespace
}  // namespace tolmar::testkit
