/*
 * Checks the plugin registry and its copy functions against real folders: listing and installing
 * go through a store, while the rename and copy primitives are called directly. The fixture builds
 * a fresh store for each call, so the state that tests carry from one call to the next lies on
 * disk in the scratch folder. Listings and errors are compared mostly as exact text, so a change
 * of wording, of key order or of sort order shows up here. The refusal tests also look at the
 * folders afterwards, because an error with leftovers behind it would still be a failure.
 */
#include "catalog/registry.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "catalog/catalog_store.h"
#include "catalog/catalog_test_support.h"
#include "catalog/manifest.h"

namespace tolmar {
namespace {

using namespace catalogtest;

// ---- list --------------------------------------------------------------------

class Registry : public ::testing::Test {
 protected:
  // The fixture does not create "reg", so a test starts without a registry unless it makes one or
  // installs something.
  catalogStore store() const { return catalogStore{dir.str("sdk"), dir.str("reg")}; }
  // Folds success and failure into one string, so a single comparison covers both; the "error: "
  // prefix keeps a failure from passing for a listing.
  std::string listed() const {
    auto r = store().list();
    return r ? json::write(*r) : "error: " + r.error().message();
  }
  // Looks at the folder directly instead of through list, which passes over some entries and
  // reports others as errors.
  std::vector<std::string> registryNames() const { return namesIn(dir.path() / "reg"); }
  scratch dir;
};

TEST_F(Registry, MissingRegistryListsNothingAndCreatesNothing) {
  EXPECT_EQ(listed(), R"({"errors":[],"plugins":[]})");
  EXPECT_FALSE(fs::exists(dir.path() / "reg"));
  // An existing but empty registry must give the same listing as a missing one.
  fs::create_directories(dir.path() / "reg");
  EXPECT_EQ(listed(), R"({"errors":[],"plugins":[]})");
}

TEST_F(Registry, RegistryMustBeARealDirectory) {
  writeFile(dir.path() / "reg", "");
  EXPECT_EQ(listed(), "error: expected a plugin registry directory: " + dir.str("reg"));
  fs::remove(dir.path() / "reg");
  fs::create_directories(dir.path() / "real");
  // The link leads to a real, empty directory, so the refusal can come only from "reg" itself
  // being a link.
  makeLink(dir.path() / "reg", dir.str("real"));
  EXPECT_EQ(listed(), "error: expected a plugin registry directory: " + dir.str("reg"));
  makePackage(dir.path() / "src", "demo");
  EXPECT_EQ(store().install(dir.str("src/tolmar.plugin.json")).error().message(),
            "expected a plugin registry directory: " + dir.str("reg"));
  // Had install followed the link, the registry's contents would have appeared in the link's
  // target.
  EXPECT_TRUE(namesIn(dir.path() / "real").empty());
}

// One entry of each kind: "zeta" is valid, "alpha" holds a manifest with the id "beta", and "Bare"
// has no manifest. The hidden folder, the link and the plain file must appear neither as plugins
// nor as errors. "Bare" is reported before "alpha" because capitals sort before small letters in
// byte order.
TEST_F(Registry, ListsValidPluginsAndReportsBrokenOnes) {
  const fs::path reg = dir.path() / "reg";
  makePackage(reg / "zeta", "zeta", "2");
  makePackage(reg / "alpha", "beta");
  fs::create_directories(reg / "Bare");
  makePackage(reg / ".install-42", "hidden");
  makePackage(dir.path() / "elsewhere" / "linked", "linked");
  // The target is a valid package, so being a link is the only reason to leave it out.
  makeLink(reg / "linked", dir.str("elsewhere/linked"));
  writeFile(reg / "notes.txt", "x");
  EXPECT_EQ(listed(),
            R"({"errors":["Bare: lstat )" + dir.str("reg/Bare") +
                R"(/tolmar.plugin.json: no such file or directory","alpha: manifest id must match the installed folder"],)"
                R"("plugins":[{"api_version":1,"id":"zeta","name":"Demo","version":"2",)"
                R"("commands":[{"id":"run","title":"Run","executable":"bin/tool"}]}]})");
  // For a front end that offers to remove or replace them, the same
  // failures with each folder's name apart.
  auto detailed = store().list(true);
  ASSERT_TRUE(detailed);
  EXPECT_EQ(json::write(*detailed->find("broken")),
            R"([{"error":"lstat )" + dir.str("reg/Bare") +
                R"(/tolmar.plugin.json: no such file or directory","folder":"Bare"},)"
                R"({"error":"manifest id must match the installed folder","folder":"alpha"}])");
}

