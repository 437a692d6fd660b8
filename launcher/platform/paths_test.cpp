/*
 * Checks the lexical path functions with tables of inputs and expected results, touching no file
 * system. Each test loops over its rows with EXPECT, so one failing row does not hide later ones,
 * and the streamed input tells which row failed.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <utility>

namespace tolmar::platform {
namespace {

// A surplus ".." survives only in a relative path: in "a/../../b" the first ".." cancels "a" and
// the second stays, giving "../b".
TEST(CleanPath, LexicalRules) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "."},          {"/", "/"},           {"//a//b//", "/a/b"}, {"/a/b/../c/", "/a/c"},
      {"/../x", "/x"},    {"a/../../b", "../b"}, {"./a/./b", "a/b"},  {"a/..", "."},
      {"/a/b/..", "/a"},  {"../../a", "../../a"}, {"/a/./", "/a"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(CleanRooted, NeverClimbsAboveTheRoot) {
  // Only "/" separates and only exact "." and ".." are special, so "..b", "..." and the backslash
  // row count as ordinary names.
  const std::pair<std::string, std::string> rows[] = {
      {"/", "/"},          {"", "/"},          {"/a/b/", "/a/b"},  {"/../../etc", "/etc"},
      {"a/../../b", "/b"}, {"//x//./y", "/x/y"}, {"/a/..", "/"},  {"/..\\..\\x", "/..\\..\\x"},
      {"/a/b.txt", "/a/b.txt"}, {"/.a/...", "/.a/..."}, {"/a/.", "/a"}, {"/a//b", "/a/b"}, {"/./a", "/a"},
      {"/a/..b/..", "/a"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cleanRooted(in), want) << in;
}

TEST(InsideDir, ComparesLexically) {
  struct row {
    const char* base;
    const char* target;
    bool inside;
  };
  // Whole elements are compared after cleaning: "/a/bc" is not below "/a/b", while "a/.." cleans
  // to "." and so holds "x".
  const row rows[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c", true},     {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},     {"/a/b/", "/a/b/c/../d", true}, {"/a/b", "/a/b/../c", false},
      {"/", "/x", true},         {"/a/b", "a/b", false},       {"a", "a/..b", true},
      {".", "..", false},        {"a/..", "x", true},          {"..", "x", false},
  };
  for (const row& r : rows) EXPECT_EQ(insideDir(r.base, r.target), r.inside) << r.base << " " << r.target;
}

TEST(ParentFolder, AndLastElement) {
  struct row {
    const char* path;
    const char* parent;
    const char* last;
  };
  // Neither function cleans its input first, so the trailing slash of "a/b/" leaves an empty last
  // element and the parent "a/b".
  const row rows[] = {
      {"/a/b", "/a", "b"}, {"/a//b", "/a", "b"}, {"/b", "/", "b"}, {"b", ".", "b"},
      {"a/b/", "a/b", ""}, {"//b", "/", "b"},    {"", ".", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(parentFolder(r.path), r.parent) << r.path;
    EXPECT_EQ(lastElement(r.path), r.last) << r.path;
  }
}

}  // namespace
}  // namespace tolmar::platform
