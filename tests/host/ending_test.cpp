// How the desktop role ends: the private redirect page, the end signals and
// the idle close, with the built launcher (or its run in this process) and
// fake system tools. Nothing of a command, a chooser or the page may be
// left behind.
#include <signal.h>
#include <sys/types.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "entry/run.h"
#include "support/harness.h"
#include "tests/support/process_probe.h"

namespace tolmar::testkit {
namespace {

// The pid written (with a line feed) into `file`, once it is there.
pid_t pidFrom(const fs::path& file, std::chrono::milliseconds wait = 15s) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string text = fs::exists(file) ? readFile(file) : "";
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// A desktop launcher whose browser is a fake that copies the redirect page
// it was given, and whose chooser is a fake that sleeps.
class Ending : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    writeScript(bin() / "google-chrome",
                "#!/bin/sh\nf=\"${1#--app=file://}\"\n/bin/cat \"$f\" > '" + (dir_ / "page.tmp").string() +
                    "'\nprintf '%s\\n' \"$f\" > '" + (dir_ / "page.path").string() + "'\n/bin/mv '" +
                    (dir_ / "page.tmp").string() + "' '" + (dir_ / "page.html").string() + "'\n");
    writeScript(bin() / "zenity", "#!/bin/sh\necho $$ > '" + (dir_ / "chooser.pid").string() + "'\nexec /bin/sleep 60\n");
    writeScript(registry() / "test.nap" / "tool",
                "#!/bin/sh\n/bin/sleep 60 >/dev/null 2>&1 &\necho $! > '" + (dir_ / "helper.pid").string() +
                    "'\necho $$ > '" + (dir_ / "command.pid").string() + "'\nwait\n");
    writeFile(registry() / "test.nap" / "tolmar.plugin.json",
              R"({"api_version":1,"id":"test.nap","name":"Nap","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
  }
  void TearDown() override {
    for (const char* name : {"command.pid", "helper.pid", "chooser.pid"}) {
      if (fs::exists(dir_ / name)) ::kill(pidFrom(dir_ / name, 0ms), SIGKILL);
    }
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path registry() const { return home_ / ".config" / "TOLMAR" / "Plugins"; }
  // A display is named, so the chooser starts; the fake never uses it.
  std::vector<std::string> env() const {
    return with(with(baseEnvironment(home_.path(), bin().string() + ":/usr/bin:/bin"), "TMPDIR=" + tmp().string()),
                "DISPLAY=:0");
  }

  // The redirect page the browser got, its port and token.
  struct window {
    fs::path page;
    int port = 0;
    std::string host, token;
  };
  std::optional<window> waitForWindow() {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!fs::exists(dir_ / "page.html")) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    std::smatch m;
    std::string html = readFile(dir_ / "page.html");
    if (!std::regex_search(html, m, std::regex(R"(http://(127\.0\.0\.1:([0-9]+))/\?desktop=1#tolmar=([0-9a-f]{64}))"))) {
      return std::nullopt;
    }
    std::string path = readFile(dir_ / "page.path");
    return window{path.substr(0, path.size() - 1), std::stoi(m[2].str()), m[1].str(), m[3].str()};
  }

  static std::vector<httpHeader> gate(const window& w, const std::string& token) {
    return {{"Origin", "http://" + w.host}, {"X-TOLMAR-UI", token}};
  }

  throwawayBundle bundle_ = makeThrowawayBundle();
  scratchFolder home_{"tolmar-home"};
  scratchFolder dir_{"tolmar-ending"};
};

launcherProcess::options desktop(std::vector<std::string> env) {
  launcherProcess::options o;
  o.args = {};
  o.environment = std::move(env);
  o.readURL = false;
  return o;
}

TEST_F(Ending, TheRedirectPageGoesWithTheFirstRequestThatPassesTheGate) {
  launcherProcess l(bundle_.launcher, desktop(env()));
  auto w = waitForWindow();
  ASSERT_TRUE(w) << l.stderrText();
  ASSERT_TRUE(fs::exists(w->page));
  EXPECT_EQ(w->page.parent_path().parent_path(), tmp());

  // Loading the page and knocking with a wrong token leave it.
  EXPECT_EQ(httpRequest(w->port, "GET", "/?desktop=1").status, 200);
  std::string wrong = w->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(httpRequest(w->port, "POST", "/__tolmar_plugins/list", gate(*w, wrong), "{}").status, 403);
  EXPECT_EQ(httpRequest(w->port, "POST", "/mcp", {{"X-TOLMAR-Instance", std::string(32, 'a')}}, "{}").status, 403);
  EXPECT_TRUE(fs::exists(w->page));

  EXPECT_EQ(httpRequest(w->port, "POST", "/__tolmar_plugins/list", gate(*w, w->token), "{}").status, 200);
  EXPECT_FALSE(fs::exists(w->page.parent_path()));
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_TRUE(l.running());
}

TEST_F(Ending, EachEndSignalEndsWithStatusZeroAndRemovesThePage) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove(dir_ / "page.html");
    launcherProcess l(bundle_.launcher, desktop(env()));
    auto w = waitForWindow();
    ASSERT_TRUE(w) << l.stderrText();
    ASSERT_TRUE(fs::exists(w->page));
    ASSERT_EQ(::kill(l.pid(), sig), 0);
    EXPECT_EQ(l.waitExit(5s), 0);
    EXPECT_FALSE(fs::exists(w->page.parent_path()));
    EXPECT_EQ(l.stderrText(), "");
  }
}

