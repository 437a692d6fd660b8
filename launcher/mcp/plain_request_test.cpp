// The single pass over plain messages against the general reader: on every
// message it takes, exactly the general reader's request; everything else
// declined, and decodeRequest's answer always the general reader's.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mcp/plain_request.h"
#include "mcp/rpc.h"

namespace tolmar::mcp {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in rpcRequest's
// own namespace; inside the unnamed namespace below it would not be found, and a failed comparison
// would not show the fields.
void PrintTo(const rpcRequest& r, std::ostream* os) {
  *os << "{jsonrpc=" << r.jsonrpc << " id=" << r.id << " method=" << r.method << " name=" << r.name
      << " uri=" << r.uri << " protocolVersion=" << r.protocolVersion << " arguments=" << r.arguments << "}";
}

namespace {

struct Case {
  std::string message;
  // Checked in both directions: a message the pass newly accepts fails its case just as one it
  // newly declines does, even if the decoded request is right.
  bool taken;  // by the single pass
};

// `id` is spliced in as JSON text, so a string id has to bring its own quotation marks.
std::string ping(std::string_view id) { return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})"; }

// `params` is raw JSON text as well and may be of any type, which the declined cases use.
std::string call(std::string_view params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}";
}

// `levels` counts the arrays only. The message object is level 1, so 15 arrays reach level 16, the
// deepest one taken, and 16 arrays go one beyond it.
std::string nested(int levels) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","x":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}";
}

// Runs each message through three decoders: the general reader as the reference, the single pass,
// and decodeRequest, which picks between them.
void expectSameAsGeneralReader(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("message: " + c.message);
    const std::optional<rpcRequest> full = decodeRequestInFull(c.message);
    // Must be a new request for every case: the pass appends to its text fields and may leave them
    // partly filled when it declines.
    rpcRequest plain;
    const bool taken = decodePlainRequest(c.message, plain);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      // Guards the dereference below. It leaves the whole function, so the cases after a failing
      // one are not run.
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(plain, *full);
    }
    // Checked for declined messages too, where it shows that nothing of the partly filled request
    // gets through to the caller. Two empty optionals compare equal, so messages that neither
    // reader decodes pass.
    EXPECT_EQ(decodeRequest(c.message), full);
  }
}

TEST(PlainRequest, TakesCommonMessagesAsTheGeneralReaderReadsThem) {
  // The repeated names test the choice of member: of "Id":1, "ID":2, "id":3, "iD":4 the exact name
  // wins, giving 3 although "iD" comes later. Among equal names the last wins, so a final
  // "method":null leaves the method empty. Escapes are fine in "x", which is not read, and "2.0 "
  // is taken because decoding does not judge the version.
  expectSameAsGeneralReader({
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {" \t{ \"jsonrpc\" : \"2.0\" ,\r\n \"id\" : 7 , \"method\" : \"ping\" } \n", true},
      {R"({})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {R"({"jsonrpc":null,"id":3,"method":null,"params":null})", true},
      {R"({"jsonrpc":"2.0 ","id":3,"method":""})", true},
      {R"({"JSONRPC":"2.0","ID":5,"Method":"ping"})", true},
      {R"({"jsonrpc":"2.0","Id":1,"ID":2,"method":"ping","id":3,"iD":4})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope","METHOD":"x","method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":null})", true},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":{"progressToken":1},"x":[1]},"extra":{"a":[]}})",
       true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\u0000\u00e9\ufffd\"\\\/\b\f\n\r\t"})", true},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\x7f\"}", true},
      {nested(15), true},
  });
}

