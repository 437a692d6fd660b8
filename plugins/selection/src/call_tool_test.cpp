// call_tool against a scripted peer on a loopback port: the exact request,
// and every rule for reading the reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "editor.h"
#include "scripted_server.h"

namespace tolmar::selection {
namespace {

using testkit::ScriptedServer;
using testkit::ServerScript;
using namespace std::chrono_literals;

const std::string kInstance = "0123456789abcdef0123456789abcdef";
// The keys are in sorted order at each level. The length matters as much as the text, because the
// expected Content-Length is written out as a number.
const std::string kBody102 =
    R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"tolmar_get_selection"}})";

// Built at run time because the wording of strerror belongs to the system. On Linux, ECONNREFUSED
// gives "Connection refused (os error 111)".
std::string systemText(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The server's port is known only once it runs, so the address is read from it. The instance id is
// the fixed one that the request test expects in its header.
Editor editorFor(const ScriptedServer& server) {
  auto address = SocketAddress::parse(server.address());
  EXPECT_TRUE(address.has_value());
  return Editor{kInstance, *address};
}

// Turns expected JSON into a value, so that results are compared as values and not as text. A
// mistake in the literal fails the test and yields a default value, so the error result is never
// dereferenced.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// One call of the selection tool against a peer that answers `reply`.
Result<json::Value> callWith(std::vector<std::string> reply,
                             ServerScript::End end = ServerScript::End::Close,
                             Timeouts timeouts = {}) {
  // The server is a local and goes away as soon as the call has returned. A test that wants to
  // look at the request makes a server of its own.
  ScriptedServer server(ServerScript{std::move(reply), end});
  return editorFor(server).call_tool("tolmar_get_selection", json::Value::map(), timeouts);
}

// Gives neither a length nor a transfer coding, so the body that follows runs until the peer
// closes the connection.
std::string okHead() { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"; }

// ---- The request -------------------------------------------------------------

TEST(CallToolRequest, IsTheSevenLineHeadAndThe102ByteBody) {
  ScriptedServer server(ServerScript{{okHead(), R"({"result":{"structuredContent":{}}})"}});
  auto result = editorFor(server).call_tool("tolmar_get_selection", json::Value::map());
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Waits for the server's script to finish before the recorded request is compared.
  ASSERT_TRUE(server.waitDone());

  // Checks the constant itself first. If the body were edited, this would point to the cause,
  // while the comparison below would only show two long texts that differ.
  ASSERT_EQ(kBody102.size(), 102u);
  // Compared as one string, so the order of the headers, their spelling and the line ends are all
  // fixed, and an extra header fails the test.
  EXPECT_EQ(server.request(),
            "POST /mcp HTTP/1.1\r\n"
            "Host: " + server.address() + "\r\n"
            "X-TOLMAR-Instance: " + kInstance + "\r\n"
            "Content-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\n"
            "Content-Length: 102\r\n"
            "Connection: close\r\n"
            "\r\n" + kBody102);
}

TEST(CallToolRequest, NamesIpv6LoopbackInBrackets) {
  ScriptedServer server(ServerScript{{okHead(), R"({"result":{"structuredContent":1}})"}},
                        /*ipv6=*/true);
  auto result = editorFor(server).call_tool("t", json::Value::map());
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_TRUE(server.waitDone());
  // The brackets keep the colons of the address apart from the one before the port. The search
  // includes the line ends on both sides, so the whole header line has to match.
  EXPECT_NE(server.request().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

TEST(CallToolRequest, BodySortsEveryLevelAndDoesNotEscapeHtml) {
  // Keys are set out of order at each level: z before a, y before x, and nested before list before
  // b.
  json::Value inner = json::Value::record();
  inner.set("z", 1).set("a", "</b> & é/");
  json::Value args = json::Value::record();
  args.set("nested", std::move(inner)).set("list", json::Array{json::Value::record().set("y", 2).set("x", 3)});
  args.set("b", true);
  // The record inside the list is sorted as well, while the list keeps its own order. The angle
  // brackets, the ampersand, the slash and the accented letter must come through unescaped.
  EXPECT_EQ(toolCallBody("tool", std::move(args)),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
            R"({"b":true,"list":[{"x":3,"y":2}],"nested":{"a":"</b> & é/","z":1}},"name":"tool"}})");
}

// ---- Status line and headers -----------------------------------------------------

struct ReplyCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores only.
  const char* label;
  // Written as separate pieces, so that a case can break a line, or even a CR LF pair, at a chosen
  // point.
  std::vector<std::string> reply;
  std::string error;  // empty: the structured content {"ok":1} is expected
};

class ReplyHead : public ::testing::TestWithParam<ReplyCase> {};

// The status line is split at white space, a no-break space included, and the second field must be
// exactly 200. So 202 and 2000 both fail, while the first field may be any word and the reason may
// be absent. The error quotes the line with the blanks at its end removed.
TEST_P(ReplyHead, IsReadByItsRules) {
  const ReplyCase& c = GetParam();
  auto result = callWith(c.reply);
  if (c.error.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, parsed(R"({"ok":1})"));
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Also sent after bad status lines, which shows that the status decides before a good body can
// count.
const std::string kOkBody = R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"ok":1}}})";

