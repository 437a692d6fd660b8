// The JSON-RPC frame, byte for byte: each case is a message in and the exact
// reply line out (as both transports write it), or no reply at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"

namespace tolmar {
namespace {

// One row of a table. Both members own their text, so a row can be built from temporaries such as
// init(...) or pong(...) and still be valid when expectReplies reaches it.
struct Case {
  std::string message;
  // An absent reply and an empty one are different expectations: std::nullopt equals only
  // std::nullopt, so a message that should stay silent fails its row if the endpoint answers
  // anything, even empty text.
  std::optional<std::string> reply;  // nothing: a notification, no output
};

// The reply as the transports write it, without the final line feed.
std::optional<std::string> replyLine(pluginHost& host, std::string_view message,
                                     std::string_view instance = {}) {
  // The default empty instance stands for a caller without an editor window; callTool refuses the
  // editor tools for it.
  std::optional<json::Value> reply = mcp::handleMessage(host, message, instance);
  if (!reply) return std::nullopt;
  // The id is emitted verbatim, already escaped by rawValue, so this option acts on the rest of
  // the reply. The two together give one escaping for the whole line.
  return json::write(*reply, {.escapeHtml = true});
}

// Runs the rows in order against a single host, so anything a row changed in it would be visible
// to the rows after it. Rows that need a fresh host belong in a separate call.
void expectReplies(const std::vector<Case>& cases, std::string_view instance = {}) {
  // The braces matter: with catalogStore() in their place this line would declare a function
  // instead of an object.
  pluginHost host(catalogStore{});
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. All rows fail at this
    // same place, so the streamed message is what tells them apart.
    EXPECT_EQ(replyLine(host, c.message, instance), c.reply) << "message: " << c.message;
  }
}

// Written out by hand instead of through errorRPC and kParseError, so a change to the code, the
// wording or the member order shows up as a failure here.
const std::string kInvalidJSON = R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";

// The id is raw JSON text, pasted in unquoted: a string id must bring its own quotes, as in
// R"("x")", and a message without an id is expected as "null".
std::string invalidRequest(std::string_view id) {
  return R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0"})";
}

// The id is raw text here too. Member names ascend, so "result" comes last here, while "error"
// comes first in the failure replies.
std::string pong(std::string_view id) { return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// These messages fail in decoding, before there is a request to take an id from, so even a
// readable id such as 1 or 99 is answered with null. Rows holding the byte 0xff use an ordinary
// literal, because a raw string would keep the backslash as text.
TEST(RpcFrame, ParseFailuresAnswerInvalidJSONWithNullID) {
  expectReplies({
      {"", kInvalidJSON},
      {"   ", kInvalidJSON},
      {"{", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})", kInvalidJSON},
      // A batch is not supported; none of its requests runs.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", kInvalidJSON},
      {R"("ping")", kInvalidJSON},
      {"42", kInvalidJSON},
      {"true", kInvalidJSON},
      {"nul", kInvalidJSON},
      // Wrong member types are parse failures, not invalid requests.
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":1}})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":{}}})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618}})", kInvalidJSON},
      // The type of the member that is read decides: here the later one.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":false})", kInvalidJSON},
      {R"({"jsonrpc":"2.0","id":1,"METHOD":"ping","Method":0})", kInvalidJSON},
      // The id of a broken message is never echoed.
      {R"({"jsonrpc":"2.0","id":99,"method":"ping",})", kInvalidJSON},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", kInvalidJSON},
  });
}

TEST(RpcFrame, InvalidRequestsKeepTheirID) {
  expectReplies({
      {"null", invalidRequest("null")},
      {" \t null \r\n", invalidRequest("null")},
      {R"({})", invalidRequest("null")},
      {R"({"jsonrpc":"2.0","id":7})", invalidRequest("7")},
      {R"({"id":3,"method":"ping"})", invalidRequest("3")},
      {R"({"jsonrpc":"2.0 ","id":3,"method":"ping"})", invalidRequest("3")},
      {R"({"jsonrpc":"2","id":3,"method":"ping"})", invalidRequest("3")},
      {R"({"jsonrpc":null,"id":3,"method":"ping"})", invalidRequest("3")},
      {R"({"jsonrpc":"2.0","id":"x","method":null})", invalidRequest(R"("x")")},
      {R"({"jsonrpc":"2.0","id":"x","method":""})", invalidRequest(R"("x")")},
      // Refused before the notification check: a message without an id is
      // still answered here.
      {R"({"jsonrpc":"2.0","method":""})", invalidRequest("null")},
      {R"({"jsonrpc":"1.0","method":"ping"})", invalidRequest("null")},
  });
}

