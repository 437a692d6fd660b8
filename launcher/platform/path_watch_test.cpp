// pathWatch: which changes between two looks it notices, on the path's own
// folder and, while that is missing, on the nearest folder above it.
#include "platform/path_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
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
