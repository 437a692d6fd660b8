// Tests of the command runner against real shell-script plugins in a
// throw-away registry.
#include "catalog/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "catalog/catalog_store.h"
#include "catalog/catalog_test_support.h"
#include "platform/supervise.h"
#include "tests/support/process_probe.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using catalogtest::scratch;
using catalogtest::writeFile;

// Neither value is used to connect to anything; the tests only check that both reach the child
// unchanged.
constexpr std::string_view instance = "0123456789abcdef0123456789abcdef";
constexpr std::string_view mcpURL = "http://127.0.0.1:49261/mcp";

// Each test writes a plugin folder with a real shell script, adjusts the limits if it needs to,
// and then calls `run`, which goes through the whole path from the id check to the reaped child.
class RunnerTest : public ::testing::Test {
 protected:
  // Declared first because the store's paths are made from it.
  scratch dir;
  catalogStore store{dir.str("sdk"), dir.str("Plugins")};
  runLimits limits;

  void SetUp() override { std::filesystem::create_directories(dir.path() / "Plugins"); }

  // Installs plugin `id` whose command `cmd` runs `script` (a /bin/sh body)
  // with the manifest arguments `args` (a JSON array text).
  void plugin(std::string_view id, std::string_view cmd, std::string_view script,
              std::string_view args = "[]", std::string_view manifestID = {}) {
    std::filesystem::path folder = dir.path() / "Plugins" / std::string(id);
    // The texts are pasted into the JSON without escaping, so ids and command names must be free
    // of quotes and backslashes, and the arguments must already be a JSON array. Giving another
    // manifest id makes the folder and the package disagree.
    writeFile(folder / "tolmar.plugin.json",
              std::string(R"({"api_version":1,"id":")") +
                  std::string(manifestID.empty() ? id : manifestID) +
                  R"(","name":"Demo","version":"1","commands":[{"id":")" + std::string(cmd) +
                  R"(","title":"T","executable":"bin/tool","args":)" + std::string(args) + "}]}");
    // Calling the helper again with the same id replaces the script, which lets a test go through
    // several scripts under one plugin.
    writeFile(folder / "bin" / "tool", "#!/bin/sh\n" + std::string(script), 0755);
  }

  Result<std::string> run(std::string_view id = "demo", std::string_view cmd = "go") {
    return store.run(id, cmd, instance, mcpURL, limits);
  }
};

// The prefix keeps an answer apart from an error with the same text, so one comparison checks both
// the kind of result and its content.
std::string messageOf(const Result<std::string>& r) {
  return r.ok() ? "ok: " + *r : r.error().message();
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpacesAtBothEnds) {
  EXPECT_EQ(trimUnicodeSpace(" \t\r\n\v\fhi there\n\n"), "hi there");
  // Two-byte and three-byte spaces are mixed at each end: U+00A0 and U+2003 in front, U+3000 and
  // U+0085 behind. Each must go as a whole for only the x to remain.
  EXPECT_EQ(trimUnicodeSpace("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xC2\x85"), "x");
  EXPECT_EQ(trimUnicodeSpace("\n\n"), "");
  EXPECT_EQ(trimUnicodeSpace(""), "");
  // Not a space: U+200B (zero width space) and a lone continuation byte.
  EXPECT_EQ(trimUnicodeSpace("\xE2\x80\x8Bx\x80"), "\xE2\x80\x8Bx\x80");
}

