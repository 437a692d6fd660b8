// Tests of launch (with real script plugins) and of the path chooser (with
// fake chooser programs).
#include "host/launch.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "catalog/catalog_test_support.h"
#include "catalog/runner.h"
#include "host/host_testing.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using catalogtest::readFile;
using catalogtest::scratch;
using catalogtest::writeFile;

class LaunchTest : public ::testing::Test {
 protected:
  scratch dir;
  pluginHost host{catalogStore{dir.str("sdk"), dir.str("Plugins")}, "127.0.0.1:40001",
                  std::string(64, 'c')};

  void plugin(std::string_view id, std::string_view script) {
    catalogtest::installShellPlugin(dir.path() / "Plugins", id, script);
  }

  bool idle() {
    pluginHost::editorView v = host.viewFor("");
    return v.latest.Page.empty() && !v.latest.IDs && host.pendingRequest() == std::nullopt;
  }
};

TEST_F(LaunchTest, EachCommandGetsAFreshTokenAndTheHostIsIdleAfter) {
  plugin("demo", "echo \"$TOLMAR_MCP_INSTANCE $TOLMAR_MCP_URL\"\n");
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> out = host.launch("demo", "go", testkit::tab("t", "doc", {}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::smatch m;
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
  bad.back().IDs.reset();
  for (const snapshot& s : bad) {
    Result<std::string> r = host.launch("demo", "go", s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Missing current editor tab or selection snapshot.");
  }
  EXPECT_TRUE(idle());
}

TEST_F(LaunchTest, AFailedCommandStillEndsTheCommand) {
  Result<std::string> r = host.launch("no..such", "go", testkit::tab("t", "doc", {}));
  EXPECT_EQ(r.error().message(), "invalid plugin or command id");
  EXPECT_TRUE(idle());
  r = host.launch("demo", "go", testkit::tab("t", "doc", {}));
  EXPECT_FALSE(r.ok());  // no registry
  EXPECT_TRUE(idle());
  plugin("demo", "echo oops >&2\nexit 2\n");
  r = host.launch("demo", "go", testkit::tab("t", "doc", {}));
  EXPECT_EQ(r.error().message(), "exit status 2: oops");
  EXPECT_TRUE(idle());
}

TEST_F(LaunchTest, AWaitingSelectionRequestFailsWhenTheCommandEnds) {
  std::string tokenFile = dir.str("token");
  plugin("demo", "echo \"$TOLMAR_MCP_INSTANCE\" > '" + tokenFile + ".tmp'\nmv '" + tokenFile + ".tmp' '" +
                     tokenFile + "'\nsleep 0.4\n");
  auto run = std::async(std::launch::async, [&] { return host.launch("demo", "go", testkit::tab("t", "doc", {1})); });
  std::string token;
  for (int i = 0; i < 5000 && token.empty(); ++i) {
    token = std::string(trimUnicodeSpace(readFile(tokenFile)));
    if (token.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(token.size(), 32u);
  Result<json::Value> selection = host.selectElements(std::vector<std::int64_t>{1}, token);
  ASSERT_FALSE(selection.ok());
  EXPECT_EQ(selection.error().message(), "The plugin command finished.");
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(idle());
}

// ---- pickPath ----------------------------------------------------------------------

class PickPathTest : public ::testing::Test {
 protected:
  scratch dir;
  std::optional<platform::toolCommand> chooser(std::string_view script) {
    std::filesystem::path path = dir.path() / "chooser";
    writeFile(path, "#!/bin/sh\n" + std::string(script), 0755);
    return platform::toolCommand{path.string(), {}};
  }
};

TEST_F(PickPathTest, TheAnswerLosesOneLineFeedThenOneCarriageReturn) {
  struct scenario {
    const char* output;
    const char* path;
  };
  for (const scenario& c : std::vector<scenario>{
           {"/Users/me/New Plugin/\\n", "/Users/me/New Plugin/"},
           {"/a/tolmar.plugin.json", "/a/tolmar.plugin.json"},
           {"/a\\r\\n", "/a"},
           {"/a\\n\\n", "/a\n"},
           {"/a\\r\\r\\n", "/a\r"},
           {"/a\\n\\r", "/a\n"},
           {" /a \\n", nullptr},
           {"relative/path\\n", nullptr},
           {"\\n", nullptr},
           {"", nullptr},
       }) {
    Result<std::string> r = pickPathWith(chooser(std::string("printf '") + c.output + "'\n"), 5s);
    if (c.path) {
      ASSERT_TRUE(r.ok()) << c.output << ": " << r.error().message();
      EXPECT_EQ(*r, c.path) << c.output;
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.error().message(), "Нужен абсолютный путь.") << c.output;
    }
  }
}

TEST_F(PickPathTest, CancelledFailedMissingOrTimedOutChoosers) {
  const std::string cancelled = "Выбор отменён или системный диалог недоступен.";
  EXPECT_EQ(pickPathWith(std::nullopt, 5s).error().message(), cancelled);
  EXPECT_EQ(pickPathWith(platform::toolCommand{dir.str("missing"), {}}, 5s).error().message(), cancelled);
  EXPECT_EQ(pickPathWith(chooser("printf '/a\\n'\nexit 1\n"), 5s).error().message(), cancelled);
  EXPECT_EQ(pickPathWith(chooser("kill -9 $$\n"), 5s).error().message(), cancelled);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pickPathWith(chooser("printf '/a\\n'\nexec sleep 30\n"), 200ms).error().message(), cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(PickPathTest, TheChooserGetsItsArguments) {
  std::filesystem::path path = dir.path() / "chooser";
  writeFile(path, "#!/bin/sh\nprintf '/%s|' \"$@\"\n", 0755);
  Result<std::string> r = pickPathWith(platform::toolCommand{path.string(), {"-e", "a b"}}, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/-e|/a b|");
}

}  // namespace
}  // namespace tolmar
