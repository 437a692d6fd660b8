/*
 * Exercises the platform layer and the child-process code against the real system: real files,
 * environment variables, signals and children rather than mocks. Tests that touch the file system
 * work in a scratch folder, and changes to the environment go through a guard object that undoes
 * them at the end of its scope. Most child-process tests follow one order: spawn, drain the
 * captured pipes until the child closes them, then wait for the exit status. Renaming and
 * exchanging are run through both the system's one-step call and the portable fallback, with the
 * same expectations for each.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/subprocess.h"
#include "platform/write_all.h"
#include "tests/support/process_probe.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testkit::readFile;
using testkit::writeFile;
using testkit::scratchFolder;

// Sets an environment variable for one test and restores it afterwards.
class envOverride {
 public:
  // A null `value` removes the variable, while "" sets it to nothing; several tests depend on that
  // difference. The pointer `name` is kept, not copied, so it must outlive the object; the callers
  // pass literals.
  envOverride(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~envOverride() {
    // A variable that was unset before is unset again rather than left empty. Overrides in nested
    // scopes undo themselves in reverse order, so the outermost value comes back last.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything from a non-blocking pipe until its writer closes it.
std::string drain(uniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The 10 seconds limit each wait for data, not the whole read. When they run out, the text
    // gathered so far is returned, so a stuck child shows as a failed comparison instead of a hung
    // test run.
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) { out.append(buf, static_cast<std::size_t>(n)); continue; }
    // EAGAIN and EINTR mean "ask again", so the loop returns to poll. A result of 0 is the
    // writer's end and, like other errors, falls through to the break.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  return out;
}

struct ran {
  exitStatus status;
  std::string out, err;
};

// Runs `script` in /bin/sh and collects both streams and the status. `base` supplies the remaining
// options, such as folder and environment; its program, arguments and capture setting are
// overwritten here.
ran runShell(const std::string& script, spawnOptions base = {}) {
  base.program = "/bin/sh";
  base.argv = {"sh", "-c", script};
  base.captureOutput = true;
  auto child = spawnProcess(base);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  if (!child.ok()) return {};
  ran r;
  // Standard output is read to its end before standard error, so a script must not write more to
  // standard error than a pipe holds while its output is still open.
  r.out = drain(child->stdoutPipe());
  r.err = drain(child->stderrPipe());
  auto st = child->wait();
  EXPECT_TRUE(st.ok());
  if (st.ok()) r.status = *st;
  return r;
}

TEST(RandomHex, GivesLowercaseDigitsOfTheRequestedLengthAndDiffers) {
  auto a = randomHex(32);
  auto b = randomHex(32);
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes give 64 digits, two for each byte; 16 bytes below give 32.
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(randomHex(16)->size(), 32u);
  // Two equal draws of 256 random bits are too unlikely to matter, so equality here would mean the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(ProcessStartTime, NamesAProcessOnlyWhileItLivesAndTellsApartLaterOnes) {
  const std::optional<std::uint64_t> own = processStartTime(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(processStartTime(::getpid()), own) << "the same process, read again";

  // A child started at least 30 ms after this process: the units can be as
  // coarse as a hundredth of a second.
  ::usleep(30'000);
  // Two pipes set the order between parent and child: `up` tells the parent that the child has
  // finished its own checks, and `hold` keeps the child alive until the parent has read its start
  // time.
  int up[2], hold[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
#ifdef __linux__
    // A name with blanks and parentheses in it, as any program may give
    // itself, must not move the fields read after it.
    const std::optional<std::uint64_t> before = processStartTime(::getpid());
    ::prctl(PR_SET_NAME, ") 1 2 (3 4", 0, 0, 0);
    // The child cannot use the test macros for its parent, so it reports through its exit status:
    // 0 when the start time read the same before and after the renaming, 1 otherwise.
    status = before && processStartTime(::getpid()) == before ? 0 : 1;
#endif
    ::close(hold[1]);
    (void)!::write(up[1], "x", 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent closes its end
    ::_exit(status);
  }
  ::close(up[1]);
  ::close(hold[0]);
  char c;
  // A count of 1 means the child got as far as its write. Had it died earlier, the read would
  // return 0, because the parent has already closed its own copy of the writing end.
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ::close(up[0]);
  // This must come before `hold` is closed: until then the child is blocked in its read and
  // certainly alive.
  const std::optional<std::uint64_t> other = processStartTime(child);
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own reads, renamed";
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other, own);
  // The check holds only after waitpid. An ended child that has not been reaped still keeps its id
  // and its entry in the process table.
  EXPECT_FALSE(processStartTime(child).has_value()) << "ended and reaped";

  // Zero and negative ids name no single process, and 1 << 40 does not fit an int: its low 32 bits
  // are all zero, so a careless cast would ask about process 0.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(processStartTime(pid).has_value()) << pid;
  }
}

TEST(HexEncode, HighHalfFirst) {
  // 0x00 and 0x0f show that leading zeros are kept, and 0xa5 shows the order of the halves: "a5",
  // not "5a".
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(detail::hexEncode(bytes, 4), "000fa5ff");
}

TEST(FindOnPath, TakesTheFirstExecutableRegularFileInPathOrder) {
  scratchFolder dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  fs::create_directories(dir.path() / "a" / "tool");  // a folder is no tool
  writeFile(dir.path() / "b" / "tool", "#!/bin/sh\n", 0600);
  writeFile(dir.path() / "c" / "tool", "#!/bin/sh\n", 0700);
  // Each entry before the last one fails for a reason of its own: "relative" has no leading slash,
  // "a" holds a folder called tool, the "::" leaves an empty entry, and the file in "b" has no
  // execute permission. The answer must therefore come from "c".
  std::string path = "relative:" + (dir.path() / "a").string() + "::" + (dir.path() / "b").string() +
                     ":" + (dir.path() / "c").string();
  envOverride env("PATH", path.c_str());
  EXPECT_EQ(findOnPath("tool"), (dir.path() / "c" / "tool").string());
  EXPECT_EQ(findOnPath("missing-tool"), std::nullopt);
  // A name with a slash is refused outright rather than joined to the entries of PATH.
  EXPECT_EQ(findOnPath("c/tool"), std::nullopt);
  EXPECT_EQ(findOnPath(""), std::nullopt);
}

TEST(FindOnPath, IgnoresRelativePathEntries) {
  scratchFolder dir;
  writeFile(dir.path() / "tool", "#!/bin/sh\n", 0700);
  auto old = fs::current_path();
  // The working folder now holds a runnable "tool", so a lookup that honoured "." would find it.
  // The folder belongs to the whole process, so it is put back before the result is checked.
  fs::current_path(dir.path());
  envOverride env("PATH", ".");
  auto found = findOnPath("tool");
  fs::current_path(old);
  EXPECT_EQ(found, std::nullopt);
}

#if defined(__linux__)
TEST(ConfigDirectory, FollowsTheLinuxRules) {
  struct row {
    const char* xdg;
    const char* home;
    std::string want;  // "!" + message for an error
  };
  // The rows tell unset (nullptr) from empty (""), and both count as no value. A relative
  // XDG_CONFIG_HOME is passed over in favour of HOME, and a rooted one is enough even with no HOME
  // at all.
  const row rows[] = {
      {"/xdg/conf", "/home/me", "/xdg/conf"},
      {"relative/conf", "/home/me", "/home/me/.config"},
      {"", "/home/me", "/home/me/.config"},
      {nullptr, "/home/me", "/home/me/.config"},
      {nullptr, "", "!$HOME is not defined"},
      {nullptr, nullptr, "!$HOME is not defined"},
      {"/xdg/conf", nullptr, "/xdg/conf"},
  };
  for (const auto& r : rows) {
    // Both guards live for one turn of the loop, so each row starts from the original environment.
    envOverride xdg("XDG_CONFIG_HOME", r.xdg);
    envOverride home("HOME", r.home);
    auto got = configDirectory();
    // The "!" cannot be mistaken for a result, since the paths expected here begin with "/".
    if (r.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << r.want;
      EXPECT_EQ(got.error().message(), r.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << r.want;
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(Tools, ChooserAndAlertUseZenityFromPathOrNothing) {
  scratchFolder dir;
  // The fake is looked up but not run: findOnPath asks just for a regular file with execute
  // permission, so its content does not matter.
  writeFile(dir.path() / "zenity", "#!/bin/sh\n", 0700);
  {
    envOverride env("PATH", "/nonexistent");
    EXPECT_EQ(chooserCommand(true), std::nullopt);
    EXPECT_EQ(alertCommand("x"), std::nullopt);
    EXPECT_FALSE(fallbackOpener("file:///x").ok());
  }
  // PATH is the scratch folder alone, so a zenity installed on the machine cannot be picked up
  // instead of the fake.
  envOverride env("PATH", dir.path().c_str());
  auto folder = chooserCommand(true);
  auto file = chooserCommand(false);
  ASSERT_TRUE(folder && file);
  EXPECT_EQ(folder->program, (dir.path() / "zenity").string());
  EXPECT_THAT(folder->args, ::testing::ElementsAre("--file-selection", "--directory",
                                                   "--title=Выберите пустую папку для Rust-проекта TOLMAR"));
  EXPECT_THAT(file->args, ::testing::ElementsAre("--file-selection", "--title=Выберите tolmar.plugin.json",
                                                 "--file-filter=tolmar.plugin.json | tolmar.plugin.json"));
  // The message looks like markup on purpose. It must arrive unchanged in the last argument, with
  // --no-markup telling zenity to show the tags as text.
  auto alert = alertCommand("<b>boom</b>");
  ASSERT_TRUE(alert);
  EXPECT_THAT(alert->args, ::testing::Contains("--no-markup"));
  EXPECT_EQ(alert->args.back(), "--text=<b>boom</b>");
}

// A variable set to nothing is no display either.
TEST(Tools, AWindowSystemIsPresentWhenEitherDisplayIsNamed) {
  struct scenario {
    const char* x11;
    const char* wayland;
    bool present;
  };
  // The last row guards against stopping at DISPLAY: an empty value there must not hide a
  // WAYLAND_DISPLAY that is set.
  for (const scenario& c : std::vector<scenario>{
           {nullptr, nullptr, false},
           {"", "", false},
           {":0", nullptr, true},
           {nullptr, "wayland-0", true},
           {"", "wayland-0", true},
       }) {
    envOverride x11("DISPLAY", c.x11);
    envOverride wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(windowSystemPresent(), c.present) << (c.x11 ? c.x11 : "unset") << " " << (c.wayland ? c.wayland : "unset");
  }
}

TEST(Tools, BrowsersAreTriedInTheFixedOrderOfThoseOnPath) {
  scratchFolder dir;
  // Chromium is created first yet expected last, so the order has to come from the fixed list and
  // not from the folder. The two browsers without a file are left out of the result.
  writeFile(dir.path() / "chromium", "#!/bin/sh\n", 0700);
  writeFile(dir.path() / "brave-browser", "#!/bin/sh\n", 0700);
  envOverride env("PATH", dir.path().c_str());
  EXPECT_THAT(browserCandidates(), ::testing::ElementsAre((dir.path() / "brave-browser").string(),
                                                          (dir.path() / "chromium").string()));
}
#endif

TEST(ExecutablePath, IsAbsoluteAndNamesThisProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->front(), '/');
  EXPECT_TRUE(fs::is_regular_file(*p));
  // The expected name is that of the test binary itself, so renaming the build target means
  // changing this line too.
  EXPECT_EQ(fs::path(*p).filename(), "launcher_platform_tests");
}

TEST(ExecutablePath, RelativeReportsAreJoinedToTheStartDirectory) {
  ASSERT_TRUE(detail::startDirectory().ok());
  const std::string wd = *detail::startDirectory();
  // The leading "./" is dropped before joining, so this and the plain "bin/x" below give the same
  // path. A rooted report passes through unchanged, and an empty one is an error.
  EXPECT_EQ(*detail::absoluteFromStart("./bin/x"), (fs::path(wd) / "bin/x").string());
  EXPECT_EQ(*detail::absoluteFromStart("bin/x"), (fs::path(wd) / "bin/x").string());
  EXPECT_EQ(*detail::absoluteFromStart("/abs/x"), "/abs/x");
  EXPECT_EQ(detail::absoluteFromStart("").error().message(), "cannot find executable path");
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  using mover = int (*)(const std::string&, const std::string&);
  // The system's call, the form for systems without one, and the system's
  // call on a file system that cannot refuse a taken name in one step.
  const std::pair<const char*, mover> ways[] = {
      {"system", &renameNoReplace},
      {"by parts", &detail::renameNoReplaceByParts},
      {"unsupported here",
       [](const std::string& from, const std::string& to) {
         // The inner lambda stands in for a system call that answers ENOTSUP every time, so each
         // move made this way has to go through the fallback by parts.
         return detail::renameNoReplaceVia([](const std::string&, const std::string&) { return ENOTSUP; }, from, to);
       }},
  };
  for (const auto& [way, move] : ways) {
    SCOPED_TRACE(way);
    // Each way gets a fresh folder, because the successful moves at the end use up the names that
    // the refusals need.
    scratchFolder dir;
    auto at = [&](const char* name) { return (dir.path() / name).string(); };
    fs::create_directories(dir.path() / "folder" / "inside");
    fs::create_directories(dir.path() / "empty");
    writeFile(dir.path() / "file", "one", 0600);
    writeFile(dir.path() / "taken", "two", 0600);
    fs::create_symlink("file", dir.path() / "link");

    struct row {
      const char* from;
      const char* to;
      int want;
    };
    // The refusals cover a folder onto a folder, a folder onto a file, a file onto a file and a
    // file onto a folder. The last row asks for a missing source onto a free name, so ENOENT
    // rather than EEXIST must come back.
    const row refused[] = {
        {"folder", "empty", EEXIST},  // a plain rename would replace the empty folder
        {"folder", "taken", EEXIST},
        {"file", "taken", EEXIST},
        {"file", "folder", EEXIST},
        {"missing", "new", ENOENT},
    };
    for (const row& r : refused) EXPECT_EQ(move(at(r.from), at(r.to)), r.want) << r.from << " -> " << r.to;
    // A correct error value is not enough: after the refusals, both the sources and the taken
    // targets must still hold what they held.
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
    EXPECT_EQ(readFile(dir.path() / "taken"), "two");
    EXPECT_EQ(readFile(dir.path() / "file"), "one");

    // From here on the targets are free names. The folder must arrive with its content, and the
    // old name must be gone.
    EXPECT_EQ(move(at("folder"), at("folder2")), 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder2" / "inside"));
    EXPECT_FALSE(fs::exists(dir.path() / "folder"));
    EXPECT_EQ(move(at("link"), at("link2")), 0);  // the link itself, not its target
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link2"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "link2"), "file");
    EXPECT_EQ(move(at("file"), at("file2")), 0);
    EXPECT_EQ(readFile(dir.path() / "file2"), "one");
    EXPECT_FALSE(fs::exists(dir.path() / "file"));
  }
}

// The system's answer decides: a refusal is the answer, only "cannot do
// that here" moves by parts.
TEST(RenameNoReplace, OnlyAnUnsupportedOneStepRenameFallsBack) {
  using attempt = int (*)(const std::string&, const std::string&);
  // Each pair is a faked answer of the one-step call and the result expected overall. EACCES must
  // come back as it is, though a move by parts would succeed here; the three "not supported"
  // answers must end in a finished move, hence 0.
  const std::pair<attempt, int> answers[] = {
      {[](const std::string&, const std::string&) { return EACCES; }, EACCES},
      {[](const std::string&, const std::string&) { return ENOTSUP; }, 0},
      {[](const std::string&, const std::string&) { return EINVAL; }, 0},
      {[](const std::string&, const std::string&) { return ENOSYS; }, 0},
  };
  for (const auto& [call, want] : answers) {
    scratchFolder dir;
    writeFile(dir.path() / "file", "one", 0600);
    const std::string from = (dir.path() / "file").string(), to = (dir.path() / "new").string();
    EXPECT_EQ(detail::renameNoReplaceVia(call, from, to), want) << call(from, to);
    // The file has to be under exactly one of the two names: the new one after a fallback, the old
    // one after a refusal.
    EXPECT_EQ(fs::exists(to), want == 0);
    EXPECT_EQ(fs::exists(from), want != 0);
  }
}

// Both ways to exchange two folders: the system's one step, and the three
// renames of systems without it.
TEST(ExchangePaths, SwapsTwoFoldersAndChangesNothingWhenOneIsMissing) {
  scratchFolder dir;
  // The file inside each folder marks its origin, so a swap can be recognised by which marker lies
  // under which name.
  auto folderWith = [&](const std::string& name, const std::string& file) {
    fs::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / file) << name;
  };
  using exchange = std::function<Result<void>(const std::string&, const std::string&)>;
  // The first way may itself end in the three renames where the file system has no exchange; the
  // second uses them on any system.
  const std::pair<const char*, exchange> ways[] = {
      {"one step", [](const std::string& a, const std::string& b) { return exchangePaths(a, b); }},
      {"renames", [](const std::string& a, const std::string& b) { return detail::exchangeByRenames(a, b, a + ".aside"); }},
  };
  for (const auto& [name, swap] : ways) {
    SCOPED_TRACE(name);
    // Both ways share one scratch folder, so what the previous way left behind is removed before
    // the folders are built again.
    fs::remove_all(dir.path() / "a");
    fs::remove_all(dir.path() / "b");
    folderWith("a", "new");
    folderWith("b", "old");
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
    ASSERT_TRUE(swap(a, b));
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "new"));
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "old"));
    // The spare name must be free again after a swap, or the next exchange of the same folder
    // would find it taken.
    EXPECT_FALSE(fs::exists(dir.path() / "a.aside"));

    const std::string missing = (dir.path() / "missing").string();
    // With the second path missing, the very first of the three renames fails, so there is nothing
    // to undo.
    auto r = swap(a, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), ENOENT);
    // This is the harder case for the three renames: `b` has already moved to the spare name when
    // the rename of the missing path fails, so it has to be moved back. The checks below on `b`
    // and its marker prove that it was.
    r = swap(missing, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), ENOENT);
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "new"));
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "old"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  }
}

TEST(ExitStatus, DescribesExitCodesAndSignals) {
  // The first value tells whether the child exited by itself. If so, the second is its exit code;
  // otherwise the third is the signal that ended it.
  EXPECT_EQ((exitStatus{true, 3, 0}).describe(), "exit status 3");
  EXPECT_EQ((exitStatus{true, 0, 0}).describe(), "exit status 0");
  EXPECT_EQ((exitStatus{false, 0, SIGKILL}).describe(), "signal: killed");
  EXPECT_EQ((exitStatus{false, 0, SIGTERM}).describe(), "signal: terminated");
  EXPECT_TRUE((exitStatus{true, 0, 0}).success());
  EXPECT_FALSE((exitStatus{false, 0, SIGKILL}).success());
}

TEST(Spawn, CapturesBothStreamsAndTheExitStatus) {
  auto r = runShell("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status.describe(), "exit status 3");
}

TEST(Spawn, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own process id, so the shell kills itself and no exit code exists to report.
  auto r = runShell("kill -9 $$");
  EXPECT_EQ(r.status.describe(), "signal: killed");
}

TEST(Spawn, ChildSeesOnlyTheThreeStandardStreams) {
  // A descriptor deliberately left inheritable must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // dup2 leaves the copy inheritable even if the original were not, and 47 lies well above the
  // standard streams, so closing just the next few descriptors would not be enough.
  int high = ::dup2(leaky, 47);
  // The positional values are program, arguments, environment (none: inherit), working folder
  // (empty: unchanged) and capture of the output.
  auto child = spawnProcess({TOLMAR_FD_REPORT, {"fd_report"}, std::nullopt, "", true});
  ::close(leaky);
  ::close(high);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The child lists its table itself, once it runs its own code: read from
  // outside, the table may still hold what the dynamic loader has open.
  std::string listed = drain(child->stdoutPipe());
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(listed, "0\n1\n2\n");
}

// Whatever this process did to its signals, a child starts with every one
// unblocked and at its default.
TEST(Spawn, ChildStartsWithDefaultSignals) {
  // Three kinds of altered state are set up: a handler for SIGUSR1, SIGHUP ignored, and two
  // blocked signals. exec resets handlers by itself but carries ignored and blocked signals over,
  // so those need work from the spawning code.
  struct sigaction handled {}, ignored {}, oldUsr1 {}, oldHup {};
  handled.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &oldUsr1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignored, &oldHup), 0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);

  auto child = spawnProcess({TOLMAR_FD_REPORT, {"fd_report", "signals"}, std::nullopt, "", true});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  // The old mask and handlers are restored before this check, because a failing ASSERT leaves the
  // test at once and would let the changes leak into later tests.
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string listed = drain(child->stdoutPipe());
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(listed, "");
}

// A process started with its standard input and output closed makes its
// first descriptors there; a start that fails must still be an error, and
// nothing of the launcher's may reach the child's output.
TEST(Spawn, StartFailuresAreErrorsWithTheStandardStreamsClosed) {
  scratchFolder dir;
  // The file has execute permission but no format the system knows, so the failure comes from exec
  // itself and not from the permission check.
  writeFile(dir.path() / "garbage", "not a program\n", 0700);
  const std::string garbage = dir.str("garbage");
  // The statement runs in a process of its own, so closing descriptors 0 and 1 does not touch the
  // test runner. Its exit code is the verdict: 0 for the expected error, 1 when the child started,
  // 2 for another message.
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        auto child = spawnProcess({garbage, {"garbage"}, std::nullopt, "", true});
        if (child.ok()) {
          const std::string out = drain(child->stdoutPipe());
          (void)child->wait();
          std::fprintf(stderr, "started, with %zu bytes of output\n", out.size());
          std::_Exit(1);
        }
        std::fprintf(stderr, "%s\n", child.error().message().c_str());
        std::_Exit(child.error().message() == "start " + garbage + ": exec format error" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Spawn, StandardInputIsTheNullDevice) {
  // `cat` reaches the end of the null device at once. With an inherited terminal it would wait for
  // someone to type.
  auto r = runShell("cat; echo done");
  EXPECT_EQ(r.out, "done\n");
}

TEST(Spawn, UsesTheGivenWorkingDirectoryAndEnvironment) {
  scratchFolder dir;
  spawnOptions o;
  o.workingDirectory = dir.path().string();
  // The given list replaces the environment instead of adding to it. PATH has to be in it for the
  // shell to find env and sort; PWD in the expected text is added by the shell itself.
  o.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto r = runShell("pwd; env | sort", o);
  // The canonical path is needed because the scratch folder may be reached through a symbolic
  // link, while the shell, given no PWD, prints the resolved path.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" +
                       fs::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, InheritsTheLauncherEnvironmentByDefault) {
  // The variable is set after the process started, so this also shows that the environment is
  // taken at the moment of the spawn.
  envOverride env("TOLMAR_PLATFORM_PROBE", "inherited");
  auto r = runShell("printf %s \"$TOLMAR_PLATFORM_PROBE\"");
  EXPECT_EQ(r.out, "inherited");
  EXPECT_THAT(currentEnvironment(), ::testing::Contains("TOLMAR_PLATFORM_PROBE=inherited"));
}

TEST(Spawn, PipesAreNonBlockingAndCloseOnExec) {
  spawnOptions o{"/bin/true", {"true"}, std::nullopt, "", true};
  auto child = spawnProcess(o);
  ASSERT_TRUE(child.ok());
  for (uniqueFd* fd : {&child->stdoutPipe(), &child->stderrPipe()}) {
    ASSERT_TRUE(fd->valid());
    // Non-blocking is a status flag of the open pipe and close-on-exec a flag of the descriptor,
    // so they are read with two different fcntl commands.
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, WithoutCaptureTheOutputGoesToTheNullDevice) {
  spawnOptions o{"/bin/echo", {"echo", "hi"}, std::nullopt, "", false};
  auto child = spawnProcess(o);
  ASSERT_TRUE(child.ok());
  // No pipe exists without capture, yet the child must still have somewhere to write: echo would
  // report a failure if its standard output were closed.
  EXPECT_FALSE(child->stdoutPipe().valid());
  EXPECT_TRUE(child->wait()->success());
}

// What the launcher writes into the input pipe is the child's standard
// input, and closing it ends that input; standard error goes to the error
// file while standard output stays captured, with or without the input pipe.
TEST(Spawn, InputPipeAndErrorFile) {
  scratchFolder dir;
  struct row {
    bool inputPipe;
    std::string written, out;
  };
  // The second row opens the pipe and closes it unused, which must look to the child just like the
  // null device in the third.
  const row rows[] = {
      {true, "one\ntwo", "one\ntwo"},
      {true, "", ""},
      {false, "", ""},  // the null device
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.written);
    spawnOptions o;
    o.program = "/bin/sh";
    o.argv = {"sh", "-c", "cat; echo to-error >&2"};
    o.captureOutput = true;
    o.inputPipe = r.inputPipe;
    // All rows share one error file, and each expects a single line in it, so a spawn that
    // appended to the file would fail from the second row on.
    o.errorFile = dir.str("err.txt");
    auto child = spawnProcess(o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_FALSE(child->stderrPipe().valid());
    ASSERT_EQ(child->stdinPipe().valid(), r.inputPipe);
    if (r.inputPipe) {
      // The text is far smaller than a pipe's capacity, so it can be written whole before any
      // output is read. Without the reset that follows, `cat` would see no end of input and drain
      // would run into its time limit.
      ASSERT_TRUE(writeAll(child->stdinPipe().get(), r.written, "input").ok());
      child->stdinPipe().reset();
    }
    EXPECT_EQ(drain(child->stdoutPipe()), r.out);
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(readFile(dir.path() / "err.txt"), "to-error\n");
  }
}

#if defined(__linux__)
// Only the launcher's end of the input pipe is non-blocking: a child that
// reads before anything was written waits instead of failing.
TEST(Spawn, TheChildsInputBlocks) {
  auto child = spawnProcess({"/bin/sh", {"sh", "-c", "grep '^flags' /proc/self/fdinfo/0"}, std::nullopt, "", true,
                             /*inputPipe=*/true});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // grep reads the fdinfo file and not its standard input, so the output ends although the input
  // pipe is still open.
  std::string line = drain(child->stdoutPipe());
  child->stdinPipe().reset();
  ASSERT_TRUE(child->wait()->success());
  ASSERT_TRUE(line.starts_with("flags:")) << line;
  // The kernel prints these flags in octal, hence base 8; the 6 skips the characters of "flags:",
  // and strtol skips the blanks after them.
  const long flags = std::strtol(line.c_str() + 6, nullptr, 8);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << line;
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << line;
}
#endif

