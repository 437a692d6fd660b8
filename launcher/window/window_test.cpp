/*
 * Checks the idle watchdog, the redirect page, the opening of the desktop window and the handling
 * of the browser process with real files, threads and child processes. The watchdog's decision
 * runs on hand-made tick times, so ten hours pass at once; the ticker and the thread are tested on
 * the real clock. Browsers and the opener are shell scripts that write what they were given into
 * an output folder, which the tests then read. A browser is started without waiting for it, so its
 * record has to be polled for before it is compared.
 */
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_probe.h"
#include "tests/support/scratch_folder.h"
#include "window/desktop_window.h"
#include "window/idle_watchdog.h"
#include "window/redirect_page.h"

namespace tolmar::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::scratchFolder;
using testkit::readFile;

void script(const fs::path& p, const std::string& body) { testkit::writeFile(p, "#!/bin/sh\n" + body, 0700); }

// --- idle watchdog ----------------------------------------------------------

class fakeTicks : public tickSource {
 public:
  explicit fakeTicks(std::deque<wallTime> ticks) : ticks_(std::move(ticks)) {}
  std::optional<wallTime> next() override {
    ++taken;
    if (ticks_.empty()) return std::nullopt;
    auto t = ticks_.front();
    ticks_.pop_front();
    return t;
  }
  int taken = 0;

 private:
  std::deque<wallTime> ticks_;
};

// Takes a double so that a test can place a tick inside a second, as in 899.5; the cast cuts what
// is finer than the clock's own unit.
wallTime at(double seconds) {
  return wallTime(std::chrono::duration_cast<wallTime::duration>(std::chrono::duration<double>(seconds)));
}

TEST(IdleWatchdog, TheLimitIsMeasuredFromTheStartOfTheStampsSecond) {
  const std::int64_t stamp = 1'000'000;
  EXPECT_FALSE(idleTooLong(at(stamp + 899.5), stamp));
  EXPECT_FALSE(idleTooLong(at(stamp + 899.999), stamp));
  EXPECT_TRUE(idleTooLong(at(stamp + 900), stamp));
  EXPECT_TRUE(idleTooLong(at(stamp + 960), stamp));
  // A clock set back: negative idle time never closes.
  EXPECT_FALSE(idleTooLong(at(stamp - 5000), stamp));
  // Adding 900 to this stamp, or converting it to a finer clock unit, would overflow 64 bits, so
  // the idle time has to be worked out some other way.
  EXPECT_FALSE(idleTooLong(at(stamp), std::numeric_limits<std::int64_t>::max()));
}

TEST(IdleWatchdog, ClosesAtTheFirstTickPastTheLimitAndOnlyOnce) {
  std::atomic<std::int64_t> stamp{1'000'000};
  // These ticks fall 60, 899.5, 900 and 960 seconds after the stamp. The third one closes, so the
  // fourth must stay untaken and taken ends at 3.
  fakeTicks ticks({at(1'000'060), at(1'000'899.5), at(1'000'900), at(1'000'960)});
  int closed = 0;
  EXPECT_TRUE(watchIdle(ticks, stamp, [&] { ++closed; }));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ticks.taken, 3);
}

TEST(IdleWatchdog, ActivityBetweenTicksKeepsTheServerUp) {
  std::atomic<std::int64_t> stamp{0};
  // Pings every 14 minutes for ten hours, ticks every minute.
  std::deque<wallTime> times;
  for (int minute = 1; minute <= 600; ++minute) times.push_back(at(minute * 60.0));
  class pinging : public tickSource {
   public:
    pinging(std::deque<wallTime> t, std::atomic<std::int64_t>& s) : inner_(std::move(t)), stamp_(s) {}
    // Stores the stamp before handing the tick over, so both happen on one thread in a fixed
    // order. A ping falls on each multiple of 840 seconds: after the one at 840 the tick at 1620
    // sees 780 idle seconds, and the tick at 1680 already sees the new stamp. The idle time
    // therefore peaks at 780, below the limit of 900.
    std::optional<wallTime> next() override {
      auto t = inner_.next();
      if (t) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
        if (secs % (14 * 60) == 0) stamp_.store(secs);
      }
      return t;
    }
    fakeTicks inner_;
    std::atomic<std::int64_t>& stamp_;
  } ticks(times, stamp);
  int closed = 0;
  EXPECT_FALSE(watchIdle(ticks, stamp, [&] { ++closed; }));
  EXPECT_EQ(closed, 0);
}

TEST(IdleWatchdog, StopSignalEndsTheTickerAtOnce) {
  stopSignal stop;
  intervalTicker ticker(stop, 10min);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    stop.close();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ticker.next(), std::nullopt);
  // The first tick is ten minutes away, so a return within five seconds can only come from the
  // closed signal.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  closer.join();
  EXPECT_TRUE(stop.closed());
}