// Header lines may end in a bare LF, but only an empty line with its full CR LF ends the headers.
// A Content-Length of 3 does not shorten the body. Bytes that are not UTF-8 fail in the status
// line and in a header alike. A peer that closes without sending anything counts as an empty
// status line and gives the HTTP error, whereas a status line cut off before its line end counts
// as incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyHead,
    ::testing::Values(
        ReplyCase{"http11", {"HTTP/1.1 200 OK\r\n\r\n", kOkBody}, ""},
        ReplyCase{"http10NoReason", {"HTTP/1.0 200\r\n\r\n" + kOkBody}, ""},
        ReplyCase{"anyProtocolWord", {"X 200 whatever it says\r\n\r\n" + kOkBody}, ""},
        ReplyCase{"leadingAndRunsOfBlanks", {"  HTTP/1.1 \t 200   OK\r\n\r\n" + kOkBody}, ""},
        ReplyCase{"unicodeBlank", {"HTTP/1.1\xc2\xa0" "200 OK\r\n\r\n" + kOkBody}, ""},
        ReplyCase{"statusInPieces", {"HTT", "P/1.1 2", "00 OK\r", "\nA: b\r\n", "\r", "\n", kOkBody}, ""},
        ReplyCase{"headersIgnored",
                  {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Odd:\xc3\xa9\r\nBare-LF: yes\n\r\n" + kOkBody},
                  ""},
        ReplyCase{"accepted", {"HTTP/1.1 202 Accepted\r\n\r\n"}, "TOLMAR HTTP error: HTTP/1.1 202 Accepted"},
        ReplyCase{"notFound", {"HTTP/1.1 404 Not Found  \r\n\r\n" + kOkBody},
                  "TOLMAR HTTP error: HTTP/1.1 404 Not Found"},
        ReplyCase{"codeWithSuffix", {"HTTP/1.1 2000 OK\r\n\r\n" + kOkBody}, "TOLMAR HTTP error: HTTP/1.1 2000 OK"},
        ReplyCase{"onlyOneField", {"HTTP/1.1\r\n\r\n" + kOkBody}, "TOLMAR HTTP error: HTTP/1.1"},
        ReplyCase{"closedWithoutAWord", {}, "TOLMAR HTTP error: "},
        ReplyCase{"statusNotUtf8", {"HTTP/1.1 200 \xff\r\n\r\n" + kOkBody}, "stream did not contain valid UTF-8"},
        ReplyCase{"headerNotUtf8", {"HTTP/1.1 200 OK\r\nX: \xc3\r\n\r\n" + kOkBody},
                  "stream did not contain valid UTF-8"},
        ReplyCase{"statusWithoutLineEnd", {"HTTP/1.1 200 OK"}, "Incomplete TOLMAR response"},
        ReplyCase{"endsInHeaders", {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
                  "Incomplete TOLMAR response"},
        ReplyCase{"bareLfDoesNotEndHeaders", {"HTTP/1.1 200 OK\r\n\n"}, "Incomplete TOLMAR response"},
        ReplyCase{"loneCrDoesNotEndHeaders", {"HTTP/1.1 200 OK\r\n\r"}, "Incomplete TOLMAR response"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Body ------------------------------------------------------------------------

struct BodyCase {
  const char* label;
  std::string body;
  std::string error;     // empty: success with `content`
  std::string content;   // the expected structured content as JSON text
};

class ReplyBody : public ::testing::TestWithParam<BodyCase> {};

// An error member comes first and wins even when it is null and a result is present. Next comes
// isError, which counts only as the JSON value true, not as 1 or the string "true". Only then is
// structuredContent looked at, where null is a valid value and differs from a missing member.
TEST_P(ReplyBody, IsInterpretedInOrder) {
  const BodyCase& c = GetParam();
  auto result = callWith({okHead(), c.body});
  if (c.error.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, parsed(c.content));
  } else {
    ASSERT_FALSE(result.ok()) << json::write(*result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBody,
    ::testing::Values(
        BodyCase{"structured", R"({"result":{"structuredContent":{"ids":[1,"a",2.50]},"content":[]}})", "",
                 R"({"ids":[1,"a",2.50]})"},
        BodyCase{"structuredNull", R"({"result":{"structuredContent":null}})", "", "null"},
        BodyCase{"whiteSpaceAround", " \r\n\t{\"result\":{\"structuredContent\":7}}\n\n  ", "", "7"},
        BodyCase{"errorMessage", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
                 "Method not found", ""},
        BodyCase{"errorNull", R"({"error":null,"result":{"structuredContent":1}})", "JSON-RPC error", ""},
        BodyCase{"errorMessageNotText", R"({"error":{"message":5}})", "JSON-RPC error", ""},
        BodyCase{"errorMessageEmpty", R"({"error":{"code":-32601,"message":""}})", "JSON-RPC error", ""},
        BodyCase{"errorMessageBlank", "{\"error\":{\"message\":\" \\t\\r\\n\\u000b\\f\"}}", "JSON-RPC error", ""},
        BodyCase{"errorMessageKeptExactly", R"({"error":{"message":"  Busy  "}})", "  Busy  ", ""},
        BodyCase{"errorNameExact", R"({"Error":{"message":"x"},"result":{"structuredContent":3}})", "", "3"},
        BodyCase{"toolFailed",
                 R"({"result":{"isError":true,"content":[{"type":"text","text":"No fresh snapshot"}],)"
                 R"("structuredContent":{"ids":[]}}})",
                 "No fresh snapshot", ""},
        BodyCase{"toolFailedNoContent", R"({"result":{"isError":true,"content":[]}})", "MCP tool failed", ""},
        BodyCase{"toolFailedContentNotText", R"({"result":{"isError":true,"content":[{"text":1}]}})",
                 "MCP tool failed", ""},
        BodyCase{"toolFailedEmptyText", R"({"result":{"isError":true,"content":[{"type":"text","text":""}]}})",
                 "MCP tool failed", ""},
        BodyCase{"toolFailedBlankText", R"({"result":{"isError":true,"content":[{"text":"\n \t"}]}})",
                 "MCP tool failed", ""},
        BodyCase{"toolFailedTextKeptExactly", R"({"result":{"isError":true,"content":[{"text":" x\n"}]}})",
                 " x\n", ""},
        BodyCase{"isErrorString", R"({"result":{"isError":"true","structuredContent":1}})", "", "1"},
        BodyCase{"isErrorOne", R"({"result":{"isError":1,"structuredContent":1}})", "", "1"},
        BodyCase{"isErrorNull", R"({"result":{"isError":null,"structuredContent":1}})", "", "1"},
        BodyCase{"onlyContent", R"({"result":{"content":[{"type":"text","text":"hi"}]}})",
                 "Missing structuredContent", ""},
        BodyCase{"noResult", R"({"jsonrpc":"2.0","id":1})", "Missing structuredContent", ""},
        BodyCase{"array", R"([{"result":{"structuredContent":1}}])", "Missing structuredContent", ""},
        BodyCase{"laterDuplicateWins",
                 R"({"result":{"structuredContent":1},"result":{"structuredContent":2}})", "", "2"},
        BodyCase{"secondValue", R"({"result":{}} {})", "trailing characters at line 1 column 15", ""},
        BodyCase{"empty", "", "EOF while parsing a value at line 1 column 0", ""},
        BodyCase{"cutShort", "{\"result\":\n[1,", "EOF while parsing a value at line 2 column 3", ""},
        BodyCase{"cutAfterLineEnd", "[1,\n", "EOF while parsing a value at line 2 column 0", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReplyBodyErrors, SyntaxErrorCarriesTheReadersDescriptionAndPosition) {
  // The second line starts with two spaces, so the character that cannot start a key is at column
  // 3.
  auto result = callWith({okHead(), "{\"a\":1,\n  <html>"});
  ASSERT_FALSE(result.ok());
  const std::string& m = result.error().message();
  EXPECT_TRUE(m.ends_with(" at line 2 column 3")) << m;
  // The wording of the description is left open; it only has to be there in front of the position.
  EXPECT_GT(m.size(), std::string(" at line 2 column 3").size()) << m;
}

TEST(ReplyBodyErrors, DepthLimitIs127) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 open brackets are still read. The complaint is then about the missing member, which shows
  // that the parsing itself went through.
  auto deepest = callWith({okHead(), nested(127)});
  ASSERT_FALSE(deepest.ok());
  EXPECT_EQ(deepest.error().message(), "Missing structuredContent");

  auto tooDeep = callWith({okHead(), nested(128)});
  ASSERT_FALSE(tooDeep.ok());
  // Column 128 is the bracket that goes one level too deep, so reading stops there and not at the
  // end of the input.
  EXPECT_EQ(tooDeep.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReplyBodyErrors, BodyIsCutAt16MiB) {
  // A value still open at the limit fails as cut short there, even though the
  // peer sends more.
  std::string open = R"({"result":{"structuredContent":")";
  // The run of x goes 1000 bytes past the limit, so the closing quote is never read. With
  // everything on one line, the column reported equals the number of bytes taken.
  open.resize(kMaxReplyBody + 1000, 'x');
  auto cut = callWith({okHead(), open + "\"}}"});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(),
            "EOF while parsing a value at line 1 column " + std::to_string(kMaxReplyBody));

  // A value complete before the limit, then white space up to it: what lies
  // beyond the limit is never looked at.
  std::string padded = R"({"result":{"structuredContent":"big"}})";
  padded.resize(kMaxReplyBody, ' ');
  auto fits = callWith({okHead(), padded + "garbage after the limit"});
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(*fits, json::Value("big"));
}

// ---- Chunked transfer coding -----------------------------------------------------------

std::string chunkedHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Writes each size in hex, as the coding requires, and ends with the zero chunk and an empty line.
// A body of 25 bytes with size 10 becomes chunks headed a, a and 5. The size must not be zero, or
// the loop would never advance.
std::string inChunks(std::string_view body, std::size_t size) {
  std::string out;
  char hex[32];
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view piece = body.substr(at, size);
    std::snprintf(hex, sizeof hex, "%zx", piece.size());
    out += std::string(hex) + "\r\n" + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string idsReply(int count) {
  std::string ids;
  // Each id has seven digits, from 1000001 up, so an id and its comma take 8 bytes. 3000 of them
  // make about 24,000 bytes, several times the read buffer.
  for (int i = 1; i <= count; ++i) ids += (i > 1 ? "," : "") + std::to_string(1000000 + i);
  return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"..."}],)"
         R"("structuredContent":{"ids":[)" + ids + "]}}}";
}

TEST(ChunkedReply, IsDecoded) {
  const std::string body = idsReply(3000);  // well past the 8 KiB read buffer
  // Size 1 puts a size line around each single byte, and 10000 makes a chunk larger than the read
  // buffer. The sizes between them put the chunk borders at other places in the reads.
  for (std::size_t size : {1u, 7u, 2048u, 10000u}) {
    auto result = callWith({chunkedHead(), inChunks(body, size)});
    ASSERT_TRUE(result.ok()) << size << ": " << result.error().message();
    EXPECT_EQ(result->find("ids")->items().size(), 3000u) << size;
  }
}

TEST(ChunkedReply, AcceptsExtensionsTrailersAndAnyCaseOfTheHeader) {
  // The header name is in lower case and its value has blanks around it. A is 10, the length of
  // the first piece, and its extension after the semicolon is skipped. 1e is 30: 28 characters of
  // JSON, then a line feed and a space that belong to the data. A trailer line follows the zero
  // chunk.
  const std::string reply =
      "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n"
      "A;name=value\r\n{\"result\":\r\n"
      "1e\r\n{\"structuredContent\":[1,2]}}\n \r\n"
      "0\r\nX-Trailer: 1\r\n\r\n";
  auto result = callWith({reply});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, parsed("[1,2]"));
}

TEST(ChunkedReply, EndsAtTheLastChunkWithoutWaitingForTheClose) {
  // The peer keeps the connection open and the read time-out is 5 seconds. A reader that waited
  // for the close would need at least that long, so finishing within 4 seconds shows that the last
  // chunk ended the reply.
  const auto start = std::chrono::steady_clock::now();
  auto result = callWith({chunkedHead(), inChunks(idsReply(150), 100)}, ServerScript::End::KeepOpen,
                         Timeouts{10s, 5s});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->find("ids")->items().size(), 150u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ChunkedReply, BrokenCodingFails) {
  // The size line is not a hex number.
  auto badSize = callWith({chunkedHead(), "zz\r\n{}\r\n0\r\n\r\n"});
  ASSERT_FALSE(badSize.ok());
  EXPECT_EQ(badSize.error().message(), "Invalid chunked TOLMAR response");

  // The two bytes announced are there, but XX stands where the chunk's closing CR LF belongs.
  auto noChunkEnd = callWith({chunkedHead(), "2\r\n{}XX0\r\n\r\n"});
  ASSERT_FALSE(noChunkEnd.ok());
  EXPECT_EQ(noChunkEnd.error().message(), "Invalid chunked TOLMAR response");

  // The size 40 is hex for 64 bytes, and only 10 arrive before the peer closes. Data that stops
  // early is reported as incomplete, not as invalid.
  auto cut = callWith({chunkedHead(), "40\r\n{\"result\":"});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "Incomplete TOLMAR response");

  // The body received is complete JSON and its chunk is closed, yet without the zero chunk the
  // reply still counts as cut off.
  auto noLastChunk = callWith({chunkedHead(), "2\r\n{}\r\n"});
  ASSERT_FALSE(noLastChunk.ok());
  EXPECT_EQ(noLastChunk.error().message(), "Incomplete TOLMAR response");
}

// A peer that never ends a line is cut off at 64 KiB, whichever line it is,
// while the connection is still open; a line of exactly 64 KiB is read.
TEST(ReplyLines, AreCappedAt64KiB) {
  const std::string endless(100 * 1024, 'a');
  // The 9 bytes taken off are the 7 of the header's name, colon and space and the 2 of the line
  // end, so the line is exactly at the limit with its CR LF counted.
  const std::string header = "X-Pad: " + std::string(64 * 1024 - 9, 'p') + "\r\n";
  ASSERT_EQ(header.size(), ReplyReader::kMaxLine);
  struct Case {
    const char* label;
    std::vector<std::string> reply;
  };
  // The case with two headers shows that the cap holds for each line and not for their sum: the
  // first is exactly at the limit and passes, the second is one byte longer and fails.
  const Case cases[] = {
      {"status", {"HTTP/1.1 200 " + endless}},
      {"header", {"HTTP/1.1 200 OK\r\nX-Pad: " + endless}},
      {"header after a full one", {"HTTP/1.1 200 OK\r\n" + header + "X" + header}},
      {"chunk size", {chunkedHead(), "1" + endless}},
      {"trailer", {chunkedHead(), "2\r\n{}\r\n0\r\nX-Trailer: " + endless}},
  };
  for (const Case& c : cases) {
    // The peer does not close, so the reader has to give up by itself. If it went on waiting for a
    // line end, the time-out's message would come instead of the one expected here.
    auto result = callWith(c.reply, ServerScript::End::KeepOpen, Timeouts{10s, 8s});
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().message(), "Invalid TOLMAR response: line longer than 64 KiB") << c.label;
  }
  // The counterpart to the failing cases: a line exactly at the limit is accepted and the body
  // after it is read as usual.
  auto full = callWith({"HTTP/1.1 200 OK\r\n" + header + "\r\n", R"({"result":{"structuredContent":5}})"});
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full, json::Value(5));
}