// What makes a notification is an absent id, whose raw text is empty. An explicit "id":null has
// the text "null" and is answered, as the id test shows. The check comes before the method lookup,
// so "no/such/method" brings no -32601.
TEST(RpcFrame, NotificationsRunNothingAndGetNoReply) {
  expectReplies({
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tolmar_select_elements","arguments":{"ids":[1]}}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"ping","params":null})", std::nullopt},
  });
  // A tool call sent as a notification calls no tool, even with an editor
  // instance: no selection request is made.
  pluginHost host(catalogStore{});
  // The instance must not be empty here: callTool turns the select tool away without one, and the
  // test would then pass even if the notification had reached it.
  EXPECT_EQ(replyLine(host, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tolmar_select_elements","arguments":{"ids":[1]}}})",
                      "0123456789abcdef0123456789abcdef"),
            std::nullopt);
  // Silence alone proves little, since a tool could have run and had its result dropped. The
  // host's own state shows that no selection request was left behind.
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

// Ids have to travel as text, never as numbers. 12345678901234567890 is above the int64 maximum
// and a double would round it, 1.50 would lose its zero and -0 its sign.
TEST(RpcFrame, IDsComeBackAsWrittenWithoutWhiteSpace) {
  // In the line separator row the literal is split before the b because a hex escape takes every
  // hex digit that follows: \xa8b would be read as one escape, not as a byte and a letter.
  expectReplies({
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", pong("null")},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", pong("1.50")},
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})", pong("12345678901234567890")},
      {R"({"jsonrpc":"2.0","id":-123456789012345678901234,"method":"ping"})", pong("-123456789012345678901234")},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", pong("-0")},
      {R"({"jsonrpc":"2.0","id":1E+2,"method":"ping"})", pong("1E+2")},
      {R"({"jsonrpc":"2.0","id":0.000001e-5,"method":"ping"})", pong("0.000001e-5")},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", pong(R"("abc")")},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", pong(R"("")")},
      // Escapes stay as the client wrote them.
      {R"({"jsonrpc":"2.0","id":"a\u0041\"\\\/\n\t","method":"ping"})", pong(R"("a\u0041\"\\\/\n\t")")},
      {R"({"jsonrpc":"2.0","id":"\u003c","method":"ping"})", pong(R"("\u003c")")},
      // Lone surrogate escapes, as JavaScript clients write them, are valid.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\udc00"})", pong("1")},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", pong(R"("\ud800")")},
      // Raw <, > and & and the line separators get the writer's escapes;
      // other UTF-8 stays as it is.
      {R"({"jsonrpc":"2.0","id":"<b>&amp;","method":"ping"})", pong(R"("\u003cb\u003e\u0026amp;")")},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9\",\"method\":\"ping\"}", pong(R"("a\u2028b\u2029")")},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xd0\xb8\xd0\xb4 \xe2\x80\xa6\",\"method\":\"ping\"}",
       pong("\"\xd0\xb8\xd0\xb4 \xe2\x80\xa6\"")},
      // Objects and arrays keep their member order and inner strings' blanks.
      {R"({"jsonrpc":"2.0","id": { "b" : [ 1 , 2.0 ] , "a" : "x y" , "b" : null } ,"method":"ping"})",
       pong(R"({"b":[1,2.0],"a":"x y","b":null})")},
      {R"({"jsonrpc":"2.0","id":[ true , false , [ ] , { } ],"method":"ping"})", pong(R"([true,false,[],{}])")},
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", pong("false")},
      {"{\"jsonrpc\":\"2.0\",\"id\":\r\n\t 5 \n,\"method\":\"ping\"}", pong("5")},
      {" \t{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\r\n ", pong("6")},
  });
}

