/*
 * Runs the same checks with both resolvers, so the kernel's walk and the one by elements must
 * agree on what they refuse and report. Each test starts from a fresh scratch directory holding
 * the package "pkg", a file "secret" beside it, and links that lead inside, outside and up.
 */
#include "catalog/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

using namespace catalogtest;

class ConfinedRoot : public ::testing::TestWithParam<confinedRoot::resolver> {
 protected:
  void SetUp() override {
    writeFile(dir.path() / "pkg" / "bin" / "tool", "tool", 0755);
    writeFile(dir.path() / "secret", "outside");
    makeLink(dir.path() / "pkg" / "inner", "bin");              // points inside
    makeLink(dir.path() / "pkg" / "outer", dir.str("secret"));  // points outside
    // With this link "up/secret" would exist if links were followed, so its failure shows a
    // refusal and not a missing file.
    makeLink(dir.path() / "pkg" / "up", "..");
    makeFifo(dir.path() / "pkg" / "pipe");
  }
  confinedRoot open() {
    auto r = confinedRoot::open(dir.str("pkg"), GetParam());
    EXPECT_TRUE(r) << r.error().message();
    return std::move(r).value();
  }
  scratch dir;
};

TEST_P(ConfinedRoot, NeverFollowsALinkOnTheWay) {
  confinedRoot root = open();
  EXPECT_TRUE(root.lstat("bin/tool"));
  // "inner/tool" stays inside the package and "up/pkg/bin/tool" comes back to it; both must fail,
  // because the rule is about links and not about where they end.
  for (const char* name : {"inner/tool", "up/secret", "up/pkg/bin/tool"}) {
    auto st = root.lstat(name);
    ASSERT_FALSE(st) << name;
    // The number depends on the resolver, the system and whether the link is the folder being
    // opened or lies before it.
    EXPECT_TRUE(st.error().sysErrno() == ELOOP || st.error().sysErrno() == ENOTDIR)
        << st.error().message();
    // rfind from position 0 tests for a prefix: the error must name the whole path asked about,
    // not just the folder that failed.
    EXPECT_EQ(st.error().message().rfind("lstat " + root.pathOf(name) + ": ", 0), 0u)
        << st.error().message();
  }
  // A link at the end is reported as itself, and never opened.
  auto st = root.lstat("outer");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(root.openFile("outer"));
  EXPECT_FALSE(root.openFile("inner/tool"));
  EXPECT_FALSE(root.openDirectory("inner"));
}

TEST_P(ConfinedRoot, RefusesNamesLeadingOutside) {
  confinedRoot root = open();
  // The elements alone decide here, so the message is the same for both resolvers and holds the
  // name without the root's path.
  for (const char* name : {"../secret", "bin/../../secret", "/etc/passwd", ".."}) {
    auto f = root.openFile(name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().message(), std::string("open ") + name + ": path escapes from package directory");
    EXPECT_FALSE(root.lstat(name)) << name;
  }
}

TEST_P(ConfinedRoot, OpensANamedPipeWithoutBlocking) {
  confinedRoot root = open();
  // Nobody writes to this pipe, so a blocking open for reading would hang the test.
  auto fd = root.openFile("pipe");
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_P(ConfinedRoot, ListsEntriesInByteOrderWithTheirOwnTypes) {
  fs::create_directories(dir.path() / "pkg" / "B");
  writeFile(dir.path() / "pkg" / "a", "");
  // These bytes lie above 0x7F and must sort after the ASCII names; a comparison of signed chars
  // would put them first.
  writeFile(dir.path() / "pkg" / "\xc3\xa9", "");
  confinedRoot root = open();
  auto entries = root.readDirectory("");
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::pair<std::string, mode_t>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  std::vector<std::pair<std::string, mode_t>> want = {
      {"B", S_IFDIR},     {"a", S_IFREG},     {"bin", S_IFDIR}, {"inner", S_IFLNK},
      {"outer", S_IFLNK}, {"pipe", S_IFIFO},  {"up", S_IFLNK},  {"\xc3\xa9", S_IFREG}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(root.readDirectory("inner"));
}

TEST_P(ConfinedRoot, KeepsWorkingOnTheOpenedFolderAfterItMoves) {
  confinedRoot root = open();
  fs::rename(dir.path() / "pkg", dir.path() / "moved");
  // The new empty folder at the old path would make a lookup by path miss "bin/tool".
  fs::create_directories(dir.path() / "pkg");
  EXPECT_TRUE(root.lstat("bin/tool"));
  EXPECT_EQ(root.path(), dir.str("pkg"));
}

TEST_P(ConfinedRoot, RefusesALinkAsTheRootItself) {
  makeLink(dir.path() / "alias", dir.str("pkg"));
  auto r = confinedRoot::open(dir.str("alias"), GetParam());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("open " + dir.str("alias") + ": ", 0), 0u);
  // The resolver plays no part in opening the root, so the default one will do.
  EXPECT_EQ(confinedRoot::open(dir.str("none")).error().message(),
            "open " + dir.str("none") + ": no such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedRoot,
                         ::testing::Values(confinedRoot::resolver::automatic,
                                           confinedRoot::resolver::portable));

}  // namespace
}  // namespace tolmar
