// Plugins that misbehave: one that writes without end, one that sleeps past
// the time limit, one that leaves a process holding its pipes, one that
// closes its standard streams and keeps running. Each time the host must
// answer within its limits and be idle again afterwards: the next command
// runs, the old instance token is dead, and no descriptor, thread or child
// is left behind.
//
// The launcher's limit for a command is 120 seconds and it has no way to
// shorten it, so the cases that end at the limit run against a host built
// in this process with a short limit (same server, handler, API and runner
// as the launcher's). The cases that end on their own run against the real
// launcher.
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "entry/run.h"
#include "host/plugin_host.h"
#include "load/load_support.h"
#include "platform/platform.h"
#include "server/editor_handler.h"
#include "server/listener.h"
#include "server/web_server.h"

namespace tolmar::testkit {
namespace {

using clock = std::chrono::steady_clock;

std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// Ends a helper process whose pid a plugin wrote into `pidFile`.
void killRecorded(const fs::path& pidFile) {
  std::string pid = readFile(pidFile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// The editor web server with a plugin host, in this process, with a short
// limit for plugin commands.
class shortLimitHost : public ::testing::Test {
 protected:
  static constexpr auto limit = std::chrono::milliseconds(1500);
  static constexpr auto grace = std::chrono::milliseconds(500);

  void SetUp() override {
    auto listener = server::loopbackListener::listen(0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    port = listener->port();
    address = listener->address();
    auto token = platform::randomHex(32);
    ASSERT_TRUE(token.ok());
    uiToken = *token;
    const fs::path resources = fs::path(TOLMAR_APP_DIR) / "Contents" / "Resources";
    hostTimings timings;
    timings.commandLimits.deadline = limit;
    timings.commandLimits.grace = grace;
    host = std::make_shared<pluginHost>(catalogStore{(resources / "PluginSDK").string(), registry().string()},
                                        address, uiToken, timings);
    auto handler = std::make_shared<const server::editorHandler>(
        address, entry::apiHooksOf(host), std::make_shared<std::atomic<std::int64_t>>(0),
        (resources / "Editor").string());
    web = std::make_unique<server::webServer>(std::move(*listener), handler);
    serving = std::async(std::launch::async, [this] { return web->serve(); });
    writePlugin(registry(), "hello", "go", "#!/bin/sh\necho hi\n");
  }

  void TearDown() override {
    if (!web) return;
    web->close();
    auto r = serving.get();
    EXPECT_TRUE(r.ok()) << r.error().message();
    web.reset();
  }

  fs::path registry() const { return folder.path() / "Plugins"; }

  httpResponse action(std::string_view name, std::string_view body) {
    return httpRequest(port, "POST", "/__tolmar_plugins/" + std::string(name), pageGate(address, uiToken), body,
                       60s);
  }

  // Runs command "go" of plugin `id` and returns its answer and how long it
  // took.
  std::pair<httpResponse, clock::duration> run(std::string_view id) {
    const auto t0 = clock::now();
    httpResponse r = action("run", runBody(id, "go"));
    return {r, clock::now() - t0};
  }

  // Idle again: the next command runs at once.
  void expectIdle() { EXPECT_EQ(action("run", runBody("hello", "go")).body, "{\"output\":\"hi\"}\n"); }

  scratchFolder folder{"tolmar-faults"};
  int port = 0;
  std::string address, uiToken;
  std::shared_ptr<pluginHost> host;
  std::unique_ptr<server::webServer> web;
  std::future<Result<void>> serving;
};

TEST_F(shortLimitHost, CommandsThatNeverEndAreCutOffAtTheLimitAndTheHostIsIdleAgain) {
  const fs::path pidFile = folder / "helper.pid";
  struct fault {
    std::string id;
    std::string script;
    std::chrono::milliseconds within;  // beyond the limit
  };
  const fault faults[] = {
      {"writer", "#!/bin/sh\nexec yes flood\n", grace},
      {"both-writer", "#!/bin/sh\nyes err >&2 &\necho $! > '" + pidFile.string() + "'\nexec yes out\n", grace + 1000ms},
      {"sleeper", "#!/bin/sh\necho partial\nexec sleep 60\n", grace},
      {"closer", "#!/bin/sh\nexec >&- 2>&-\nexec sleep 60\n", grace},
      {"holder", "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile.string() + "'\nexec sleep 60\n", grace + 1000ms},
  };
  expectIdle();
  const processUsage rest = steadyUsage(::getpid());
  for (const fault& f : faults) {
    SCOPED_TRACE(f.id);
    writePlugin(registry(), f.id, "go", f.script);
    auto [r, took] = run(f.id);
    killRecorded(pidFile);
    fs::remove(pidFile);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("context deadline exceeded"));
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + f.within + 1000ms);
    expectIdle();
  }
  expectBackTo(::getpid(), rest, 5s, "by the cut-off commands");
}

// The same faults against the launcher itself, where they end before its
// limit: a burst far beyond the capture size, a helper holding the pipes
// after a successful end, and streams closed early by a command that then
// runs on for a while.
class launcherFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher = std::make_unique<launcherProcess>(TOLMAR_LAUNCHER_BIN);
    ASSERT_TRUE(launcher->ok()) << launcher->error();
  }
  fs::path registry() const { return launcher->home() / ".config" / "TOLMAR" / "Plugins"; }
  httpResponse action(std::string_view name, std::string_view body) {
    return httpRequest(launcher->port(), "POST", "/__tolmar_plugins/" + std::string(name),
                       pageGate(launcher->host(), launcher->token()), body, 60s);
  }
  std::unique_ptr<launcherProcess> launcher;
};

TEST_F(launcherFaults, CommandsThatMisbehaveButEndAreAnsweredAndLeaveNothingBehind) {
  const fs::path pidFile = launcher->home() / "helper.pid";
  writePlugin(registry(), "hello", "go", "#!/bin/sh\necho hi\n");
  struct fault {
    std::string id;
    std::string script;
    std::string answer;
    std::chrono::milliseconds least, most;
  };
  const fault faults[] = {
      {"burst", "#!/bin/sh\nhead -c 67108864 /dev/zero >&2 &\nhead -c 67108864 /dev/zero\nwait\n",
       errorBody("plugin output exceeded 128 KiB"), 0ms, 30000ms},
      {"holder", "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile.string() + "'\necho done\n",
       errorBody("output pipes still open after the command ended: "), 2000ms, 6000ms},
      {"closer", "#!/bin/sh\necho early\nexec >&- 2>&-\nsleep 2\n", "{\"output\":\"early\"}\n", 2000ms, 6000ms},
  };
  ASSERT_EQ(action("run", runBody("hello", "go")).body, "{\"output\":\"hi\"}\n");
  const processUsage rest = steadyUsage(launcher->pid());
  for (const fault& f : faults) {
    SCOPED_TRACE(f.id);
    writePlugin(registry(), f.id, "go", f.script);
    const auto t0 = clock::now();
    httpResponse r = action("run", runBody(f.id, "go"));
    const auto took = clock::now() - t0;
    killRecorded(pidFile);
    fs::remove(pidFile);
    EXPECT_EQ(r.body, f.answer);
    EXPECT_GE(took, f.least);
    EXPECT_LT(took, f.most);
    EXPECT_EQ(action("run", runBody("hello", "go")).body, "{\"output\":\"hi\"}\n");
  }
  std::string children;
  for (int i = 0; i < 100; ++i) {
    children = childrenOf(launcher->pid());
    if (children.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(children, "") << "children of the launcher left running";
  expectBackTo(launcher->pid(), rest, 5s, "by the commands");
}

}  // namespace
}  // namespace tolmar::testkit
