/*
 * Checks development installs against real folders in a throw-away directory: which marker files
 * are accepted, which source paths are allowed beside the registry and SDK, and whether a source
 * swapped after the read is noticed. The fixture writes markers by hand, so that malformed ones
 * can be tried too. Errors are compared word for word, so a message changed in the code under test
 * has to be changed here as well.
 */
#include "catalog/develop.h"

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"

namespace tolmar {
namespace {

using namespace catalogtest;

class Develop : public ::testing::Test {
 protected:
  // The registry entry of `id` recording `marker` as its file.
  fs::path entry(std::string_view id, std::string_view marker) {
    fs::path e = registry / std::string(id);
    writeFile(e / "tolmar.develop.json", marker, 0600);
    return e;
  }
  // Folds the three outcomes into one string (the path, "(a copy)" or the error text), so a table
  // row needs a single comparison.
  std::string sourceOf(const fs::path& e) {
    auto root = confinedRoot::open(e.string());
    if (!root) return "open: " + root.error().message();
    auto s = developSourceOf(*root);
    if (!s) return s.error().message();
    return *s ? **s : "(a copy)";
  }
  scratch top;
  // The canonical path is used because the temporary folder may itself lie behind a link, which
  // checkDevelopSource would refuse. `top` has to stay declared before these members, as their
  // initialisers read it.
  fs::path registry = fs::canonical(top.path()) / "Plugins";
  fs::path sdk = fs::canonical(top.path()) / "SDK";
  catalogStore store{sdk.string(), registry.string()};
};

TEST_F(Develop, ReadsOnlyAPlainMarker) {
  const std::string bad = "invalid development install: ";
  struct row {
    std::string marker;
    std::string answer;
  };
  // The row with no "source" ends up as an empty path. The 70000 spaces exceed the 65536-byte
  // limit and are refused for size before the JSON parser sees them.
  const row rows[] = {
      {developMarkerText("/src/demo"), "/src/demo"},
      {R"({"source":"relative/demo"})", bad + "the source is not a clean absolute path"},
      {R"({"source":"/src/../etc"})", bad + "the source is not a clean absolute path"},
      {R"({"source":"/src/demo/"})", bad + "the source is not a clean absolute path"},
      {R"({"source":"//src"})", bad + "the source is not a clean absolute path"},
      {R"({"source":"/src\u0000x"})", bad + "the source is not a clean absolute path"},
      {R"({})", bad + "the source is not a clean absolute path"},
      {R"({"source":7})", R"(json: cannot read number 7 into "source" of type string)"},
      {std::string(70000, ' '), bad + "tolmar.develop.json is too large"},
  };
  for (const row& r : rows) {
    fs::remove_all(registry / "demo");
    EXPECT_EQ(sourceOf(entry("demo", r.marker)), r.answer) << r.marker.substr(0, 60);
  }

  // A copy has no marker; a marker that is a link, or that sits beside a
  // copy's files, makes no development install.
  fs::remove_all(registry / "demo");
  makePackage(registry / "demo", "demo");
  EXPECT_EQ(sourceOf(registry / "demo"), "(a copy)");
  writeFile(registry / "demo" / "tolmar.develop.json", developMarkerText("/src/demo"));
  EXPECT_EQ(sourceOf(registry / "demo"), bad + "the folder holds more than tolmar.develop.json");
  fs::remove_all(registry / "demo");
  writeFile(top.path() / "marker", developMarkerText("/src/demo"));
  // The link leads to a well-formed marker, so only its being a link can cause the refusal.
  makeLink(registry / "demo" / "tolmar.develop.json", (top.path() / "marker").string());
  EXPECT_EQ(sourceOf(registry / "demo"), bad + "tolmar.develop.json is not a regular file");
}

TEST_F(Develop, KeepsTheSourceApartFromTheCatalog) {
  // The registry has to exist, since checkDevelopSource fails when it cannot resolve store.root.
  fs::create_directories(registry);
  fs::create_directories(sdk / "ExamplePlugin");
  const fs::path src = fs::canonical(top.path()) / "work" / "demo";
  fs::create_directories(src);
  EXPECT_TRUE(checkDevelopSource(store, src.string()));
  struct row {
    fs::path source;
    std::string error;
  };
  // The common parent in the second row holds both store folders; the registry is compared first,
  // so its message is the one returned.
  const row rows[] = {
      {registry / "demo", "development source must not hold or lie inside the plugin registry"},
      {fs::canonical(top.path()), "development source must not hold or lie inside the plugin registry"},
      {sdk / "ExamplePlugin", "development source must not hold or lie inside the plugin SDK"},
      {src / "missing", "development source is missing: " + (src / "missing").string()},
  };
  // Without this folder the first row would be reported as missing, because the source is resolved
  // before it is compared with the registry.
  fs::create_directories(registry / "demo");
  for (const row& r : rows) {
    auto checked = checkDevelopSource(store, r.source.string());
    ASSERT_FALSE(checked) << r.source;
    EXPECT_EQ(checked.error().message(), r.error);
  }
  makeLink(top.path() / "work" / "via", src.string());
  auto linked = checkDevelopSource(store, (top.path() / "work" / "via").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "development source is reached through a symbolic link: " + (top.path() / "work" / "via").string());
}

// What was read is what starts: a source folder swapped for another real
// folder after the read is caught before the command would start.
TEST_F(Develop, SeesASourceReplacedAfterTheRead) {
  const fs::path src = fs::canonical(top.path()) / "demo";
  makePackage(src, "demo");
  entry("demo", developMarkerText(src.string()));
  auto plugin = readInstalled(store, (registry / "demo").string());
  ASSERT_TRUE(plugin) << plugin.error().message();
  EXPECT_EQ(plugin->source, src.string());
  EXPECT_EQ(plugin->package.path(), src.string());
  EXPECT_TRUE(stillTheSource(store, *plugin));

  // Renaming keeps the first folder alive under another name, and makePackage gives the new one
  // the same contents, so the path check passes and only the device and inode comparison tells
  // them apart.
  fs::rename(src, top.path() / "old");
  makePackage(src, "demo");
  auto swapped = stillTheSource(store, *plugin);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "development source was replaced: " + src.string());
}

}  // namespace
}  // namespace tolmar
