// The shared harness itself, on plain system programs: the process tests of
// every part rely on it reporting what the child really did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolmar::testkit {
namespace {

// Runs small shell programs and edits small environments whose outcome is known beforehand, so a
// failing launcher test can be told from a failing harness. The temporary folder and the bundle
// copy are checked on the file system itself.
TEST(Harness, RunProgramFeedsStdinAndCapturesBothStreams) {
  scratchFolder home;
  auto r = runProgram("/bin/sh", {"-c", "cat; echo oops >&2; exit 4"}, baseEnvironment(home.path()),
                      "fed text");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "fed text");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Harness, RunProgramKillsAtTheTimeOut) {
  scratchFolder home;
  auto r = runProgram("/bin/sleep", {"30"}, baseEnvironment(home.path()), {}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
}

TEST(Harness, EnvironmentEditing) {
  auto env = with(baseEnvironment("/h", "/bin"), "HOME=/other");
  EXPECT_THAT(env, ::testing::UnorderedElementsAre("PATH=/bin", "HOME=/other"));
  EXPECT_THAT(without(env, "PATH"), ::testing::ElementsAre("HOME=/other"));
}

TEST(Harness, TempFolderIsRemovedEvenWithLockedSubfolders) {
  fs::path kept;
  {
    scratchFolder t;
    kept = t.path();
    writeFile(t / "a/b/c.txt", "x");
    // With read permission alone the entries of this folder cannot be deleted by an ordinary user,
    // so the clean-up has to restore its permissions first.
    fs::permissions(t / "a/b", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Harness, ThrowawayBundleIsACopy) {
  auto b = makeThrowawayBundle();
  EXPECT_TRUE(fs::is_regular_file(b.launcher));
  EXPECT_TRUE(fs::is_regular_file(b.editor / "index.html"));
  // rfind from position 0 can match only at the start, so this says the copy lies outside the
  // built application.
  EXPECT_NE(b.app.string().rfind(TOLMAR_APP_DIR, 0), 0u);
}

}  // namespace
}  // namespace tolmar::testkit