TEST(Spawn, StartFailuresAreErrors) {
  scratchFolder dir;
  // Mode 0400 has no execute bit for anyone, so the start is refused even when the tests run as
  // root.
  writeFile(dir.path() / "plain", "data", 0400);
  auto missing = spawnProcess({"/nonexistent/tool", {"tool"}, std::nullopt, "", true});
  ASSERT_FALSE(missing.ok());
  // A failed exec must come back as an error of spawnProcess itself, not as a child that started
  // and then exited with some code.
  EXPECT_EQ(missing.error().message(), "start /nonexistent/tool: no such file or directory");
  EXPECT_TRUE(missing.error().notFound());

  auto notExec = spawnProcess({(dir.path() / "plain").string(), {"plain"}, std::nullopt, "", false});
  ASSERT_FALSE(notExec.ok());
  EXPECT_THAT(notExec.error().message(), HasSubstr("permission denied"));

  // The program is valid here, so the error can only concern the folder, and its message names
  // chdir and the folder instead of the program.
  auto badDir = spawnProcess({"/bin/true", {"true"}, std::nullopt, "/nonexistent/dir", false});
  ASSERT_FALSE(badDir.ok());
  EXPECT_EQ(badDir.error().message(), "chdir /nonexistent/dir: no such file or directory");
}