TEST(IdleWatchdog, TickerCarriesTheWallClockTime) {
  stopSignal stop;
  intervalTicker ticker(stop, 5ms);
  auto before = std::chrono::system_clock::now();
  auto a = ticker.next();
  auto b = ticker.next();
  ASSERT_TRUE(a && b);
  EXPECT_GE(*a, before);
  EXPECT_GE(*b, *a);
}

TEST(IdleWatchdog, ThreadClosesTheServerWhenIdleAndJoinsOnDestruction) {
  auto stop = std::make_shared<stopSignal>();
  auto stamp = std::make_shared<std::atomic<std::int64_t>>(0);  // idle since 1970
  std::atomic<int> closed{0};
  {
    idleWatchdog dog(stop, stamp, [&] { ++closed; }, 5ms, 900s);
    for (int i = 0; i < 400 && closed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  // Read only after the block has joined the watchdog's thread, so no second close could still be
  // on its way.
  EXPECT_EQ(closed.load(), 1);

  auto busy = std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::max() / 2);
  std::atomic<int> never{0};
  {
    // The test keeps no copy of this signal, so the destructor has to close it itself; otherwise
    // the join would never end.
    idleWatchdog dog(std::make_shared<stopSignal>(), busy, [&] { ++never; }, 2ms, 900s);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(never.load(), 0);
}

// --- redirect page ----------------------------------------------------------

TEST(RedirectPage, PrivateFolderAndFileRemovedOnDestruction) {
  scratchFolder parent;
  const std::string url = "http://127.0.0.1:49261/?desktop=1#tolmar=" + std::string(64, 'a');
  std::string folder, file;
  {
    auto page = redirectPage::create(url, parent.path().string());
    ASSERT_TRUE(page.ok()) << page.error().message();
    folder = page->folder();
    file = page->file();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(page->address(), "file://" + file);
    EXPECT_THAT(readFile(file), ::testing::HasSubstr("location.replace(\"" + url + "\")"));
    // Moving keeps one owner.
    redirectPage moved = std::move(*page);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(RedirectPage, NoURLCanBreakOutOfTheScript) {
  auto html = redirectHTML("http://x/</script><script>alert(1)</script>\"&\\");
  EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("</script><script>")));
  EXPECT_THAT(html, ::testing::HasSubstr(R"(\u003c/script\u003e)"));
  // The URL ends in a quote, an ampersand and a backslash. The backslash must be doubled, or it
  // would escape the quote that closes the literal, which is the last character matched here.
  EXPECT_THAT(html, ::testing::HasSubstr(R"(\"\u0026\\")"));
}

TEST(RedirectPage, AddressIsPercentEncoded) {
  scratchFolder parent;
  fs::create_directories(parent.path() / "with space");
  auto page = redirectPage::create("http://x/", (parent.path() / "with space").string());
  ASSERT_TRUE(page.ok());
  EXPECT_THAT(page->address(), ::testing::HasSubstr("/with%20space/"));
}

// --- desktop window ---------------------------------------------------------

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "pages");
    fs::create_directories(dir_.path() / "out");
  }
  // A fake browser that records its arguments and the page it was given.
  fs::path browser(const std::string& name) {
    auto p = dir_.path() / "bin" / name;
    // Writes one argument per line, then strips the prefix from the first argument to get the
    // page's path and copies the page. The path is used as it stands, without decoding, so the
    // pages folder must need no percent-encoding.
    script(p, "printf '%s\\n' \"$@\" > '" + (dir_.path() / "out" / name).string() + "'\n"
              "f=\"${1#--app=file://}\"\n"
              "/bin/cat \"$f\" > '" + (dir_.path() / "out" / (name + ".page")).string() + "'\n");
    return p;
  }
  windowTools tools(std::vector<std::string> browsers, int fallbackStatus = 0) {
    auto fallback = dir_.path() / "bin" / "opener";
    script(fallback, "printf '%s\\n' \"$@\" > '" + (dir_.path() / "out" / "opener").string() + "'\nexit " +
                         std::to_string(fallbackStatus) + "\n");
    // The lambda holds its own copy of the script's path, because it is called after this method
    // has returned.
    return {std::move(browsers),
            [fallback](std::string_view target) {
              return Result<platform::toolCommand>(platform::toolCommand{fallback.string(), {std::string(target)}});
            },
            (dir_.path() / "pages").string(), "the fakes"};
  }
  std::string waitFor(const std::string& name) {
    auto p = dir_.path() / "out" / name;
    // The shell creates the output file empty before printf fills it, so an existing file is not
    // enough. After about five seconds the file is read as it is.
    for (int i = 0; i < 500 && (!fs::exists(p) || fs::file_size(p) == 0); ++i) std::this_thread::sleep_for(10ms);
    return readFile(p);
  }
  bool recorded(const std::string& name) { return fs::exists(dir_.path() / "out" / name); }

  scratchFolder dir_;
  const std::string url_ = "http://127.0.0.1:5/?desktop=1#tolmar=" + std::string(64, 'f');
};