// ---- install -----------------------------------------------------------------

TEST_F(Registry, InstallsACopyWithItsPermissions) {
  const fs::path src = dir.path() / "src";
  makePackage(src, "demo", "1.2");
  writeFile(src / "data" / "private.txt", "p", 0600);
  // Names beginning with "." are special only directly in the registry; inside a package they are
  // copied like others.
  writeFile(src / ".settings" / "HEAD", "ref");
  fs::create_directories(src / "empty");
  ::chmod((src / "data").c_str(), 0711);

  auto r = store().install((src / "tolmar.plugin.json").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"installed":"demo","version":"1.2"})");
  const fs::path t = dir.path() / "reg" / "demo";
  // The registry did not exist before, so this is the mode install gives it on creation.
  EXPECT_EQ(modeOf(dir.path() / "reg"), 0700u);
  EXPECT_EQ(modeOf(t), 0700u);
  // The mask takes nothing away, as 0755 has no write bits for group or others: 0755 & ~0022 is
  // 0755. The source folder was set to 0711, which shows that folder modes are not taken from the
  // source, unlike the file modes checked below.
  EXPECT_EQ(modeOf(t / "data"), 0755u & ~0022u);
  EXPECT_EQ(modeOf(t / "empty"), 0755u & ~0022u);
  EXPECT_EQ(modeOf(t / "bin" / "tool"), 0755u);
  EXPECT_EQ(modeOf(t / "data" / "private.txt"), 0600u);
  EXPECT_EQ(readFile(t / ".settings" / "HEAD"), "ref");
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});
  EXPECT_NE(listed().find(R"("plugins":[{"api_version":1,"id":"demo")"), std::string::npos);
}

TEST_F(Registry, RefusesWhatItCannotInstall) {
  const fs::path src = dir.path() / "src";
  makePackage(src, "demo");
  const catalogStore s = store();
  EXPECT_EQ(s.install(dir.str("src/plugin.json")).error().message(), "choose tolmar.plugin.json");
  // The file name is compared with case, and the next call shows that a trailing slash is refused
  // too.
  EXPECT_EQ(s.install(dir.str("src/Tolmar.plugin.json")).error().message(), "choose tolmar.plugin.json");
  EXPECT_EQ(s.install(dir.str("src/tolmar.plugin.json/")).error().message(), "choose tolmar.plugin.json");
  // A source that fails its checks leaves no registry behind.
  EXPECT_EQ(s.install(dir.str("none/tolmar.plugin.json")).error().message(),
            "lstat " + dir.str("none") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "reg"));

  ASSERT_TRUE(s.install((src / "tolmar.plugin.json").string()));
  EXPECT_EQ(s.install((src / "tolmar.plugin.json").string()).error().message(), "demo is already installed");
  // Here the source is the installed copy itself; it gets the same answer as any other second
  // install.
  EXPECT_EQ(s.install(dir.str("reg/demo/tolmar.plugin.json")).error().message(), "demo is already installed");

  // A registry inside the source (a home folder with a manifest in it).
  makePackage(dir.path() / "home", "home");
  // This registry would lie three folders below the source, so a copy of the source would run into
  // its own output.
  catalogStore nested{dir.str("sdk"), dir.str("home/.config/TOLMAR/Plugins")};
  EXPECT_EQ(nested.install(dir.str("home/tolmar.plugin.json")).error().message(),
            "source must not contain the plugin installation directory");
  EXPECT_EQ(registryNames(), std::vector<std::string>{"demo"});
}