// Ending a command in a group of its own normally, or letting it go, leaves
// what it started running: only the launcher's death ends the group.
TEST(Spawn, TheGroupGuardLeavesTheGroupAloneWhenTheChildIsDone) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "reaped");
    // The helper's output goes to /dev/null because an inherited pipe would stay open for its 30
    // seconds and keep drain waiting. `$!` prints its process id for the check below.
    spawnOptions o{"/bin/sh", {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, std::nullopt, "", true};
    o.ownProcessGroup = true;
    pid_t helper = 0;
    {
      auto child = spawnProcess(o);
      ASSERT_TRUE(child.ok()) << child.error().message();
      helper = std::atoi(drain(child->stdoutPipe()).c_str());
      if (released) {
        // The id is saved before the release, since the test then has to reap the shell itself.
        const pid_t pid = child->pid();
        child->release();
        ::waitpid(pid, nullptr, 0);
      } else {
        ASSERT_TRUE(child->wait()->success());
      }
    }
    // atoi gives 0 for text without digits, and kill with process id 0 would signal the test's own
    // group, so the id is checked before use.
    ASSERT_GT(helper, 0);
    // A guard that wrongly ended the group would act a little after the child is gone; half a
    // second gives it time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(testkit::processRunning(helper)) << "the helper was killed";
    ::kill(helper, SIGKILL);
  }
}