TEST(PlainRequest, TakesIDsOfEveryTypeWithTheirRawText) {
  // Two cases sit right on the limits: "1e12345678" has the 8 exponent digits allowed, and the
  // long negative number is 32 characters with its sign. Scalar ids keep their text as written, so
  // "1.50" and "-0" stay as they are; only objects and arrays go through json::compactRaw.
  expectSameAsGeneralReader({
      {ping("null"), true},
      {ping("true"), true},
      {ping("false"), true},
      {ping("0"), true},
      {ping("-0"), true},
      {ping("1.50"), true},
      {ping("1E+2"), true},
      {ping("-2e-0"), true},
      {ping("0.000001e-5"), true},
      {ping("1e12345678"), true},
      {ping("12345678901234567890"), true},
      {ping("-1234567890123456789012345678901"), true},
      {ping(R"("abc")"), true},
      {ping(R"("")"), true},
      {ping(R"("a\u0041\"\\\/\n\t")"), true},
      {ping(R"("\u003c")"), true},
      {ping(R"("<b>&amp;")"), true},
      {ping(R"( { "b" : [ 1 , 2.0 ] , "a" : "x y" , "b" : null } )"), true},
      {ping(R"([ true , false , [ ] , { } , "\"]" ])"), true},
  });
}

TEST(PlainRequest, TakesParamsAsTheGeneralReaderReadsThem) {
  // Names are chosen as at the top level: of "NAME", "name" and "Name" the value is "b".
  // "arguments" may have any type and is kept as raw text, and names inside it may hold escapes,
  // since no members are looked up there.
  expectSameAsGeneralReader({
      {call(R"({"name":"tolmar_list_plugins"})"), true},
      {call(R"({ "name" : "tolmar_select_elements" , "arguments" : { "ids" : [ 1 , -3 ] , "s" : "a b" } })"), true},
      {call(R"({"NAME":"a","name":"b","Name":"c","uri":"tolmar://plugins/sdk","arguments":"x"})"), true},
      {call(R"({"arguments":{"a":1},"ARGUMENTS":null})"), true},
      {call(R"({"arguments":{"\u0061":"\n"}})"), true},
      {call(R"({"protocolVersion":"2025-06-18","PROTOCOLVERSION":"x","name":null,"uri":null})"), true},
      {call("{}"), true},
      {call("null"), true},
  });
}

TEST(PlainRequest, DeclinesWhatItDoesNotCheckItself) {
  // Plain in every other respect, so only its length, just over the 16384 bytes allowed, makes the
  // pass decline it.
  const std::string longCall = call(R"({"name":"x","arguments":{"s":")" + std::string(16384, 'a') + R"("}})");
  // Declining is not the same as failing: the broken messages are left for the general reader to
  // judge, while the valid ones still have to decode through it. Several cases are one step past a
  // limit taken above: 9 exponent digits, a number of 33 characters, 16 nested arrays. With
  // "METHOD":"ping" followed by "Method":0 the later one counts, and it is not a string. The text
  // with a NUL byte gives its length, 9, because it would otherwise end at that byte.
  expectSameAsGeneralReader({
      // Not one object.
      {"", false},
      {"   ", false},
      {"null", false},
      {" null ", false},
      {"42", false},
      {R"("ping")", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false},
      {"\xef\xbb\xbf{}", false},
      // Broken JSON.
      {"{", false},
      {R"({"id":1} x)", false},
      {R"({"id":1}{})", false},
      {R"({"id":1,})", false},
      {R"({"id":[1,]})", false},
      {R"({"id" 1})", false},
      {R"({id:1})", false},
      {R"({"id":1 /* c */})", false},
      {std::string("{\"id\":1\0}", 9), false},
      {R"({"id":tru})", false},
      {R"({"id":nulll})", false},
      {R"({"id":True})", false},
      {R"({"id":01})", false},
      {R"({"id":1.})", false},
      {R"({"id":.5})", false},
      {R"({"id":-})", false},
      {R"({"id":+1})", false},
      {R"({"id":1e})", false},
      {R"({"id":1e+})", false},
      {"{\"id\":\"a\x01\"}", false},
      {"{\"id\":\"a\tb\"}", false},
      {R"({"id":"\x"})", false},
      {R"({"id":"\u12"})", false},
      {R"({"id":"\u12G4"})", false},
      {R"({"id":"abc)", false},
      {"{\"id\":\"\xff\"}", false},
      {"{\"id\":\"\xc0\xaf\"}", false},
      // Valid, but beyond what the pass checks itself.
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xd0\xb8\xd0\xb4\",\"method\":\"ping\"}", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\xe2\x80\xa8\",\"method\":\"ping\"}", false},
      {ping(R"("\ud800")"), false},
      {ping(R"("\udc00\ud800")"), false},
      {ping(R"("\ud83d\ude00")"), false},
      {ping("1e123456789"), false},
      {ping("1.5e+000000001"), false},
      {ping("-12345678901234567890123456789012"), false},
      {R"({"jsonrpc":"2.0","\u0069d":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"p\u0069ng"})", false},
      {R"({"jsonrpc":"2\u002e0","id":1,"method":"ping"})", false},
      {call(R"({"n\u0061me":"x"})"), false},
      {call(R"({"name":"a\/b"})"), false},
      {nested(16), false},
      {longCall, false},
      // Not a request: the general reader decides.
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", false},
      {R"({"jsonrpc":"2.0","id":1,"METHOD":"ping","Method":0})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":false})", false},
      {call("[]"), false},
      {call(R"("x")"), false},
      {call(R"({"name":1})"), false},
      {call(R"({"uri":{}})"), false},
      {call(R"({"protocolVersion":20250618})"), false},
  });
}

}  // namespace
}  // namespace tolmar::mcp