TEST_F(Ending, ASignalEndsTheRunningCommandOrChooserWithWhatItStarted) {
  struct row {
    std::string what;
    int sig;
    std::string action, body;
    std::vector<std::string> pids;
  };
  const row rows[] = {
      {"command", SIGTERM, "run",
       R"({"plugin_id":"test.nap","command_id":"go","snapshot":{"page":"plan","document":"d","ids":[]}})",
       {"command.pid", "helper.pid"}},
      {"chooser", SIGINT, "install", "{}", {"chooser.pid"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& p : r.pids) fs::remove(dir_ / p);
    fs::remove(dir_ / "page.html");
    launcherProcess l(bundle_.launcher, desktop(env()));
    auto w = waitForWindow();
    ASSERT_TRUE(w) << l.stderrText();
    auto answer = std::async(std::launch::async, [&] {
      return httpRequest(w->port, "POST", "/__tolmar_plugins/" + r.action, gate(*w, w->token), r.body, 30s);
    });
    std::vector<pid_t> pids;
    for (const auto& p : r.pids) {
      pids.push_back(pidFrom(dir_ / p));
      ASSERT_GT(pids.back(), 0) << p << "\n" << l.stderrText();
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(l.pid(), r.sig), 0);
    EXPECT_EQ(l.waitExit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    for (pid_t pid : pids) EXPECT_TRUE(goneWithin(pid, 2s)) << pid;
    EXPECT_FALSE(answer.get().ok());  // the connection went with the launcher
    EXPECT_FALSE(fs::exists(w->page.parent_path()));
    EXPECT_EQ(l.stderrText(), "");
  }
}

// The idle close while a command runs, in this process: run returns success
// once the command, its helper and every request thread are gone.
TEST_F(Ending, TheIdleCloseWhileACommandRunsEndsItAndReturns) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> savedXDG = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);

  entry::runSettings settings;
  settings.executable = bundle_.launcher.string();
  settings.windowTools = tolmar::window::windowTools{{(bin() / "google-chrome").string()}, nullptr, tmp().string(), "the stand-in browser"};
  settings.idleTick = 100ms;
  settings.idleLimit = 2s;

  std::future<httpResponse> answer;
  std::promise<window> opened;
  auto openedFuture = opened.get_future();
  // Drives the window from beside run, which keeps this thread.
  std::thread page([&] {
    auto w = waitForWindow();
    if (!w) {
      opened.set_value({});
      return;
    }
    opened.set_value(*w);
    httpRequest(w->port, "POST", "/__tolmar_plugins/run", gate(*w, w->token),
                R"({"plugin_id":"test.nap","command_id":"go","snapshot":{"page":"plan","document":"d","ids":[]}})",
                60s);
  });
  const auto began = std::chrono::steady_clock::now();
  auto result = entry::run(false, settings);
  const auto took = std::chrono::steady_clock::now() - began;
  page.join();
  if (savedXDG) {
    ::setenv("XDG_CONFIG_HOME", savedXDG->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }

  ASSERT_TRUE(result.ok()) << result.error().message();
  window w = openedFuture.get();
  ASSERT_FALSE(w.page.empty());
  pid_t command = pidFrom(dir_ / "command.pid", 0ms);
  pid_t helper = pidFrom(dir_ / "helper.pid", 0ms);
  ASSERT_GT(command, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(goneWithin(command, 1s));
  EXPECT_TRUE(goneWithin(helper, 1s));
  EXPECT_FALSE(fs::exists(w.page.parent_path()));
  // Idle from the start (the run request is no activity): the limit (less
  // the fraction of the stamp's second), at most a tick, and the command's
  // quick end.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tolmar::testkit
