// Tests of launch, with real script plugins.
#include "host/launch.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "catalog/runner.h"
#include "host/host_testing.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::readFile;
using testkit::scratchFolder;

// Calls `launch` directly on a host whose plugins are shell scripts in a scratch folder, then asks
// the host whether the command has really ended. The scripts print or save the token and address
// they get in their environment, which lets a test compare them with what the host accepts. The
// last test runs `launch` on a second thread, to make a selection request in the middle of a
// command.
class LaunchTest : public ::testing::Test {
 protected:
  scratchFolder dir;
  pluginHost host{catalogStore{dir.str("sdk"), dir.str("Plugins")}, "127.0.0.1:40001",
                  std::string(64, 'c')};

  void plugin(std::string_view id, std::string_view script) {
    testkit::installShellPlugin(dir.path() / "Plugins", id, script);
  }

  // Checks the page, the ID list and the waiting request, all of which endCommand clears.
  bool idle() {
    pluginHost::editorView v = host.viewFor("");
    return v.latest.Page.empty() && !v.latest.IDs && host.pendingRequest() == std::nullopt;
  }
};

TEST_F(LaunchTest, EachCommandGetsAFreshTokenAndTheHostIsIdleAfter) {
  plugin("demo", "echo \"$TOLMAR_MCP_INSTANCE $TOLMAR_MCP_URL\"\n");
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> out = launch(host, "demo", "go", testkit::tab("t", "doc", {}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::smatch m;
    // The token is 16 random bytes, written as 32 hex digits.
    ASSERT_TRUE(std::regex_match(*out, m, std::regex("([0-9a-f]{32}) http://127\\.0\\.0\\.1:40001/mcp"))) << *out;
    tokens.push_back(m[1]);
    EXPECT_FALSE(host.instanceMatches(tokens.back()));  // refused once the command ended
    EXPECT_TRUE(idle());
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST_F(LaunchTest, RefusesABadSnapshotBeforeAnythingChanges) {
  std::vector<snapshot> bad = {testkit::tab("", "doc", {}), testkit::tab(std::string(97, 'p'), "doc", {}),
                               testkit::tab("t", "doc", std::vector<std::int64_t>(100001, 1))};
  bad.push_back(testkit::tab("t", "doc"));
  // `tab` without IDs gives an empty list, which is valid; only the reset makes it a missing one.
  bad.back().IDs.reset();
  for (const snapshot& s : bad) {
    Result<std::string> r = launch(host, "demo", "go", s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Missing current editor tab or selection snapshot.");
  }
  EXPECT_TRUE(idle());
}

TEST_F(LaunchTest, AFailedCommandStillEndsTheCommand) {
  // This id is refused after beginCommand, so the host is idle again only because endCommand also
  // runs on failure.
  Result<std::string> r = launch(host, "no..such", "go", testkit::tab("t", "doc", {}));
  EXPECT_EQ(r.error().message(), "invalid plugin or command id");
  EXPECT_TRUE(idle());
  r = launch(host, "demo", "go", testkit::tab("t", "doc", {}));
  EXPECT_FALSE(r.ok());  // no registry
  EXPECT_TRUE(idle());
  plugin("demo", "echo oops >&2\nexit 2\n");
  r = launch(host, "demo", "go", testkit::tab("t", "doc", {}));
  EXPECT_EQ(r.error().message(), "exit status 2: oops");
  EXPECT_TRUE(idle());
}

TEST_F(LaunchTest, AWaitingSelectionRequestFailsWhenTheCommandEnds) {
  std::string tokenFile = dir.str("token");
  // Written under another name and then moved, so the loop below cannot read half a token. The
  // sleep keeps the command running while the request waits.
  plugin("demo", "echo \"$TOLMAR_MCP_INSTANCE\" > '" + tokenFile + ".tmp'\nmv '" + tokenFile + ".tmp' '" +
                     tokenFile + "'\nsleep 0.4\n");
  auto run = std::async(std::launch::async, [&] { return launch(host, "demo", "go", testkit::tab("t", "doc", {1})); });
  std::string token;
  for (int i = 0; i < 5000 && token.empty(); ++i) {
    token = std::string(trimUnicodeSpace(readFile(tokenFile)));
    if (token.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(token.size(), 32u);
  // No page reports in this test, so nothing delivers or acknowledges the request; it waits until
  // endCommand completes it with this error.
  Result<json::Value> selection = host.selectElements(std::vector<std::int64_t>{1}, token);
  ASSERT_FALSE(selection.ok());
  EXPECT_EQ(selection.error().message(), "The plugin command finished.");
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace tolmar