// The reply shows which member won. With "id":1,"Id":2 the exact name wins although it comes
// earlier, giving 1; with "Id":1,"ID":2 neither is exact and the later gives 2. Where "nope"
// competes with "ping", a wrong choice would give "Method not found" instead of the empty result.
TEST(RpcFrame, MemberNamesMatchExactlyFirstThenIgnoringCase) {
  expectReplies({
      {R"({"JSONRPC":"2.0","ID":5,"Method":"ping"})", pong("5")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})", pong("2")},
      {R"({"jsonrpc":"2.0","Id":1,"ID":2,"method":"ping"})", pong("2")},
      {R"({"jsonrpc":"2.0","id":1,"Id":2,"method":"ping"})", pong("1")},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope","method":"ping"})", pong("1")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","METHOD":"nope"})", pong("1")},
      // The method itself is compared byte for byte.
      {R"({"jsonrpc":"2.0","id":"z","method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"z","jsonrpc":"2.0"})"},
      // Unknown members are ignored at every level.
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":{"progressToken":1},"x":[1]},"extra":{"a":[]}})",
       pong("4")},
  });
}

// With an id, "notifications/initialized" is an ordinary request for an unknown method and gets an
// error, whereas without one it gets no reply. The trailing blank in "tools/list " is not trimmed.
TEST(RpcFrame, MethodsOutsideTheTableAreNotFound) {
  // The id is fixed in this text, so each row below has to send 8.
  const std::string notFound = R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})";
  expectReplies({
      {R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})", notFound},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/list"})", notFound},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list "})", notFound},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/subscribe"})", notFound},
  });
}

// The version is the one the endpoint answers with, which may differ from the one the client asked
// for. The whole result is pinned, so a change to the instructions or the server version must be
// made here as well.
std::string initializeReply(std::string_view id, std::string_view version) {
  // The adjacent raw literals join into one string without line breaks, and the blanks before
  // their closing quotes are part of the expected instructions.
  return R"({"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},)"
         R"("instructions":"TOLMAR supports third-party macOS plugins. Call tolmar_plugin_sdk or read )"
         R"(tolmar://plugins/sdk for the Rust starter; tolmar_list_plugins lists installed commands.",)"
         R"("protocolVersion":")" +
         std::string(version) + R"(","serverInfo":{"name":"tolmar-macos","version":"1.0.29"}}})";
}

// A version the endpoint knows comes back as asked. Any other string, an empty or null one, or
// none at all gets the latest of the three known versions, not the nearest: the row one day past a
// known version does not fall back to its neighbour.
TEST(RpcFrame, InitializeNegotiatesTheProtocolVersion) {
  // Here params is a piece of message text that starts with its own comma, or is empty for a
  // message without "params"; the closing brace of the message is added here.
  auto init = [](std::string_view params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + std::string(params) + "}";
  };
  // Capabilities and clientInfo have no field in rpcRequest, so the reply must equal the one for
  // the version alone.
  const std::string withClientInfo =
      R"(,"params":{"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"c","version":"1"}})";
  // The rows share a host, so they also show that no version agreed in one row carries over to the
  // next.
  expectReplies({
      {init(R"(,"params":{"protocolVersion":"2025-03-26"})"), initializeReply("1", "2025-03-26")},
      {init(withClientInfo), initializeReply("1", "2025-06-18")},
      {init(R"(,"params":{"protocolVersion":"2025-11-25"})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":{"PROTOCOLVERSION":"2025-06-18"})"), initializeReply("1", "2025-06-18")},
      {init(R"(,"params":{"protocolVersion":"2024-11-05"})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":{"protocolVersion":"2025-06-19"})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":{"protocolVersion":"2025-06-18 "})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":{"protocolVersion":""})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":{"protocolVersion":null})"), initializeReply("1", "2025-11-25")},
      {init(R"(,"params":null)"), initializeReply("1", "2025-11-25")},
      {init(""), initializeReply("1", "2025-11-25")},
  });
  // The editor instance changes nothing, and a repeat gives the same answer.
  pluginHost host(catalogStore{});
  for (int i = 0; i < 2; ++i) {
    // The expected text is the same as in the table row that sent this message without an
    // instance.
    EXPECT_EQ(replyLine(host, init(withClientInfo), "0123456789abcdef0123456789abcdef"),
              initializeReply("1", "2025-06-18"));
  }
}

}  // namespace
}  // namespace tolmar