TEST_F(Registry, RefusesLinksAndSpecialFilesAndLeavesNothingBehind) {
  // Each row damages a fresh, valid package in one way; `name` serves as both its folder and its
  // plugin id.
  struct row {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  // The first link resolves to a path inside the package and the second to nothing, so a link is
  // refused wherever it leads.
  const row rows[] = {
      {"link", [&](const fs::path& src) { makeLink(src / "docs" / "readme", "../bin/tool"); },
       "plugin contains symbolic link: docs/readme"},
      {"dangling", [&](const fs::path& src) { makeLink(src / "z", "nowhere"); },
       "plugin contains symbolic link: z"},
      {"fifo", [&](const fs::path& src) { makeFifo(src / "data" / "pipe"); },
       "unsupported package file: data/pipe"},
  };
  for (const row& r : rows) {
    const fs::path src = dir.path() / r.name;
    makePackage(src, r.name);
    r.spoil(src);
    auto result = store().install((src / "tolmar.plugin.json").string());
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().message(), r.error);
    // The failure comes in the middle of the copy, so install has to remove what it had already
    // created.
    EXPECT_TRUE(registryNames().empty()) << r.name;
  }
}

TEST_F(Registry, RefusesAFolderItCannotRead) {
  const fs::path src = dir.path() / "src";
  makePackage(src, "demo");
  // Mode 0333 below allows entering the folder but not reading it, so the error comes from opening
  // it. The 0777 modes let the unprivileged call create the registry beside the source. Privileges
  // are dropped because root is not held back by permission bits.
  fs::create_directories(src / "locked");
  ::chmod(dir.str().c_str(), 0777);
  ::chmod(src.c_str(), 0777);
  ::chmod((src / "locked").c_str(), 0333);
  const catalogStore s = store();
  std::string message = withoutPrivileges([&] {
    auto r = s.install((src / "tolmar.plugin.json").string());
    return r ? std::string("installed") : r.error().message();
  });
  // The copy reads from the resolved source folder.
  EXPECT_EQ(message, "open " + fs::canonical(src).string() + "/locked: permission denied");
  EXPECT_TRUE(registryNames().empty());
}

TEST_F(Registry, TwoInstallsOfOnePluginAtOnceLeaveOneWinner) {
  makePackage(dir.path() / "src", "demo");
  // Some bulk widens the window in which both have passed the existence check.
  for (int i = 0; i < 40; ++i) {
    writeFile(dir.path() / "src" / "data" / ("f" + std::to_string(i)), std::string(4096, 'x'));
  }
  const std::string manifest = dir.str("src/tolmar.plugin.json");
  for (int round = 0; round < 20; ++round) {
    // Each round starts without a registry, so the two installs also compete to create it.
    fs::remove_all(dir.path() / "reg");
    std::latch start(2);
    // Both slots start as errors and each thread writes only its own; they are read after both
    // joins, so no lock is needed.
    Result<json::Value> results[2] = {Error(""), Error("")};
    std::thread a([&] {
      start.arrive_and_wait();
      results[0] = store().install(manifest);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      results[1] = store().install(manifest);
    });
    a.join();
    b.join();
    // Unequal flags mean exactly one success: two winners or two losers both fail here.
    ASSERT_NE(results[0].ok(), results[1].ok()) << "round " << round;
    const Error& lost = results[0] ? results[1].error() : results[0].error();
    // The loser either finds the finished folder in its early check or gets as far as the final
    // rename, which refuses to replace it. The rfind call at position 0 tests for a prefix.
    bool known = lost.message() == "demo is already installed" ||
                 (lost.message().rfind("rename ", 0) == 0 && lost.sysErrno() == EEXIST);
    EXPECT_TRUE(known) << lost.message();
    ASSERT_EQ(registryNames(), std::vector<std::string>{"demo"}) << "round " << round;
  }
}

TEST(MoveNoReplace, NeverReplacesAnExistingFolder) {
  scratch dir;
  fs::create_directories(dir.path() / "from" / "x");
  fs::create_directories(dir.path() / "to");  // empty: a plain rename would replace it
  auto r = moveNoReplace(dir.str("from"), dir.str("to"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), EEXIST);
  // A refused move leaves the source whole, so the same folder can still be moved to a free name
  // below.
  EXPECT_TRUE(fs::exists(dir.path() / "from" / "x"));
  EXPECT_TRUE(moveNoReplace(dir.str("from"), dir.str("new")));
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "x"));
}