TEST(ChunkedReply, WithoutTheHeaderTheBodyIsReadAsItCame) {
  // The body has 34 bytes and fits in one chunk, whose size line is therefore 22 in hex.
  auto result = callWith({okHead(), inChunks(R"({"result":{"structuredContent":1}})", 100)});
  ASSERT_FALSE(result.ok());
  // The chunk-size line "22" reads as a number, and the chunk after it as a
  // second value.
  EXPECT_EQ(result.error().message(), "trailing characters at line 2 column 1");
}

// ---- Connection failures and time-outs ----------------------------------------------------

TEST(CallToolFailure, KeptOpenConnectionEndsWithTheReadTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  // The body is already complete, but without chunked coding only the close marks its end. The
  // reader has to go on waiting, and the time-out becomes the result.
  auto result = callWith({okHead(), R"({"result":{"structuredContent":1}})"}, ServerScript::End::KeepOpen,
                         Timeouts{10s, 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), systemText(EAGAIN));
  // The lower bound is a little under the 300 ms time-out to allow for timer rounding. The upper
  // one is wide, for a slow machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(CallToolFailure, ReadFailureInsideTheBodyHasNoPositionUnlessTheBodyIsAlreadyBroken) {
  // What has arrived could still become valid JSON if more followed, so the time-out is the error
  // reported, with no position.
  auto cutShort = callWith({okHead(), R"({"result":)"}, ServerScript::End::KeepOpen, Timeouts{10s, 200ms});
  ASSERT_FALSE(cutShort.ok());
  EXPECT_EQ(cutShort.error().message(), systemText(EAGAIN));

  // No later byte could make this body readable, so the reader's complaint
  // is the more useful message.
  auto broken = callWith({okHead(), R"({"result":} )"}, ServerScript::End::KeepOpen, Timeouts{10s, 200ms});
  ASSERT_FALSE(broken.ok());
  // The first 10 characters are in order; column 11 is the brace that stands where a value should.
  EXPECT_TRUE(broken.error().message().ends_with(" at line 1 column 11")) << broken.error().message();

  // The first value is complete after 13 characters and a space follows, so the stray x at column
  // 15 already spoils the body.
  auto second = callWith({okHead(), R"({"result":{}} x)"}, ServerScript::End::KeepOpen, Timeouts{10s, 200ms});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "trailing characters at line 1 column 15");
}

