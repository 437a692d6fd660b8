// update and uninstall against a throw-away registry: what replaces what,
// what stays after every failure, and what a link inside a plugin may reach.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <thread>

#include "catalog/catalog_store.h"
#include "catalog/catalog_test_support.h"
#include "catalog/staging.h"

namespace tolmar {
namespace {

using namespace catalogtest;

// Every file below `dir` with its bytes, and every folder, by relative path.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  // A sorted map makes two trees comparable whatever order the folders are read in. Permissions
  // are not recorded, so tests that care about them check them separately.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Asked first because is_directory follows links and would record a link to a folder as
    // "folder".
    if (e.is_symlink()) {
      tree[rel] = "link -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[rel] = "folder";
    } else {
      tree[rel] = readFile(e.path());
    }
  }
  return tree;
}

class Lifecycle : public ::testing::Test {
 protected:
  // Built afresh for each call, so nothing carries over between operations except what is on disk.
  // The registry folder is not created here, which one uninstall test relies on.
  catalogStore store() const { return catalogStore{dir.str("sdk"), dir.str("reg")}; }
  fs::path reg() const { return dir.path() / "reg"; }
  std::string manifestOf(std::string_view name) const { return dir.str(std::string(name) + "/tolmar.plugin.json"); }
  // Folds success and failure into one string, so a single comparison checks the outcome and, on a
  // mismatch, shows the error.
  static std::string text(const Result<json::Value>& r) {
    return r ? json::write(*r) : "error: " + r.error().message();
  }

  // Installs version 1 of "demo", with a file that version 2 lacks.
  void installFirst() {
    makePackage(dir.path() / "v1", "demo", "1");
    // This file must vanish on update; it tells a replaced folder from one merely copied over.
    writeFile(dir.path() / "v1" / "only-in-1.txt", "old");
    ASSERT_TRUE(store().install(manifestOf("v1")));
  }

  scratch dir;
};

TEST_F(Lifecycle, UpdateReplacesTheWholeFolder) {
  installFirst();
  makePackage(dir.path() / "v2", "demo", "2");
  writeFile(dir.path() / "v2" / "data" / "new.txt", "new", 0600);

  EXPECT_EQ(text(store().update(manifestOf("v2"))), R"({"installed":"demo","previous":"1","version":"2"})");
  // Equal trees prove both that "data/new.txt" arrived and that "only-in-1.txt" is gone.
  EXPECT_EQ(treeOf(reg() / "demo"), treeOf(dir.path() / "v2"));
  EXPECT_EQ(modeOf(reg() / "demo"), 0700u);
  EXPECT_EQ(modeOf(reg() / "demo" / "data" / "new.txt"), 0600u);
  // Neither the staging folder nor the old copy stays.
  EXPECT_EQ(namesIn(reg()), std::vector<std::string>{"demo"});
  const std::string listed = text(store().list());
  EXPECT_NE(listed.find(R"("id":"demo","name":"Demo","version":"2")"), std::string::npos) << listed;
}

TEST_F(Lifecycle, UpdateOfABrokenPluginRepairsItWithoutAPreviousVersion) {
  fs::create_directories(reg() / "demo");
  // The lone brace is not valid JSON, so reading the replaced copy fails after the exchange and
  // "previous" stays empty instead of failing the update.
  writeFile(reg() / "demo" / "tolmar.plugin.json", "{");
  makePackage(dir.path() / "v2", "demo", "2");
  EXPECT_EQ(text(store().update(manifestOf("v2"))), R"({"installed":"demo","previous":"","version":"2"})");
  EXPECT_EQ(treeOf(reg() / "demo"), treeOf(dir.path() / "v2"));
}

TEST_F(Lifecycle, FailedUpdatesLeaveTheInstalledPluginAsItWas) {
  installFirst();
  const auto before = treeOf(reg() / "demo");
  // One way for an update to fail, with the exact error expected from it.
  struct row {
    std::string name;
    std::function<void(const fs::path&)> make;  // lays out the new package
    std::string manifest;                        // relative to the package; default the manifest
    std::string error;
  };
  const row rows[] = {
      {"other", [](const fs::path& p) { makePackage(p, "other", "2"); }, "",
       "plugin is not installed: other"},
      {"name", [](const fs::path& p) { makePackage(p, "demo", "2"); }, "bin/tool",
       "choose tolmar.plugin.json"},
      {"blank", [](const fs::path& p) { makePackage(p, "demo", " "); }, "",
       "invalid plugin API version, id, name or version"},
      {"link",
       [](const fs::path& p) {
         makePackage(p, "demo", "2");
         // The link leads to a file inside the package and is refused all the same.
         makeLink(p / "zz" / "readme", "../bin/tool");
       },
       "", "plugin contains symbolic link: zz/readme"},
      {"fifo",
       [](const fs::path& p) {
         makePackage(p, "demo", "2");
         makeFifo(p / "zz" / "pipe");
       },
       "", "unsupported package file: zz/pipe"},
  };
  // One installed plugin lives through all the rows, while each row has its own source folder, so
  // damage done by any row shows in the comparison with `before`.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path src = dir.path() / r.name;
    r.make(src);
    // An empty manifest field picks the package's own manifest; the "name" row passes "bin/tool"
    // instead, to show that another file name is turned down.
    auto result = store().update(r.manifest.empty() ? manifestOf(r.name) : (src / r.manifest).string());
    EXPECT_EQ(text(result), "error: " + r.error);
    EXPECT_EQ(treeOf(reg() / "demo"), before);
    // No staging folder or other leftover may stay in the registry either.
    EXPECT_EQ(namesIn(reg()), std::vector<std::string>{"demo"});
  }
}

