// The editor plugin API over real HTTP against the built launcher: claiming,
// the method check, the gates, the body limit and the answers' headers.
#include "bridge/bridge_fixture.h"

namespace tolmar::testkit {
namespace {

using editorApiTest = bridgeTest;

void expectJSONAnswer(const httpResponse& r, int status, std::string_view body) {
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The editor handler's headers come on every answer of the API.
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(editorApiTest, MethodAndGates) {
  httpResponse get = httpRequest(launcher->port(), "GET", "/__tolmar_plugins/list");
  expectJSONAnswer(get, 405, "{\"error\":\"POST required\"}\n");
  EXPECT_EQ(get.header("Allow"), "POST");

  expectJSONAnswer(httpRequest(launcher->port(), "POST", "/__tolmar_plugins/list"), 403,
                   "{\"error\":\"Invalid desktop session\"}\n");
  std::string wrong = launcher->token();
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  expectJSONAnswer(httpRequest(launcher->port(), "POST", "/__tolmar_plugins/list",
                               {{"Origin", "http://" + launcher->host()}, {"X-TOLMAR-UI", wrong}}),
                   403, "{\"error\":\"Invalid desktop session\"}\n");
  expectJSONAnswer(httpRequest(launcher->port(), "POST", "/__tolmar_plugins/list",
                               {{"Origin", "http://127.0.0.1:1"}, {"X-TOLMAR-UI", launcher->token()}}),
                   403, "{\"error\":\"Invalid desktop session\"}\n");

  expectJSONAnswer(action("list"), 200, "{\"broken\":[],\"errors\":[],\"plugins\":[]}\n");
  expectJSONAnswer(action(""), 404, "{\"error\":\"Unknown action\"}\n");

  // "/mcp" while no command runs, with or without a token.
  expectJSONAnswer(mcp("", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 403,
                   "{\"error\":\"Invalid editor instance\"}\n");
  expectJSONAnswer(mcp(std::string(32, 'a'), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 403,
                   "{\"error\":\"Invalid editor instance\"}\n");

  // Paths next to the API's are not claimed: the editor handler answers them.
  for (const char* path : {"/__tolmar_plugins", "/mcp/"}) {
    httpResponse r = httpRequest(launcher->port(), "POST", path, gate());
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD") << path;
  }
  // The host check comes before the API.
  httpResponse foreign = httpRequest(launcher->port(), "POST", "/__tolmar_plugins/list",
                                     {{"Host", "localhost:" + std::to_string(launcher->port())},
                                      {"Origin", "http://" + launcher->host()},
                                      {"X-TOLMAR-UI", launcher->token()}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "Invalid host\n");
}

TEST_F(editorApiTest, BodiesUpToOneMebibyteAreRead) {
  auto padded = [](std::size_t size) {
    std::string body = R"({"page":"p","ids":[]})";
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  expectJSONAnswer(action("snapshot", padded(1048576)), 200, "{\"ok\":true}\n");
  expectJSONAnswer(action("snapshot", padded(1048577)), 413, "{\"error\":\"Request too large\"}\n");
  // An unknown action has its body read too, and the launcher stays usable.
  expectJSONAnswer(action("nothing", padded(1048577)), 413, "{\"error\":\"Request too large\"}\n");
  expectJSONAnswer(action("nothing", padded(1000)), 404, "{\"error\":\"Unknown action\"}\n");
  expectJSONAnswer(action("snapshot", ""), 400, "{\"error\":\"unexpected end of JSON input\"}\n");
  expectJSONAnswer(action("snapshot", R"({"ids":null})"), 400, "{\"error\":\"Invalid selection snapshot\"}\n");
}

}  // namespace
}  // namespace tolmar::testkit