TEST(PluginEnvironmentTest, TheFourVariablesComeLastAndReplaceInheritedOnes) {
  // The inherited list has all four names, one of them with an empty value, among others that must
  // keep their order. TOLMAR_MCP_URLX only begins like one of the four and has to survive.
  std::vector<std::string> env = pluginEnvironment(
      {"HOME=/h", "TOLMAR_COMMAND_ID=old", "PWD=/elsewhere", "TOLMAR_MCP_URLX=kept",
       "PATH=/bin", "TOLMAR_MCP_INSTANCE=", "TOLMAR_MCP_URL=x"},
      "/reg/demo", mcpURL, instance, "go");
  EXPECT_EQ(env, (std::vector<std::string>{
                     "HOME=/h", "TOLMAR_MCP_URLX=kept", "PATH=/bin", "PWD=/reg/demo",
                     "TOLMAR_MCP_URL=http://127.0.0.1:49261/mcp",
                     "TOLMAR_MCP_INSTANCE=0123456789abcdef0123456789abcdef", "TOLMAR_COMMAND_ID=go"}));
}

TEST_F(RunnerTest, ReturnsTrimmedStandardOutputAndIgnoresStandardError) {
  plugin("demo", "go", "printf '  \\n hello world \\n\\n'\necho noise >&2\n");
  EXPECT_EQ(messageOf(run()), "ok: hello world");
  // No output at all is a valid answer, an empty one, as long as the command succeeds.
  plugin("quiet", "go", "exit 0\n");
  EXPECT_EQ(messageOf(run("quiet")), "ok: ");
}

TEST_F(RunnerTest, FailedCommandsCarryTheirStatusAndTrimmedStandardError) {
  struct scenario {
    const char* script;
    const char* message;
  };
  // The first script also writes to standard output, which must not show up in the message. Two
  // scripts are silent and leave the separator at the end. The signal cases have the shell end
  // itself, so the status comes from a signal and not from an exit code.
  for (const scenario& c : std::vector<scenario>{
           {"echo out\necho 'bad input' >&2\nexit 3\n", "exit status 3: bad input"},
           {"exit 1\n", "exit status 1: "},
           {"printf ' \\n why \\n' >&2\nkill -9 $$\n", "signal: killed: why"},
           {"kill -TERM $$\n", "signal: terminated: "},
       }) {
    plugin("demo", "go", c.script);
    EXPECT_EQ(messageOf(run()), c.message) << c.script;
  }
}

TEST_F(RunnerTest, OutputOfExactlyTheLimitIsKeptOneByteMoreFails) {
  // 131072 visible bytes; the trimming leaves them whole.
  plugin("demo", "go", "head -c 131072 /dev/zero | tr '\\0' a\n");
  Result<std::string> r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::string(131072, 'a'));

  // One byte too many on either stream is enough. The third script also exits with 4, and the
  // message shows that the output limit is judged before the exit status.
  for (const char* script : {"head -c 131073 /dev/zero | tr '\\0' a\n",
                             "head -c 131073 /dev/zero | tr '\\0' a >&2\n",
                             "head -c 131073 /dev/zero >&2\nexit 4\n"}) {
    plugin("demo", "go", script);
    EXPECT_EQ(messageOf(run()), "plugin output exceeded 128 KiB") << script;
  }
}

