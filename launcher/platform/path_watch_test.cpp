// pathWatch: which changes between two looks it notices, on the path's own
// folder and, while that is missing, on the nearest folder above it.
#include "platform/path_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/scratch_folder.h"
#include "tolmar_config.h"

namespace tolmar::platform {
namespace {

using testkit::scratchFolder;
using testkit::writeFile;

// Whether this build has a way to watch; without one no watch is ever armed
// and nothing is ever quiet, so its user looks every time.
#if HAVE_INOTIFY || defined(__APPLE__)
constexpr bool canWatch = true;
#else
constexpr bool canWatch = false;
#endif

// Runs `body` on a thread of its own, with SIGIO blocked there or not.
void onThread(bool signalBlocked, const std::function<void()>& body) {
  std::thread thread([&] {
    if (signalBlocked) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGIO);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    body();
  });
  thread.join();
}

TEST(PathWatch, NoticesEveryChangeOfTheEntriesOnTheWayToThePath) {
  // The path is <scratch>/a/b/agent.json; each case sets the folders up,
  // arms, changes one thing and looks.
  const struct {
    const char* change;
    std::function<void(const scratchFolder&)> before, after;
    bool noticed;
  } cases[] = {
      {"the file made", [](auto& d) { ::mkdir(d.str("a").c_str(), 0700), ::mkdir(d.str("a/b").c_str(), 0700); },
       [](auto& d) { writeFile(d / "a/b/agent.json", "{}"); }, true},
      {"the file renamed into place", [](auto& d) { writeFile(d / "a/b/.tmp", "{}"); },
       [](auto& d) { ::rename(d.str("a/b/.tmp").c_str(), d.str("a/b/agent.json").c_str()); }, true},
      {"the file replaced by a rename", [](auto& d) { writeFile(d / "a/b/agent.json", "{}"), writeFile(d / "a/b/.tmp", "{}"); },
       [](auto& d) { ::rename(d.str("a/b/.tmp").c_str(), d.str("a/b/agent.json").c_str()); }, true},
      {"the file removed", [](auto& d) { writeFile(d / "a/b/agent.json", "{}"); },
       [](auto& d) { ::unlink(d.str("a/b/agent.json").c_str()); }, true},
      {"the folder removed", [](auto& d) { ::mkdir(d.str("a").c_str(), 0700), ::mkdir(d.str("a/b").c_str(), 0700); },
       [](auto& d) { ::rmdir(d.str("a/b").c_str()); }, true},
      {"the folder renamed away", [](auto& d) { ::mkdir(d.str("a").c_str(), 0700), ::mkdir(d.str("a/b").c_str(), 0700); },
       [](auto& d) { ::rename(d.str("a/b").c_str(), d.str("a/c").c_str()); }, true},
      {"another folder renamed over the folder",
       [](auto& d) { ::mkdir(d.str("a").c_str(), 0700), ::mkdir(d.str("a/b").c_str(), 0700), ::mkdir(d.str("c").c_str(), 0700); },
       [](auto& d) { ::rename(d.str("c").c_str(), d.str("a/b").c_str()); }, true},
      {"the missing folder made", [](auto& d) { ::mkdir(d.str("a").c_str(), 0700); },
       [](auto& d) { ::mkdir(d.str("a/b").c_str(), 0700); }, true},
      {"a missing folder higher up made", [](auto&) {}, [](auto& d) { ::mkdir(d.str("a").c_str(), 0700); }, true},
      {"a file in place of the missing folder removed", [](auto& d) { writeFile(d / "a/b", "not a folder"); },
       [](auto& d) { ::unlink(d.str("a/b").c_str()); }, true},
      {"nothing", [](auto& d) { ::mkdir(d.str("a").c_str(), 0700); }, [](auto&) {}, false},
  };
  // Both ways of learning of a notice: counted by a signal where the system
  // sends one, and read from the queue, as in a thread that blocks it.
  for (bool signalBlocked : {false, true}) {
    onThread(signalBlocked, [&] {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.change) + (signalBlocked ? ", notices read" : ""));
        scratchFolder dir;
        c.before(dir);
        pathWatch watch(dir.str("a/b/agent.json"));
        ASSERT_EQ(watch.arm(), canWatch);
        EXPECT_EQ(watch.quiet(), canWatch);
        c.after(dir);
        EXPECT_EQ(watch.quiet(), canWatch && !c.noticed);
        EXPECT_EQ(watch.quiet(), canWatch && !c.noticed) << "a notice is kept until the next arm";
        EXPECT_EQ(watch.arm(), canWatch);
        EXPECT_EQ(watch.quiet(), canWatch) << "arming again forgets what was noticed";
      }
    });
  }
}

TEST(PathWatch, AChangeByAnotherThreadIsSeenOnceAMessageSentAfterItHasBeenRead) {
  // The watching thread waits in a read, as the standard-stream loop does;
  // the change comes first, then the message.
  for (bool signalBlocked : {false, true}) {
    SCOPED_TRACE(signalBlocked ? "notices read" : "notices counted where signalled");
    scratchFolder dir;
    int messages[2], armed[2];
    ASSERT_EQ(::pipe(messages), 0);
    ASSERT_EQ(::pipe(armed), 0);
    std::thread watcher([&] {
      onThread(signalBlocked, [&] {
        pathWatch watch(dir.str("agent.json"));
        EXPECT_EQ(watch.arm(), canWatch);
        EXPECT_EQ(watch.quiet(), canWatch);
        char byte = 'a';
        EXPECT_EQ(::write(armed[1], &byte, 1), 1);
        EXPECT_EQ(::read(messages[0], &byte, 1), 1);
        EXPECT_FALSE(watch.quiet());
      });
    });
    char byte;
    ASSERT_EQ(::read(armed[0], &byte, 1), 1);
    writeFile(dir / "agent.json", "{}");
    ASSERT_EQ(::write(messages[1], "m", 1), 1);
    watcher.join();
    for (int fd : {messages[0], messages[1], armed[0], armed[1]}) ::close(fd);
  }
}

TEST(PathWatch, FollowsTheFolderThatIsThereAtTheArm) {
  scratchFolder dir;
  pathWatch watch(dir.str("a/agent.json"));
  ASSERT_EQ(watch.arm(), canWatch);
  ::mkdir(dir.str("a").c_str(), 0700);
  EXPECT_FALSE(watch.quiet());
  // Armed again, the watch is on the new folder, where the file then
  // appears: the folder above no longer sees that.
  ASSERT_EQ(watch.arm(), canWatch);
  writeFile(dir / "a/agent.json", "{}");
  EXPECT_FALSE(watch.quiet());
}

}  // namespace
}  // namespace tolmar::platform