TEST(CallToolFailure, SilentPeerTimesOutWhileWaitingForTheStatus) {
  // The peer sends nothing but stays connected. This must be told apart from a peer that closes
  // without a word, which gives the HTTP error with an empty status line.
  auto result = callWith({}, ServerScript::End::KeepOpen, Timeouts{10s, 200ms});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), systemText(EAGAIN));
}

TEST(CallToolFailure, RefusedConnection) {
  std::uint16_t port = 0;
  {
    // Borrows a port from a server that is gone by the end of the block, so that nothing is
    // listening there when the call connects.
    ScriptedServer gone(ServerScript{});
    port = gone.port();
  }
  Editor editor{kInstance, *SocketAddress::parse("127.0.0.1:" + std::to_string(port))};
  auto result = editor.call_tool("tolmar_get_selection", json::Value::map());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), systemText(ECONNREFUSED));
}

TEST(CallToolFailure, ResetByPeerIsAnErrorNotASignal) {
  // The server resets without reading the request. By default, writing to a connection that was
  // reset raises SIGPIPE and ends the process, so the call has to turn that case into an ordinary
  // error.
  ScriptedServer server(ServerScript{{}, ServerScript::End::Reset, /*readRequest=*/false});
  auto result = editorFor(server).call_tool("tolmar_get_selection", json::Value::map());
  ASSERT_FALSE(result.ok());
  const std::string& m = result.error().message();
  // Which of the two errors comes depends on whether the reset arrives before, during or after the
  // write, so both are accepted.
  EXPECT_TRUE(m == systemText(ECONNRESET) || m == systemText(EPIPE)) << m;
}