TEST(Spawn, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = spawnProcess({"/bin/sleep", {"sleep", "100"}, std::nullopt, "", false});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // The child sleeps for 100 seconds, so "no status yet" is the one correct answer, and leaving
    // the scope meets a child that is still running.
    EXPECT_FALSE(child->tryWait().has_value());
  }
  // Reaped: the pid no longer names a process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // errno is read right after the failing kill. Signal 0 checks only that the process exists, and
  // a zombie would still pass that check.
  EXPECT_EQ(errno, ESRCH);
}

TEST(Spawn, TryWaitSeesTheEndOnce) {
  auto child = spawnProcess({"/bin/sh", {"sh", "-c", "exit 5"}, std::nullopt, "", false});
  ASSERT_TRUE(child.ok());
  std::optional<exitStatus> st;
  // Polls up to 500 times with 10 ms between tries, so about 5 seconds at most.
  for (int i = 0; i < 500 && !st; ++i) {
    st = child->tryWait();
    if (!st) ::usleep(10'000);
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 5);
  // The status can be collected once. After that tryWait has nothing more to give, and wait
  // answers with an error instead of blocking.
  EXPECT_FALSE(child->tryWait().has_value());
  EXPECT_FALSE(child->wait().ok());
}

}  // namespace
}  // namespace tolmar::platform