TEST_F(Lifecycle, AnUpdateWhoseCopyFailsHalfWayLeavesTheOldPlugin) {
  installFirst();
  const auto before = treeOf(reg() / "demo");
  makePackage(dir.path() / "v2", "demo", "2");
  writeFile(dir.path() / "v2" / "a-small.txt", "fits");
  // 64 KiB has to exceed the size limit set below, while the other files of the package have to
  // fit in it.
  writeFile(dir.path() / "v2" / "big.bin", std::string(64 * 1024, 'x'));

  // A file-size limit makes the copy fail in the middle of big.bin, after
  // other files of the new version were copied.
  auto result = withSmallFileSizeLimit([&] { return store().update(manifestOf("v2")); });

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("big.bin: file too large"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(treeOf(reg() / "demo"), before);
  // The half-filled staging folder must be gone too.
  EXPECT_EQ(namesIn(reg()), std::vector<std::string>{"demo"});
}

TEST_F(Lifecycle, TwoUpdatesAtOnceLeaveOneWholeVersion) {
  installFirst();
  for (const std::string v : {"a", "b"}) {
    // The version, the folder name and the letter filling the files are the same, so a mix of the
    // two versions would match neither source tree.
    makePackage(dir.path() / v, "demo", v);
    // Some bulk widens the window in which both copies are on their way.
    for (int i = 0; i < 40; ++i) {
      writeFile(dir.path() / v / "data" / ("f" + std::to_string(i)), std::string(4096, v[0]));
    }
  }
  for (int round = 0; round < 10; ++round) {
    // A latch cannot be reused, so each round makes one; it lets both threads begin together.
    std::latch start(2);
    // Both slots start as errors, so a result that was not assigned fails the checks below. Each
    // thread writes its own slot, and the joins come before the reads.
    Result<json::Value> results[2] = {Error(""), Error("")};
    std::thread a([&] {
      start.arrive_and_wait();
      results[0] = store().update(manifestOf("a"));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      results[1] = store().update(manifestOf("b"));
    });
    a.join();
    b.join();
    // Neither update may lose to the other with an error: the plugin is installed throughout, so
    // the later one just replaces the earlier one's copy.
    ASSERT_TRUE(results[0]) << results[0].error().message();
    ASSERT_TRUE(results[1]) << results[1].error().message();
    const auto now = treeOf(reg() / "demo");
    // Either version may win, but it has to be there in full.
    EXPECT_TRUE(now == treeOf(dir.path() / "a") || now == treeOf(dir.path() / "b")) << "round " << round;
    ASSERT_EQ(namesIn(reg()), std::vector<std::string>{"demo"}) << "round " << round;
  }
}

TEST_F(Lifecycle, UninstallRemovesThePluginButNothingALinkPointsTo) {
  installFirst();
  // Links put into the installed folder by hand: to a folder and a file
  // outside the registry, and a dangling one.
  writeFile(dir.path() / "outside" / "keep.txt", "mine");
  // Removal has to delete the links themselves; descending through this one would delete
  // "keep.txt".
  makeLink(reg() / "demo" / "to-folder", dir.str("outside"));
  makeLink(reg() / "demo" / "bin" / "to-file", dir.str("outside/keep.txt"));
  makeLink(reg() / "demo" / "dangling", dir.str("nowhere"));
  // A neighbour put straight into the registry, to show that only the named plugin goes.
  makePackage(reg() / "other", "other");

  EXPECT_EQ(text(store().uninstall("demo")), R"({"uninstalled":"demo"})");
  EXPECT_EQ(namesIn(reg()), std::vector<std::string>{"other"});
  EXPECT_EQ(readFile(dir.path() / "outside" / "keep.txt"), "mine");
  EXPECT_EQ(namesIn(dir.path() / "outside"), std::vector<std::string>{"keep.txt"});
  // Uninstalling twice is reported as an error, not passed over as already done.
  EXPECT_EQ(text(store().uninstall("demo")), "error: plugin is not installed: demo");
}

TEST_F(Lifecycle, UninstallRefusesWhatIsNotAnInstalledPlugin) {
  EXPECT_EQ(text(store().uninstall("demo")), "error: plugin is not installed: demo");
  // Asking about a plugin must not create the registry as a side effect.
  EXPECT_FALSE(fs::exists(reg()));
  fs::create_directories(reg());
  makePackage(dir.path() / "elsewhere", "linked");
  makeLink(reg() / "linked", dir.str("elsewhere"));
  writeFile(reg() / "file", "x");
  // "../victim", joined to the registry path, would reach this folder.
  writeFile(dir.path() / "victim" / "tolmar.plugin.json", "x");
  // "linked" and "file" are valid ids that exist but are not real folders. The others fail the id
  // rule before a path is built from them; "a\nb" also checks that the error escapes the line
  // break and stays on one line.
  for (const std::string id : {"linked", "file", "..", "../victim", "Demo", "", "a\nb"}) {
    SCOPED_TRACE(id);
    auto r = store().uninstall(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("plugin is not installed: ", 0), 0u);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
  }
  EXPECT_EQ(namesIn(reg()), (std::vector<std::string>{"file", "linked"}));
  // The folder behind the "linked" entry must be untouched as well.
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "bin" / "tool"));
  EXPECT_TRUE(fs::exists(dir.path() / "victim" / "tolmar.plugin.json"));
}

}  // namespace
}  // namespace tolmar
