// Tests of "/mcp" in the editor web server without sockets: requests are
// built in memory and handed to the endpoint the way the editor handler
// does. The protocol behind it is tested message by message in rpc_test.cpp
// and tools_test.cpp.
#include "mcp/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "host/host_testing.h"

namespace tolmar {
namespace {

namespace http = server::http;

// The same address the fixture's host is given, so the gate is shown to refuse even the editor's
// own origin.
constexpr const char* origin = "http://127.0.0.1:49261";

using testkit::apiAnswer;
using testkit::headerList;

// A free function, so that a test can bring its own host. `tooLarge` is set by hand in place of
// the server's body limit, which spares the tests a really large body.
apiAnswer call(pluginHost& host, std::string_view method, std::string path, headerList headers,
               std::string body = {}, bool tooLarge = false) {
  server::Request req = testkit::apiMessage(method, path, headers, std::move(body));
  apiAnswer a;
  a.claimed = mcp::answer(host, server::ApiRequest{req, path, tooLarge}, a.res);
  return a;
}

class McpEndpointTest : public ::testing::Test {
 protected:
  pluginHost host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'c')};

  // This member hides the free function of the same name, hence the `tolmar::` in its body.
  apiAnswer call(std::string_view method, std::string path, headerList headers, std::string body = {},
                 bool tooLarge = false) {
    return tolmar::call(host, method, std::move(path), std::move(headers), std::move(body), tooLarge);
  }
};

TEST_F(McpEndpointTest, ClaimsOnlyItsOwnPath) {
  EXPECT_TRUE(mcp::claims("/mcp"));
  // Near misses of the path: a trailing slash, other letter case, a longer name, and the empty
  // path.
  for (const char* path : {"/", "/mcp/", "/MCP", "/mcpx", "/__tolmar_plugins/list", "/index.html", ""}) {
    EXPECT_FALSE(mcp::claims(path)) << path;
    apiAnswer a = call("POST", path, {{"X-TOLMAR-Instance", testkit::testInstance}});
    EXPECT_FALSE(a.claimed) << path;
    EXPECT_EQ(a.res.body(), "") << path;
    EXPECT_EQ(a.header(http::field::content_type), "<none>") << path;
  }
}

// No token is sent, so a gate that ran first would answer 403. "post" shows that the method is
// compared with regard to case.
TEST_F(McpEndpointTest, OtherMethodsGet405BeforeTheGate) {
  for (const char* method : {"GET", "HEAD", "PUT", "post", "OPTIONS"}) {
    apiAnswer a = call(method, "/mcp", {});
    ASSERT_TRUE(a.claimed);
    EXPECT_EQ(a.status(), 405) << method;
    EXPECT_EQ(a.header(http::field::allow), "POST");
    EXPECT_EQ(a.res.body(), "{\"error\":\"POST required\"}\n");
  }
}

// The editor page's session is only ever started by the editor plugin API's
// gate.
TEST(McpEndpointSession, ARefusedRequestDoesNotCountAsTheEditorSession) {
  // Declared before the host, whose callback holds a reference to it, so it outlives the host.
  std::atomic<int> used{0};
  pluginHost host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'c'), hostTimings{},
                  [&used] { used.fetch_add(1); }};
  EXPECT_EQ(call(host, "POST", "/mcp", {{"X-TOLMAR-Instance", std::string(32, 'a')}}).status(), 403);
  EXPECT_EQ(used.load(), 0);
}

// One host goes through three states in order: no command, a running command, an ended one. The
// same token is refused, accepted, then refused again.
TEST_F(McpEndpointTest, TheGateNeedsTheRunningInstanceAndNoBrowserHeaders) {
  const std::string token = testkit::testInstance;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto mcp = [&](headerList headers, std::string body) {
    return call("POST", "/mcp", std::move(headers), std::move(body));
  };
  // No command runs: refused, with or without a token.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                       {{"X-TOLMAR-Instance", token}}, {{"X-TOLMAR-Instance", ""}}}) {
    apiAnswer a = mcp(headers, ping);
    EXPECT_EQ(a.status(), 403);
    EXPECT_EQ(a.res.body(), "{\"error\":\"Invalid editor instance\"}\n");
  }

  // Asserted, because without a running command each refusal below would pass for the wrong
  // reason.
  ASSERT_TRUE(host.beginCommand(testkit::tab("t", "doc"), token).ok());
  // The first two rows fail on the token. The others carry the right token and fail on the browser
  // header alone, whatever its value or the letter case of its name.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"X-TOLMAR-Instance", "ffffffffffffffffffffffffffffffff"}},
           {{"X-TOLMAR-Instance", token}, {"Origin", origin}},
           {{"X-TOLMAR-Instance", token}, {"Sec-Fetch-Site", "same-origin"}},
           {{"X-TOLMAR-Instance", token}, {"sec-fetch-site", "none"}},
       }) {
    apiAnswer a = mcp(headers, ping);
    EXPECT_EQ(a.status(), 403);
    EXPECT_EQ(a.res.body(), "{\"error\":\"Invalid editor instance\"}\n");
  }

  // The counterpart to the refusals: the token alone is enough, and its header name may be in
  // lower case.
  apiAnswer ok = mcp({{"x-tolmar-instance", token}}, ping);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.res.body(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(ok.header(http::field::content_type), "application/json; charset=utf-8");

  // The same ping without an id is a notification, so handleRequest returns nothing and `answer`
  // sends 202 with neither body nor content type.
  apiAnswer note = mcp({{"X-TOLMAR-Instance", token}}, R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(note.status(), 202);
  EXPECT_EQ(note.res.body(), "");
  EXPECT_EQ(note.header(http::field::content_type), "<none>");

  // The token is valid, so the request passes the gate and reaches the size check. The body is
  // empty; only the flag causes the 413.
  apiAnswer big = call("POST", "/mcp", {{"X-TOLMAR-Instance", token}}, "", /*tooLarge=*/true);
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.res.body(), "{\"error\":\"Request too large\"}\n");

  // Ending the command is enough to make its token useless; the header that got 200 above now gets
  // 403.
  host.endCommand();
  EXPECT_EQ(mcp({{"X-TOLMAR-Instance", token}}, ping).status(), 403);
}

}  // namespace
}  // namespace tolmar