// ---- copy primitives -----------------------------------------------------------

TEST(CopyPackageTree, RecordsWhatItCreatedInOrder) {
  scratch dir;
  writeFile(dir.path() / "src" / "b" / "z", "z");
  writeFile(dir.path() / "src" / "a", "a");
  writeFile(dir.path() / "src" / "b" / "c" / "d", "d");
  writeFile(dir.path() / "src" / "B", "B");
  fs::create_directories(dir.path() / "dst");
  std::vector<std::string> made;
  ASSERT_TRUE(copyPackageTree(dir.str("src"), dir.str("dst"), &made));
  const std::string d = dir.str("dst");
  // The order is by bytes, "B" before "a" before "b", and a folder comes before its contents: "b",
  // then "b/c" with its "d", then "b/z". Undoing a copy can therefore walk the list backwards and
  // meet each folder after what was created in it.
  EXPECT_EQ(made, (std::vector<std::string>{d + "/B", d + "/a", d + "/b", d + "/b/c", d + "/b/c/d",
                                            d + "/b/z"}));
  // Nothing is replaced: a second copy stops at the first existing name.
  std::vector<std::string> again;
  auto r = copyPackageTree(dir.str("src"), dir.str("dst"), &again);
  ASSERT_FALSE(r);
  // "B" is first in order and already exists. A path is recorded only after its creation
  // succeeded, so `again` stays empty.
  EXPECT_EQ(r.error().message(), "open " + d + "/B: file exists");
  EXPECT_TRUE(again.empty());
}

TEST(CopyPackageFile, CreatesExclusivelyWithTheGivenBits) {
  scratch dir;
  writeFile(dir.path() / "src" / "tool", "#!/bin/sh\n", 0755);
  makeFifo(dir.path() / "src" / "pipe");
  makeLink(dir.path() / "src" / "link", "tool");
  auto root = confinedRoot::open(dir.str("src"));
  ASSERT_TRUE(root);
  // Only the lower nine bits count: 04755 & 0777 is 0755, so the set-user-ID bit is dropped.
  ASSERT_TRUE(copyPackageFile(*root, "tool", dir.str("a"), 04755));
  EXPECT_EQ(modeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(readFile(dir.path() / "a"), "#!/bin/sh\n");
  EXPECT_EQ(copyPackageFile(*root, "tool", dir.str("a"), 0644).error().message(),
            "open " + dir.str("a") + ": file exists");
  // A dangling link at the destination counts as existing; following it would create "elsewhere",
  // which is checked below.
  makeLink(dir.path() / "b", dir.str("elsewhere"));
  EXPECT_FALSE(copyPackageFile(*root, "tool", dir.str("b"), 0644));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // A named pipe is opened without waiting for a writer, then refused.
  EXPECT_EQ(copyPackageFile(*root, "pipe", dir.str("c"), 0644).error().message(),
            "expected regular file: pipe");
  EXPECT_FALSE(copyPackageFile(*root, "link", dir.str("c"), 0644));
  // The path leads back to the very file copied above, yet a name that climbs out of the root is
  // refused.
  EXPECT_FALSE(copyPackageFile(*root, "../src/tool", dir.str("c"), 0644));
  EXPECT_FALSE(fs::exists(dir.path() / "c"));
}

TEST(CopyPackageFile, RemovesItsPartialCopy) {
  scratch dir;
  // The size must stay above the limit that withSmallFileSizeLimit sets, or the copy would succeed
  // and test nothing.
  writeFile(dir.path() / "src" / "big", std::string(64 * 1024, 'x'));
  auto root = confinedRoot::open(dir.str("src"));
  ASSERT_TRUE(root);
  // A file-size limit makes the write fail half way.
  auto r = withSmallFileSizeLimit([&] { return copyPackageFile(*root, "big", dir.str("copy"), 0644); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + dir.str("copy") + ": file too large");
  // The destination had been created before the write failed, so its absence shows that the copy
  // removed it.
  EXPECT_FALSE(fs::exists(dir.path() / "copy"));
}

}  // namespace
}  // namespace tolmar
