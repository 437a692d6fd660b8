// Plugin commands run from the editor page through the built launcher: the
// answers of "run", the plugin environment as a plugin sees it, the whole
// selection handshake, and what is left behind afterwards (nothing).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "bridge/bridge_fixture.h"
#include "support/process_probe.h"
#include "common/json/json.h"

namespace tolmar::testkit {
namespace {

using runTest = bridgeTest;

std::string errorBody(std::string_view message) {
  return "{\"error\":" + json::write(json::Value(std::string(message))) + "}\n";
}

TEST_F(runTest, AnswersOfRun) {
  plugin("hello", "go", "#!/bin/sh\nprintf '  <Привет> & bye \\n\\n'\necho ignored >&2\n");
  plugin("bad", "go", "#!/bin/sh\necho 'bad input' >&2\nexit 3\n");
  plugin("flood", "go", "#!/bin/sh\nhead -c 50000000 /dev/zero\n");
  plugin("long", "go", "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\n");
  struct scenario {
    std::string body;
    int status;
    std::string answer;
  };
  for (const scenario& c : std::vector<scenario>{
           {runBody("hello", "go"), 200, "{\"output\":\"\\u003cПривет\\u003e \\u0026 bye\"}\n"},
           {runBody("bad", "go"), 400, errorBody("exit status 3: bad input")},
           {runBody("flood", "go"), 400, errorBody("plugin output exceeded 128 KiB")},
           {runBody("hello", "stop"), 400, errorBody("unknown command: stop")},
           {runBody("Hello", "go"), 400, errorBody("invalid plugin or command id")},
           {runBody("hello", "go", R"({"page":"tab-1","ids":null})"), 400,
            errorBody("Missing current editor tab or selection snapshot.")},
           {runBody("long", "go"), 200, "{\"output\":\"" + std::string(100000, 'x') + "\"}\n"},
       }) {
    httpResponse r = action("run", c.body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(runTest, ThePluginSeesItsEnvironmentAndOnlyItsThreeStreams) {
  plugin("env", "show",
         "#!/bin/sh\necho \"$TOLMAR_MCP_URL|$TOLMAR_COMMAND_ID|$PWD|$0\"\necho \"$TOLMAR_MCP_INSTANCE\"\n"
         "exec '" TOLMAR_FD_REPORT "'\n");
  // An idle keep-alive connection is open meanwhile: its socket, the
  // listener and the "run" request's own connection must all stay behind.
  int idle = connectLoopback(launcher->port());
  ASSERT_GE(idle, 0);
  httpResponse r = action("run", runBody("env", "show"));
  ::close(idle);
  ASSERT_EQ(r.status, 200) << r.body;
  Result<json::Value> v = json::parse(r.body);
  ASSERT_TRUE(v.ok());
  std::string out = v->find("output")->asString();
  std::string folder = (registry() / "env").string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("(.*)\n([0-9a-f]{32})\n0\n1\n2"))) << out;
  EXPECT_EQ(m[1].str(), "http://" + launcher->host() + "/mcp|show|" + folder + "|" + folder + "/tool");

  // The token is dead once the command has ended.
  httpResponse late = mcp(m[2].str(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(late.status, 403);
}

// The launcher keeps the open-file limit it was given, and so its plugins
// start with that one too.
TEST_F(runTest, ThePluginStartsWithTheOpenFileLimitTheLauncherWasGiven) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t start = own.rlim_max == RLIM_INFINITY || own.rlim_max > 2048 ? 1000 : own.rlim_max / 2;
  launcherProcess::options o;
  const char* path = std::getenv("PATH");
  o.environment = baseEnvironment(home.path(), tools.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  o.args = {"-c", "ulimit -Sn " + std::to_string(start) + " && exec \"$0\" --serve-only", TOLMAR_LAUNCHER_BIN};
  launcher = std::make_unique<launcherProcess>("/bin/sh", o);
  ASSERT_TRUE(launcher->ok()) << launcher->error();

  plugin("limits", "show", "#!/bin/sh\nulimit -n\n");
  httpResponse r = action("run", runBody("limits", "show"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"output\":\"" + std::to_string(start) + "\"}\n");
}

// A launcher killed hard (or crashed) leaves no command of its running: the
// command's process group ends within a few seconds, what it started too;
// also when the launcher is killed during a stop's grace, while the group
// ignores the stop's SIGTERM.
TEST_F(runTest, ACommandDoesNotOutliveALauncherKilledHard) {
  const fs::path pids = home / "pids";
  plugin("sleeper", "go",
         "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho \"$$ $!\" > '" + pids.string() + ".part'\nmv '" +
             pids.string() + ".part' '" + pids.string() + "'\nwait\n");
  for (const bool duringTheStop : {false, true}) {
    SCOPED_TRACE(duringTheStop ? "killed during the stop's grace" : "killed hard");
    if (duringTheStop) {
      startLauncher();
      fs::remove(pids);
    }
    auto run = std::async(std::launch::async, [&] { return action("run", runBody("sleeper", "go"), 30s); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    pid_t command = 0, helper = 0;
    ASSERT_EQ(std::sscanf(readFile(pids).c_str(), "%d %d", &command, &helper), 2);

    if (duringTheStop) {
      ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
      std::this_thread::sleep_for(300ms);  // well inside the 2-s grace
      ASSERT_TRUE(processRunning(command)) << "the command obeyed SIGTERM after all";
    }
    ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
    EXPECT_TRUE(launcher->waitExit(5s).has_value());
    EXPECT_FALSE(run.get().ok());
    EXPECT_TRUE(goneWithin(command, 5s)) << "the command runs on";
    EXPECT_TRUE(goneWithin(helper, 5s)) << "the command's helper runs on";
    for (pid_t pid : {command, helper}) {
      if (processRunning(pid)) ::kill(pid, SIGKILL);
    }
  }
}

TEST_F(runTest, AGrandchildHoldingThePipesCostsTheGraceTimeOnly) {
  fs::path pidFile = home / "grandchild.pid";
  plugin("holder", "go",
         "#!/bin/sh\nsleep 30 &\necho $! > '" + pidFile.string() + "'\necho done\necho 'left a helper' >&2\n");
  plugin("hello", "go", "#!/bin/sh\necho hi\n");
  auto started = std::chrono::steady_clock::now();
  httpResponse r = action("run", runBody("holder", "go"));
  auto took = std::chrono::steady_clock::now() - started;
  std::string pid = readFile(pidFile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("output pipes still open after the command ended: left a helper"));
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(action("run", runBody("hello", "go")).body, "{\"output\":\"hi\"}\n");
}

// The editor page's side of the selection handshake: pushes snapshots of
// "tab-1" until the "run" answer comes, carries out a handed-out request by
// selecting only the first requested ID, and acknowledges it.
struct pageResult {
  int pushes = 0;
  std::vector<std::string> handedOut;  // the answers that carried a request
};

TEST_F(runTest, TheWholeSelectionHandshake) {
  std::string client(pythonClient);
  plugin("selector", "pick",
         client + "before = call('tolmar_get_selection')['result']['structuredContent']\n"
                  "chosen = call('tolmar_select_elements', {'ids': [7, 8]})\n"
                  "after = call('tolmar_get_selection')['result']['structuredContent']\n"
                  "print(json.dumps(before), text(chosen), json.dumps(after), sep='\\n')\n");

  auto run = std::async(std::launch::async, [&] { return action("run", runBody("selector", "pick")); });
  pageResult page;
  std::string ids = "[1]";
  while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    httpResponse push = action("snapshot", R"({"page":"tab-1","document":"doc","ids":)" + ids + "}");
    ASSERT_EQ(push.status, 200) << push.body;
    ++page.pushes;
    Result<json::Value> answer = json::parse(push.body);
    ASSERT_TRUE(answer.ok());
    if (answer->find("action_id") == nullptr) continue;
    page.handedOut.push_back(push.body);
    const std::int64_t expires = *answer->find("expires_ms")->toInt64();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    EXPECT_GT(expires, now + 6000);
    EXPECT_LE(expires, now + 8000);
    EXPECT_EQ(json::write(*answer->find("select_ids")), "[7,8]");
    EXPECT_EQ(answer->find("document")->asString(), "doc");
    ids = "[7]";
    httpResponse ack = action("snapshot", R"({"page":"tab-1","document":"doc","ids":[7],"ack":)" +
                                              json::write(*answer->find("action_id")) + "}");
    EXPECT_EQ(ack.body, "{\"ok\":true}\n");
  }
  httpResponse r = run.get();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(page.handedOut.size(), 1u);
  EXPECT_TRUE(page.handedOut[0].starts_with("{\"action_id\":\"1\",\"document\":\"doc\",\"expires_ms\":"))
      << page.handedOut[0];
  EXPECT_TRUE(page.handedOut[0].ends_with(",\"ok\":true,\"select_ids\":[7,8]}\n")) << page.handedOut[0];
  Result<json::Value> v = json::parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("output")->asString(),
            "{\"count\": 1, \"ids\": [1]}\n{\"count\":1,\"ids\":[7]}\n{\"count\": 1, \"ids\": [7]}");
}

TEST_F(runTest, ASelectionRequestStillWaitingFailsWhenTheCommandEnds) {
  // The plugin hands the request to a process of its own (detached from its
  // pipes) and ends without waiting for it; the page takes the request but
  // never acknowledges. The command ends only once the request is known to be
  // waiting: the page has been handed it and then lets the plugin go.
  fs::path result = home / "selection-result";
  fs::path release = home / "release";
  std::string client(pythonClient);
  plugin("leaver", "go",
         client + "import subprocess, time\n"
                  "if len(sys.argv) > 1:\n"
                  "    open(sys.argv[1] + '.part', 'w').write(text(call('tolmar_select_elements', {'ids': [3]})))\n"
                  "    os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
                  "    sys.exit(0)\n"
                  "subprocess.Popen([sys.argv[0], '" + result.string() + "'], stdin=subprocess.DEVNULL,\n"
                  "                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)\n"
                  "for _ in range(12000):\n"
                  "    if os.path.exists('" + release.string() + "'):\n"
                  "        break\n"
                  "    time.sleep(0.01)\n"
                  "print('left')\n");
  auto run = std::async(std::launch::async, [&] { return action("run", runBody("leaver", "go")); });
  bool handedOut = false;
  while (!handedOut && run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    httpResponse push = action("snapshot", R"({"page":"tab-1","document":"doc","ids":[1]})");
    ASSERT_EQ(push.status, 200) << push.body;
    Result<json::Value> answer = json::parse(push.body);
    ASSERT_TRUE(answer.ok()) << push.body;
    handedOut = answer->find("action_id") != nullptr;
  }
  ASSERT_TRUE(handedOut) << run.get().body;
  writeFile(release, "");
  EXPECT_EQ(run.get().body, "{\"output\":\"left\"}\n");
  // The detached process reports its answer after the command has ended;
  // the bound is only a safety net for a lost answer.
  std::string text;
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !fs::exists(result) && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readFile(result), "The plugin command finished.");
}

TEST_F(runTest, ASecondRunWaitsForNoOneAndTheHostEndsClean) {
  plugin("slow", "go", "#!/bin/sh\nsleep 1\necho slow\n");
  // Warm up: the first requests may start threads that stay pooled. Then
  // wait until the warm-up's connection is gone on the launcher's side too.
  ASSERT_EQ(action("list").status, 200);
  int fdsBefore = launcherFds(), threadsBefore = launcherThreads();
  for (int i = 0, stable = 0; i < 100 && stable < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fds = launcherFds(), threads = launcherThreads();
    stable = (fds == fdsBefore && threads == threadsBefore) ? stable + 1 : 0;
    fdsBefore = fds;
    threadsBefore = threads;
  }
  ASSERT_GE(fdsBefore, 0) << "cannot count the launcher's descriptors";
  ASSERT_GE(threadsBefore, 0) << "cannot count the launcher's threads";

  auto first = std::async(std::launch::async, [&] { return action("run", runBody("slow", "go")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httpResponse second = action("run", runBody("Not valid", "go", R"({"page":"tab-2","ids":[]})"));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, errorBody("Дождитесь завершения команды плагина."));
  EXPECT_NE(launcherChildren(), "");
  EXPECT_EQ(first.get().body, "{\"output\":\"slow\"}\n");
  // Idle again: the next command runs.
  EXPECT_EQ(action("run", runBody("slow", "go")).body, "{\"output\":\"slow\"}\n");

  // Nothing left behind: no child, no descriptor, no connection thread.
  std::string children;
  int fds = -1, threads = -1;
  for (int i = 0; i < 100; ++i) {
    children = launcherChildren();
    fds = launcherFds();
    threads = launcherThreads();
    if (children.empty() && fds == fdsBefore && threads == threadsBefore) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(children, "");
  EXPECT_EQ(fds, fdsBefore);
  EXPECT_EQ(threads, threadsBefore);
}

}  // namespace
}  // namespace tolmar::testkit