TEST(ConnectionWrite, AfterThePeerResetIsAWriteError) {
  // The peer resets only once it has read an (empty) request head, so the
  // reset can never overtake the handshake and fail the open instead.
  ScriptedServer server(ServerScript{{}, ServerScript::End::Reset});
  auto connection = Connection::open(*SocketAddress::parse(server.address()), Timeouts{});
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  ASSERT_TRUE(connection->writeAll("\r\n\r\n").ok());
  // The server has finished its script, reset included, before the client reads again.
  ASSERT_TRUE(server.waitDone());
  char byte;
  auto eof = connection->readSome(&byte, 1);  // takes in the reset
  // The read may fail or report the end of the stream; only getting data would be wrong. It also
  // takes the pending reset off the socket, so that the write after it reports EPIPE.
  EXPECT_FALSE(eof.ok() && *eof > 0);
  auto write = connection->writeAll("POST /mcp HTTP/1.1\r\n");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), systemText(EPIPE));
}

TEST(ConnectionOpen, GivesUpAfterTheConnectTimeOut) {
  // A listener that never accepts, with its queue filled: further handshakes
  // get no answer, so connecting can only time out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // A failed ASSERT and the skip at the end both leave the test early, so closing the listener is
  // left to a destructor.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closeListener{listener};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in the address is still zero, so the system picks a free one; getsockname reads it
  // back two lines further down.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
  // Asks for the shortest queue. The system may still let a few connections in, which is why the
  // loop below keeps connecting until one times out.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const auto address = *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));

  // Holds the connections open, so that they keep their places in the listener's queue while the
  // test runs.
  std::vector<Connection> queued;
  bool saturated = false;
  // Stops at the first failure, which is taken as the sign of a full queue, and gives up after 16
  // connections.
  for (int i = 0; i < 16 && !saturated; ++i) {
    auto c = Connection::open(address, Timeouts{200ms, 1s});
    if (c.ok()) {
      queued.push_back(std::move(*c));
    } else {
      saturated = true;
      // A connect time-out has a text of its own, without the system's error number that a read
      // time-out carries.
      EXPECT_EQ(c.error().message(), "connection timed out");
    }
  }
  if (saturated) {
    const auto start = std::chrono::steady_clock::now();
    // Repeats the attempt through the whole call, with a connect time-out of 300 ms. The lower
    // bound below shows that it really waited and was not refused at once.
    auto result = Editor{kInstance, address}.call_tool("t", json::Value::map(), Timeouts{300ms, 1s});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "connection timed out");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
  // Without a full queue no time-out was seen, so the test is marked as skipped and not as passed.
  if (!saturated) GTEST_SKIP() << "the system kept accepting handshakes on a full queue";
}

}  // namespace
}  // namespace tolmar::selection
