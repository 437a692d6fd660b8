// The plugin lock between a run and a change, as seen from both sides.
#include "catalog/plugin_lock.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

using namespace catalogtest;

platform::uniqueFd openFolder(const fs::path& path) {
  return platform::uniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(PluginLock, ARunAndAChangeExcludeEachOtherWithoutWaiting) {
  scratch dir;
  const fs::path demo = dir.path() / "demo";
  fs::create_directories(demo);

  {
    platform::uniqueFd run = openFolder(demo);
    ASSERT_EQ(holdForRun(run.get(), demo.string()).value(), runHold::held);
    platform::uniqueFd second = openFolder(demo);
    EXPECT_EQ(holdForRun(second.get(), demo.string()).value(), runHold::held);
    auto change = lockForChange(demo.string(), "demo");
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().message(), "plugin command is running: demo");
  }

  auto change = lockForChange(demo.string(), "demo");
  ASSERT_TRUE(change) << change.error().message();
  platform::uniqueFd late = openFolder(demo);
  EXPECT_EQ(holdForRun(late.get(), demo.string()).value(), runHold::changing);
  // The change renames the folder away: the run must read the plugin again,
  // though the folder it holds is no longer locked by anyone else.
  fs::rename(demo, dir.path() / ".aside");
  fs::create_directories(demo);
  EXPECT_EQ(holdForRun(late.get(), demo.string()).value(), runHold::replaced);
  change->reset();
  EXPECT_EQ(holdForRun(late.get(), demo.string()).value(), runHold::replaced);
  fs::remove(demo);
  EXPECT_EQ(holdForRun(late.get(), demo.string()).value(), runHold::replaced);
  EXPECT_TRUE(lockForChange(demo.string(), "demo").error().notFound());
}

}  // namespace
}  // namespace tolmar