TEST_F(DesktopWindow, FirstStartableBrowserGetsThePageNotTheURL) {
  auto folder = dir_.path() / "bin" / "chrome-folder";
  fs::create_directories(folder);
  auto notExecutable = dir_.path() / "bin" / "broken";
  testkit::writeFile(notExecutable, "not a program");
  auto brave = browser("brave");
  auto later = browser("later");
  // The first three cannot be started, each for its own reason: no such file, a folder, a file
  // that is no program. The search has to pass over them all and end at brave, before later.
  auto t = tools({(dir_.path() / "missing").string(), folder.string(), notExecutable.string(), brave.string(),
                  later.string()});
  auto opened = openDesktopWindow(url_, t);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(opened->browser);
  browserProcess browser;
  // browserProcess leaves a running child alone, whereas a childProcess destroyed unreaped is
  // killed, perhaps before the script has written its records.
  browser.adopt(std::move(*opened->browser));
  auto args = waitFor("brave");
  EXPECT_EQ(args, "--app=" + opened->page.address() + "\n--window-size=1500,920\n");
  EXPECT_THAT(args, ::testing::Not(::testing::HasSubstr("tolmar=")));
  EXPECT_THAT(waitFor("brave.page"), ::testing::HasSubstr(url_));
  EXPECT_FALSE(recorded("later"));
  EXPECT_FALSE(recorded("opener"));
}

TEST_F(DesktopWindow, FallbackOpenerGetsThePageAndItsFailureIsTheError) {
  auto ok = openDesktopWindow(url_, tools({}));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(ok->browser);
  EXPECT_EQ(waitFor("opener"), ok->page.address() + "\n");

  auto failed = openDesktopWindow(url_, tools({(dir_.path() / "none").string()}, 3));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "no browser window started (looked for the fakes) and the default-browser opener failed: exit status 3. "
            "Start tolmar-launcher --serve-only and open the address it prints in a browser");
}

TEST_F(DesktopWindow, MissingFallbackIsTheError) {
  // The fallback fails before there is a command to run; its text takes the place of an exit
  // status in the sentence.
  windowTools t{{}, [](std::string_view) { return Result<platform::toolCommand>(Error("xdg-open: executable file not found in $PATH")); },
                (dir_.path() / "pages").string(), "a, b on PATH"};
  auto failed = openDesktopWindow(url_, t);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "no browser window started (looked for a, b on PATH) and the default-browser opener failed: "
            "xdg-open: executable file not found in $PATH. "
            "Start tolmar-launcher --serve-only and open the address it prints in a browser");
  // Nothing is left behind on failure.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "pages"));
}

TEST(RedirectHolder, TheDropRemovesThePageAndAPageKeptLaterGoesAtOnce) {
  scratchFolder parent;
  auto first = redirectPage::create("http://a/", parent.path().string());
  ASSERT_TRUE(first.ok());
  const std::string folder = first->folder();
  redirectHolder holder;
  holder.keep(std::move(*first));
  EXPECT_TRUE(holder.holding());
  EXPECT_TRUE(fs::exists(folder));
  holder.drop();
  EXPECT_FALSE(holder.holding());
  EXPECT_FALSE(fs::exists(folder));

  // The editor can use the token before the page is handed over.
  auto late = redirectPage::create("http://a/", parent.path().string());
  ASSERT_TRUE(late.ok());
  const std::string lateFolder = late->folder();
  holder.keep(std::move(*late));
  EXPECT_FALSE(holder.holding());
  EXPECT_FALSE(fs::exists(lateFolder));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(BrowserProcess, AnEndedBrowserIsReapedARunningOneIsLeftRunning) {
  auto start = [](const char* seconds) {
    platform::spawnOptions options;
    options.program = "/bin/sleep";
    options.argv = {"/bin/sleep", seconds};
    auto child = platform::spawnProcess(options);
    // EXPECT_TRUE, because ASSERT_TRUE returns without a value and would not compile in a lambda
    // that returns a child.
    EXPECT_TRUE(child.ok());
    return std::move(*child);
  };
  {
    browserProcess browser;
    platform::childProcess quick = start("0");
    const pid_t pid = quick.pid();
    browser.adopt(std::move(quick));
    // An ended child keeps its pid as a zombie until its parent collects it, so this loop ends
    // early only if reap did so.
    for (int i = 0; i < 500 && testkit::processExists(pid); ++i) {
      browser.reap();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(testkit::processExists(pid));  // not even a zombie
  }
  pid_t running;
  {
    browserProcess browser;
    platform::childProcess slow = start("30");
    running = slow.pid();
    browser.adopt(std::move(slow));
  }
  // Being there would prove little, since a killed child that nobody waited for still has its pid;
  // it must be running. The sleep of 30 seconds leaves ample time to look.
  EXPECT_TRUE(testkit::processRunning(running));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST(WindowArguments, ExactlyTwoInOrder) {
  EXPECT_THAT(windowArguments("file:///p.html"),
              ::testing::ElementsAre("--app=file:///p.html", "--window-size=1500,920"));
}

}  // namespace
}  // namespace tolmar::window