TEST_F(RunnerTest, AFloodIsReadToItsEndNotBlocked) {
  // 64 MiB on both streams: the child must never block on a full pipe.
  plugin("demo", "go", "head -c 67108864 /dev/zero >&2 &\nhead -c 67108864 /dev/zero\nwait\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf(run()), "plugin output exceeded 128 KiB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(RunnerTest, TheDeadlineKillsTheChildWhateverItWrote) {
  limits.deadline = 300ms;
  limits.grace = 200ms;
  // With exec the shell becomes the sleep, so no second process is left holding the pipes and the
  // run can end right after the kill.
  plugin("demo", "go", "echo partial\nexec sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf(run()), "context deadline exceeded");
  // Far above deadline plus grace, which make 500 ms, yet far below the 30 seconds of the sleep: a
  // run that waited for the child would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A process started by the plugin that keeps the pipes open: it records its
// pid so that the test can end it.
class GrandchildTest : public RunnerTest {
 protected:
  std::string pidFile = dir.str("grandchild.pid");
  // The run does not promise to end the process left behind, so the test does it. The file is
  // empty when no pid was recorded, and the conversion would throw on that.
  void TearDown() override {
    std::string pid = catalogtest::readFile(pidFile);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  // The sleep inherits both output pipes, so they do not reach their end when the command exits,
  // only when this process does or when the runner gives up on them.
  std::string holder() const { return "sleep 20 &\necho $! > '" + pidFile + "'\n"; }
};

TEST_F(GrandchildTest, PipesHeldAfterASuccessfulExitFailAfterTheGrace) {
  limits.grace = 300ms;
  plugin("demo", "go", holder() + "echo done\necho 'warn' >&2\n");
  auto started = std::chrono::steady_clock::now();
  // The exit was a success, but the output may be incomplete, so the answer "done" is withheld and
  // the run fails with what standard error had so far.
  EXPECT_EQ(messageOf(run()), std::string(incompleteOutputText) + ": warn");
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the runner gave the pipes the full grace before it closed them.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(GrandchildTest, AFailedExitKeepsItsStatusWhenThePipesAreHeld) {
  limits.grace = 200ms;
  plugin("demo", "go", holder() + "echo broke >&2\nexit 5\n");
  // Compare the test above: the pipes are held here too, but the exit status is looked at first
  // and is the more useful reason.
  EXPECT_EQ(messageOf(run()), "exit status 5: broke");
}

TEST_F(GrandchildTest, TheDeadlineStillWinsWhenTheKilledChildLeftPipesOpen) {
  limits.deadline = 300ms;
  limits.grace = 200ms;
  plugin("demo", "go", holder() + "sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  // Both conditions hold at once here, a passed deadline and pipes still open; the deadline is
  // reported, without any standard error.
  EXPECT_EQ(messageOf(run()), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RunnerTest, ThePluginEnvironment) {
  // Set in the test's own environment, which the child inherits: one name the runner must replace
  // and one it must pass on.
  ASSERT_EQ(::setenv("TOLMAR_COMMAND_ID", "inherited", 1), 0);
  ASSERT_EQ(::setenv("TOLMAR_RUNNER_TEST", "kept", 1), 0);
  // The script reports all it received. It counts the entries of one variable with env, since the
  // shell itself would show only one value, and it reads a line to show what standard input gives.
  plugin("demo", "go",
         "echo \"0=$0\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\necho \"cwd=$(pwd -P)\"\n"
         "echo \"PWD=$PWD\"\necho \"url=$TOLMAR_MCP_URL\"\necho \"inst=$TOLMAR_MCP_INSTANCE\"\n"
         "echo \"cmd=$TOLMAR_COMMAND_ID\"\necho \"kept=$TOLMAR_RUNNER_TEST\"\n"
         "echo \"ids=$(env | grep -c '^TOLMAR_COMMAND_ID=')\"\n"
         "read line; echo \"stdin=$? [$line]\"\n",
         R"(["one", "two words", ""])");
  Result<std::string> r = run();
  ::unsetenv("TOLMAR_COMMAND_ID");
  ::unsetenv("TOLMAR_RUNNER_TEST");
  // The variables are removed before this check, because a failed assertion leaves the test at
  // once and would leave them set for the tests after it.
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string folder = dir.str("Plugins/demo");
  // `pwd -P` prints the path with links resolved, while PWD holds the folder as it was passed, so
  // the two differ when the scratch folder is reached through a link.
  std::string real = std::filesystem::canonical(folder).string();
  // The empty third argument arrives as an argument of its own. The read ends with status 1 and an
  // empty line, which means that standard input was at its end and the command cannot wait for a
  // terminal.
  EXPECT_EQ(*r, "0=" + folder + "/bin/tool\n"
                "arg=one\narg=two words\narg=\n"
                "cwd=" + real + "\n"
                "PWD=" + folder + "\n"
                "url=http://127.0.0.1:49261/mcp\n"
                "inst=0123456789abcdef0123456789abcdef\n"
                "cmd=go\n"
                "kept=kept\n"
                "ids=1\n"
                "stdin=1 []");
}

TEST_F(RunnerTest, TheChildGetsNoDescriptorButItsStandardStreams) {
  // Descriptors the launcher holds: one without close-on-exec, a listening
  // socket, and the pipes of another command running at the same time.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::fcntl(listener, F_SETFD, FD_CLOEXEC), 0);
  plugin("other", "go", "sleep 1\n");
  auto other = std::async(std::launch::async, [&] { return run("other"); });
  std::this_thread::sleep_for(100ms);

  // exec: the listing is of the plugin's own descriptors as it received them.
  plugin("demo", "go", "exec '" TOLMAR_FD_REPORT "'\n");
  Result<std::string> r = run();
  ::close(plain);
  ::close(listener);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "0\n1\n2");
  EXPECT_TRUE(other.get().ok());
}

TEST_F(RunnerTest, RefusalsBeforeTheStart) {
  plugin("demo", "go", "exit 0\n");
  // The folder is called "renamed" but its manifest says "demo".
  plugin("renamed", "go", "exit 0\n", "[]", "demo");
  writeFile(dir.path() / "Plugins" / "plain" / "tolmar.plugin.json",
            R"({"api_version":1,"id":"plain","name":"P","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
  // The mode lacks the execute bit; everything else about this plugin is valid, so the permission
  // alone causes the refusal.
  writeFile(dir.path() / "Plugins" / "plain" / "tool", "#!/bin/sh\n", 0644);
  struct scenario {
    std::string id, cmd, message;
  };
  // The rows follow the order of the checks only loosely, but each fails at one point: the first
  // four at the id check, the others at the manifest id, the command lookup, the reading of the
  // folder and the executable.
  for (const scenario& c : std::vector<scenario>{
           {"Demo", "go", "invalid plugin or command id"},
           {"demo", "../go", "invalid plugin or command id"},
           {"", "go", "invalid plugin or command id"},
           {"de..mo", "go", "invalid plugin or command id"},
           {"renamed", "go", "package id mismatch"},
           {"demo", "stop", "unknown command: stop"},
           {"missing", "go", "lstat " + dir.str("Plugins/missing") + ": no such file or directory"},
           {"plain", "go", "missing executable permission or invalid program: tool"},
       }) {
    EXPECT_EQ(messageOf(run(c.id, c.cmd)), c.message) << c.id << " " << c.cmd;
  }

  // The ids are valid, so the call gets past the first check and fails at the registry folder,
  // whose error has to be handed on unchanged.
  catalogStore noRegistry{dir.str("sdk"), dir.str("nowhere")};
  Result<std::string> r = noRegistry.run("demo", "go", instance, mcpURL, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), noRegistry.registryDirectory().error().message());
}

TEST_F(RunnerTest, AProgramThatCannotStartFailsWithTheStartError) {
  // A script whose interpreter does not exist: posix_spawn reports ENOENT.
  std::filesystem::path folder = dir.path() / "Plugins" / "demo";
  plugin("demo", "go", "");
  writeFile(folder / "bin" / "tool", "#!/nonexistent/interpreter\n", 0755);
  const std::string program = (folder / "bin" / "tool").string();
  // Nothing ran, so no error stream follows the start error.
  EXPECT_EQ(messageOf(run()), "start " + program + ": no such file or directory");

  // Saved with Windows line endings, a script names "/bin/sh\r" (or env
  // looks for "sh\r"): say what is missing and why.
  const std::string why = "\\r\" not found: the script has Windows line endings (CR LF)";
  writeFile(folder / "bin" / "tool", "#!/bin/sh\r\necho hi\r\n", 0755);
  EXPECT_EQ(messageOf(run()), "start " + program + ": interpreter \"/bin/sh" + why);
  writeFile(folder / "bin" / "tool", "#! /usr/bin/env sh\r\necho hi\r\n", 0755);
  const std::string viaEnv = messageOf(run());
  EXPECT_TRUE(viaEnv.starts_with("start " + program + ": interpreter \"sh" + why)) << viaEnv;
}

// ---- The launcher's end: runningChildren -------------------------------------------

using platform::runningChildren;
using testkit::goneWithin;
using testkit::processRunning;

// These tests share one way of working: the command writes pids to files, the test waits for them,
// and then a stop flag or the set of running children ends the command from outside while `run`
// works in another thread.
class EndingTest : public RunnerTest {
 protected:
  runningChildren children;
  std::string commandPid = dir.str("command.pid");
  std::string helperPid = dir.str("helper.pid");

  // Some tests leave a helper alive on purpose, and a failed one may leave the command too, so
  // both are killed by the pids they recorded.
  void TearDown() override {
    for (const auto& f : {commandPid, helperPid}) {
      std::string pid = catalogtest::readFile(f);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }
  // A command that starts a helper (its output elsewhere, so only the
  // command holds the pipes) and waits; `prelude` runs first, `after` once
  // the helper has started.
  void sleeper(std::string_view prelude, std::string_view after = {}) {
    // The command writes its own pid last, so once that file is there the helper has started and
    // `after` has taken effect. The final wait keeps the shell alive as long as the helper.
    plugin("demo", "go", std::string(prelude) + "sleep 60 >/dev/null 2>&1 &\necho $! > '" + helperPid +
                             "'\n" + std::string(after) + "echo $$ > '" + commandPid + "'\nwait\n");
  }
  pid_t waitForPid(const std::string& file) {
    for (int i = 0; i < 1000; ++i) {
      std::string text = catalogtest::readFile(file);
      // The newline at the end shows that the number was written completely; without this test a
      // half-written pid could be read. The loop gives up after 1000 rounds of 10 ms, about ten
      // seconds, and -1 then fails the caller's check.
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // The returned future has to be kept: the destructor of a future from std::async waits for the
  // run to finish, so dropping it would block the caller.
  std::future<Result<std::string>> start() {
    return std::async(std::launch::async,
                      [this] { return store.run("demo", "go", instance, mcpURL, limits, &children); });
  }
};

// A cancel (the command's stop flag) and the owner's end stop a command the
// same way: SIGTERM to its whole group, SIGKILL to what is left after the
// set's grace.
TEST_F(EndingTest, AStopEndsTheCommandsWholeGroupPolitelyThenByForce) {
  struct row {
    std::string name, prelude, after;
    bool cancel;
    std::string outcome;
    bool waitsForTheGrace;
  };
  // Ignored signals stay ignored in the helper the command starts. A helper
  // that outlives its leader's SIGTERM is killed before the leader's reap.
  const std::string ignore = "trap '' TERM\n", heed = "trap - TERM\n";
  const row rows[] = {
      {"end, leaves on SIGTERM", "", "", false, "signal: terminated: ", false},
      {"end, ignores SIGTERM", ignore, "", false, "signal: killed: ", true},
      {"end, only the helper ignores SIGTERM", ignore, heed, false, "signal: terminated: ", false},
      {"cancel, leaves on SIGTERM", "", "", true, std::string(commandCancelled), false},
      {"cancel, ignores SIGTERM", ignore, "", true, std::string(commandCancelled), true},
      {"cancel, only the helper ignores SIGTERM", ignore, heed, true, std::string(commandCancelled), false},
  };
  const auto grace = 600ms;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a set of its own, because an ended set stays ended and kills what is started
    // in it later. The set and the flag come before the future, whose destructor waits for the
    // run, so both outlive the thread even when an assertion fails.
    runningChildren set{grace};
    std::atomic<bool> stop{false};
    sleeper(r.prelude, r.after);
    // The files of the row before would satisfy the wait below at once, with pids of processes
    // that are gone.
    std::filesystem::remove(commandPid);
    std::filesystem::remove(helperPid);
    auto result = std::async(std::launch::async,
                             [&] { return store.run("demo", "go", instance, mcpURL, limits, &set, &stop); });
    pid_t command = waitForPid(commandPid);
    pid_t helper = waitForPid(helperPid);
    ASSERT_GT(command, 0);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(::getpgid(helper), command);  // the command leads its own group

    const auto began = std::chrono::steady_clock::now();
    if (r.cancel) {
      stop = true;  // never waits: the run's own thread stops the group
      ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    } else {
      set.endAll();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // A command that ignores SIGTERM must be given the full 600 ms, and one that obeys it must not
    // cost that time. Neither may take 1100 ms or more.
    if (r.waitsForTheGrace) {
      EXPECT_GE(took, grace);
    } else {
      EXPECT_LT(took, grace);
    }
    EXPECT_LT(took, grace + 500ms);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(messageOf(result.get()), r.outcome);
    // The helper is checked as well as the command: ending the leader alone would leave the sleep
    // running for up to a minute.
    EXPECT_TRUE(goneWithin(command, 2s));
    EXPECT_TRUE(goneWithin(helper, 2s));
    // A cancel concerns one run and leaves the set open for others; only `endAll` marks it as
    // ending.
    EXPECT_EQ(set.ending(), !r.cancel);
  }
}

// Once the command has been reaped its group id may be anyone's: a cancel
// then signals nothing, and only stops the wait for the pipes its helper
// still holds.
TEST_F(EndingTest, ACancelAfterTheCommandsEndSignalsNoGroup) {
  limits.grace = 30s;
  plugin("demo", "go", "sleep 60 &\necho $! > '" + helperPid + "'\necho $$ > '" + commandPid + "'\n");
  std::atomic<bool> stop{false};
  auto result = std::async(std::launch::async,
                           [&] { return store.run("demo", "go", instance, mcpURL, limits, &children, &stop); });
  pid_t command = waitForPid(commandPid);
  pid_t helper = waitForPid(helperPid);
  ASSERT_GT(command, 0);
  ASSERT_GT(helper, 0);
  // Reaped: not even a zombie any more.
  ASSERT_TRUE(testkit::reapedWithin(command, 10s));
  ASSERT_EQ(result.wait_for(0s), std::future_status::timeout);  // waiting for the helper's pipes
  stop = true;
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(messageOf(result.get()), std::string(commandCancelled));
  EXPECT_TRUE(processRunning(helper));
}

TEST_F(EndingTest, ACommandStartedAfterTheEndBeganIsKilledAtOnce) {
  // The set is ended while still empty, and the command is started into it afterwards.
  children.endAll();
  // SIGTERM is ignored, also by the sleep after exec, so only SIGKILL can end the command this
  // early. The pid file may stay unwritten if the kill comes first.
  plugin("demo", "go", "trap '' TERM\necho $$ > '" + commandPid + "'\nexec sleep 30\n");
  const auto began = std::chrono::steady_clock::now();
  auto result = start();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(messageOf(result.get()), "signal: killed: ");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(EndingTest, WhileTheOwnerLivesACommandsHelpersOutliveIt) {
  // The helper's output goes elsewhere, so nothing holds the pipes and the run can succeed while
  // the helper lives on.
  plugin("demo", "go", "sleep 60 >/dev/null 2>&1 &\necho $! > '" + helperPid + "'\necho done\n");
  auto result = start();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(messageOf(result.get()), "ok: done");
  pid_t helper = waitForPid(helperPid);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(processRunning(helper));
  // The command has left the set: the end touches nothing of it any more.
  children.endAll();
  // A signal sent by mistake needs a moment to take effect; checking at once could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processRunning(helper));
}

}  // namespace
}  // namespace tolmar
