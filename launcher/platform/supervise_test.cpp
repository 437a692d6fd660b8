// Tests of supervision with /bin/sh children; the stop of a set of running
// children is tested through the command runner (catalog/runner_test.cpp),
// all but the moment a child is being started, which only a test here can
// hold still.
#include "platform/supervise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tolmar::platform {
namespace {

TEST(PackageOutputTest, KeepsTheLimitAndTakesEveryBlockWhole) {
  packageOutput out;
  out.limit = 4;
  EXPECT_EQ(out.write("ab"), 2u);
  EXPECT_EQ(out.write("cd"), 2u);
  EXPECT_FALSE(out.overflow);
  EXPECT_EQ(out.write(""), 0u);
  EXPECT_FALSE(out.overflow);
  EXPECT_EQ(out.write("efgh"), 4u);
  EXPECT_TRUE(out.overflow);
  EXPECT_EQ(out.buf, "abcd");

  packageOutput big;
  EXPECT_EQ(big.write(std::string(131073, 'x')), 131073u);
  EXPECT_EQ(big.buf.size(), 131072u);
  EXPECT_TRUE(big.overflow);
}

// How each way a child can end is learned: by its status, whether its pipes
// close before, with or after its end.
TEST(SuperviseTest, EveryEndIsLearnedWithItsStatusAndOutput) {
  using namespace std::chrono_literals;
  struct row {
    const char* script;
    std::chrono::milliseconds deadline;
    const char* status;
    const char* out;
    const char* err;
    bool deadlineExceeded;
  };
  const row rows[] = {
      {"echo out; echo err >&2; exit 3", 5s, "exit status 3", "out\n", "err\n", false},
      // Both pipes closed long before the end, so only the end is awaited.
      {"echo early; exec >&- 2>&-; sleep 0.3; exit 4", 5s, "exit status 4", "early\n", "", false},
      {"exec >&-; echo still >&2; sleep 0.2; kill -TERM $$", 5s, "signal: terminated", "", "still\n", false},
      {"echo partial; exec sleep 30", 300ms, "signal: killed", "partial\n", "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    spawnOptions options;
    options.program = "/bin/sh";
    options.argv = {"/bin/sh", "-c", r.script};
    packageOutput out, err;
    const auto began = std::chrono::steady_clock::now();
    childOutcome outcome = runSupervised(options, began + r.deadline, 2s, out, err);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message();
    EXPECT_EQ(outcome.status->describe(), r.status);
    EXPECT_EQ(out.buf, r.out);
    EXPECT_EQ(err.buf, r.err);
    EXPECT_EQ(outcome.deadlineExceeded, r.deadlineExceeded);
    EXPECT_FALSE(outcome.outputIncomplete);
    EXPECT_FALSE(outcome.stopped);
    // An end that the loop learned only when it woke for the deadline.
    if (!r.deadlineExceeded) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, r.deadline);
    }
  }
}

// A child enters its set before it is started, so an end that begins while
// it is being started reaches it as it reaches every running child: SIGTERM
// first. One that enters after the end began is killed at once.
TEST(RunningChildrenTest, AChildBeingStartedGetsTheStepsOfAnEndThatBeganMeanwhile) {
  using namespace std::chrono_literals;
  struct row {
    const char* name;
    bool entersBeforeTheEnd;
    const char* status;
  };
  const row rows[] = {
      {"entered before the end", true, "signal: terminated"},
      {"entered after the end began", false, "signal: killed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A grace far beyond the test: only a skipped first step makes a SIGKILL.
    runningChildren set{60s};
    childProcess child;
    std::optional<runningChildren::entry> entry;
    if (r.entersBeforeTheEnd) entry.emplace(set);
    std::thread ender([&] { set.endAll(); });
    // The entry leaves before the child goes (so it is never signalled once
    // reaped), and the end, waiting for that entry, returns.
    struct cleanup {
      std::optional<runningChildren::entry>& entry;
      std::thread& ender;
      ~cleanup() {
        entry.reset();
        ender.join();
      }
    } done{entry, ender};
    while (!set.ending()) std::this_thread::yield();
    if (!entry) entry.emplace(set);

    spawnOptions options;
    options.program = "/bin/sleep";
    options.argv = {"/bin/sleep", "60"};
    options.ownProcessGroup = true;
    Result<childProcess> started = spawnProcess(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    child = std::move(*started);
    entry->started(child);

    std::optional<exitStatus> status;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(status = entry->tryWait()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), r.status);
  }
}

}  // namespace
}  // namespace tolmar::platform
