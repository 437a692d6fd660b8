/*
 * Tests the SDK description, the filling of a new plugin folder, the derivation of ids from folder
 * names, and the rollback. A fixture writes a small SDK into a scratch folder before each test,
 * and the tests then spoil single files or choose awkward targets. Expected errors are compared as
 * whole messages, so a change in wording or in the order of the checks shows up here.
 */
#include "catalog/sdk.h"

#include <gtest/gtest.h>

#include <functional>

#include "catalog/catalog_store.h"
#include "catalog/catalog_test_support.h"
#include "catalog/manifest.h"

namespace tolmar {
namespace {

using namespace catalogtest;

class Sdk : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(sdk / "README.md", "# Guide <ok> & \xff\n");
    writeFile(sdk / "AGENTS.md", "agents\n");
    // The unsorted keys and the spellings 2.0 and 1e2 must come out sorted, as 2 and 100.
    writeFile(sdk / "plugin.schema.json", R"({"type":"object","b":2.0,"a":[1e2,true,null]})");
    writeFile(sdk / "rust" / "tolmar.plugin.json", manifestText("starter"));
    writeFile(sdk / "rust" / "Cargo.toml", "[package]\n");
    writeFile(sdk / "rust" / "src" / "main.rs", "fn main() {}\n");
    // The one executable file, there to show that the copy keeps its mode.
    writeFile(sdk / "rust" / "bin" / "tool", "#!/bin/sh\n", 0755);
  }
  catalogStore store() const { return catalogStore{sdk.string(), dir.str("reg")}; }
  Result<json::Value> make(const std::string& folder) const { return store().template_(folder); }

  // Must be declared before `sdk`, whose initializer uses its path.
  scratch dir;
  fs::path sdk = dir.path() / "sdk";
};

TEST_F(Sdk, DescribesTheSdk) {
  auto d = store().descriptor();
  ASSERT_TRUE(d) << d.error().message();
  const std::string s = sdk.string();
  // Compares the whole text, so an added, renamed or dropped member fails the test.
  EXPECT_EQ(json::write(*d),
            R"({"api_version":1,"cli":{"describe":"tolmar-launcher --plugin-sdk",)"
            R"("install":"tolmar-launcher --install-plugin \u003cmanifest\u003e",)"
            R"("list":"tolmar-launcher --list-plugins",)"
            R"("scaffold":"tolmar-launcher --new-plugin \u003cdirectory\u003e"},)"
            R"("example_manifest":{"api_version":1,"commands":[{"executable":"bin/tool","id":"run","title":"Run"}],)"
            R"("id":"starter","name":"Demo","version":"1.0.0"},)"
            R"("execution":{"environment":{"TOLMAR_COMMAND_ID":"invoked command ID",)"
            R"("TOLMAR_MCP_INSTANCE":"X-TOLMAR-Instance header value",)"
            R"("TOLMAR_MCP_URL":"local JSON-RPC endpoint of the originating editor window"},)"
            R"("error":"Exit nonzero. Write the reason to stderr.",)"
            R"("success":"Exit 0. Write a UTF-8 message to stdout."},)"
            R"("guide":"# Guide \u003cok\u003e \u0026 )" "\xef\xbf\xbd" R"(\n",)"
            R"("installation_directory":")" + dir.str("reg") + R"(",)"
            R"("installed_sdk_directory":")" + s + R"(",)"
            R"("manifest_filename":"tolmar.plugin.json",)"
            R"("manifest_schema":{"a":[100,true,null],"b":2,"type":"object"},)"
            R"("mcp":{"describe_tool":"tolmar_plugin_sdk","list_tool":"tolmar_list_plugins",)"
            R"("model_operations":"tools/list","resource":"tolmar://plugins/sdk"},)"
            R"("name":"TOLMAR macOS plugin SDK","platform":"macos","template_language":"Rust"})");
}

TEST_F(Sdk, DescriptorFailsOnAnyMissingOrBrokenDocument) {
  fs::remove(sdk / "README.md");
  EXPECT_EQ(store().descriptor().error().message(),
            "open " + sdk.string() + "/README.md: no such file or directory");
  // README.md is still missing, but the starter's manifest is read before the guide, so its parse
  // error is the one reported.
  writeFile(sdk / "rust" / "tolmar.plugin.json", "{\"a\":");
  EXPECT_EQ(store().descriptor().error().message(), json::parse("{\"a\":").error().message());
}

TEST_F(Sdk, FillsAnEmptyFolder) {
  // Neither "new" nor "hello" exists yet, so missing parents have to be made too.
  const fs::path out = dir.path() / "new" / "hello";
  auto r = make(out.string());
  ASSERT_TRUE(r) << r.error().message();
  // Reported resolved (a temporary folder may lie behind a link, as on macOS).
  const std::string resolved = (fs::canonical(dir.path()) / "new" / "hello").string();
  EXPECT_EQ(json::write(*r), R"({"created":")" + resolved + R"("})");
  EXPECT_EQ(namesIn(out), (std::vector<std::string>{"AGENTS.md", "Cargo.toml", "README.md", "bin",
                                                    "plugin.schema.json", "src", "tolmar.plugin.json"}));
  EXPECT_EQ(modeOf(out / "README.md"), 0644u);
  EXPECT_EQ(modeOf(out / "bin" / "tool"), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "new"), 0755u);
  auto manifest = readPackage(out.string());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->ID, "hello");
  // Only the id changed: the rest of the starter's text is as shipped.
  std::string shipped = readFile(sdk / "rust" / "tolmar.plugin.json");
  // Searched for with its quotes, so that the id is matched as a whole JSON string.
  const std::string shippedID = "\"" + readPackage((sdk / "rust").string())->ID + "\"";
  shipped.replace(shipped.find(shippedID), shippedID.size(), "\"hello\"");
  EXPECT_EQ(readFile(out / "tolmar.plugin.json"), shipped);
}

TEST(PackageIDFromFolderName, AlwaysAValidID) {
  // In "--a..b  c--" repeated dots and dashes shrink first, giving "-a.b-c-", and trimming leaves
  // "a.b-c". The Greek name becomes dashes alone, which trimming removes, so the fallback is used.
  // In the last row the cut at 96 leaves 95 letters and a dot, and the dot is then trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello"},
      {"My Plugin", "my-plugin"},
      {"room.area_2", "room.area_2"},
      {"--a..b  c--", "a.b-c"},
      {".hidden", "hidden"},
      // Russian names, each of its own; only what has no Latin letters left is "plugin".
      {"Плагин", "plagin"},
      {"x Плагин", "x-plagin"},
      {"Площадь помещений", "ploshchad-pomeshchenii"},
      {"Съёмка_Объектов", "semka_obektov"},
      {"ЖЁЛТЫЙ ЦВЕТ", "zheltyi-tsvet"},
      {"Ьъ", "plugin"},
      {"Ωμέγα", "plugin"},
      {"Ѣ-план", "plan"},
      {"", "plugin"},
      {std::string(100, 'a') + "-b", std::string(96, 'a')},
      {std::string(95, 'a') + ".b", std::string(95, 'a')},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(packageIDFromFolderName(name), id) << name;
    // Checked with the validator as well, so that the expected ids above cannot drift from what
    // the catalog accepts.
    EXPECT_TRUE(validPackageID(packageIDFromFolderName(name))) << name;
  }
}

TEST_F(Sdk, RefusesUnsuitableFolders) {
  EXPECT_EQ(make("   ").error().message(), "choose an empty directory");
  EXPECT_EQ(make("").error().message(), "choose an empty directory");

  // A hidden file is enough to make a folder count as occupied.
  writeFile(dir.path() / "busy" / ".hidden", "");
  EXPECT_EQ(make(dir.str("busy")).error().message(), "Rust template requires an empty directory");

  // Made, then refused, and left in place empty.
  EXPECT_EQ(make((sdk / "inside" / "x").string()).error().message(),
            "choose a directory outside the installed SDK");
  EXPECT_TRUE(fs::is_directory(sdk / "inside" / "x"));
  EXPECT_TRUE(namesIn(sdk / "inside" / "x").empty());
  // The SDK folder itself is refused for not being empty, because that check comes before the one
  // for lying inside the SDK.
  EXPECT_EQ(make(sdk.string()).error().message(), "Rust template requires an empty directory");

  // With a plain file as the parent, the message names that file and not the folder below it.
  writeFile(dir.path() / "file", "");
  EXPECT_EQ(make(dir.str("file") + "/x").error().message(),
            "mkdir " + dir.str("file") + ": not a directory");
}

TEST_F(Sdk, FillsTheTargetOfALink) {
  fs::create_directories(dir.path() / "real");
  makeLink(dir.path() / "alias", dir.str("real"));
  auto r = make(dir.str("alias"));
  ASSERT_TRUE(r) << r.error().message();
  // The result must name the folder behind the link, not the link.
  auto resolved = fs::canonical(dir.path() / "real").string();
  EXPECT_EQ(json::write(*r), R"({"created":")" + resolved + R"("})");
  EXPECT_TRUE(fs::exists(dir.path() / "real" / "AGENTS.md"));
}

TEST_F(Sdk, RollsBackEverythingItCopiedOnFailure) {
  // `spoil` damages the fresh SDK in one way, and `error` is the full message expected from it.
  struct row {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  const fs::path out = dir.path() / "out";
  // Messages name the resolved folders.
  const fs::path real = fs::canonical(dir.path());
  // "clash" and "missing agents" fail at the shared documents, after the starter tree has been
  // copied, so there are files to take back. The other two rows put an entry into the starter tree
  // that the copy refuses.
  const row rows[] = {
      {"clash", [&] { writeFile(sdk / "rust" / "AGENTS.md", "mine"); },
       "open " + (real / "out").string() + "/AGENTS.md: file exists"},
      {"missing agents", [&] { fs::remove(sdk / "AGENTS.md"); },
       "open " + (real / "sdk").string() + "/AGENTS.md: no such file or directory"},
      {"link", [&] { makeLink(sdk / "rust" / "src" / "zz", "main.rs"); },
       "plugin contains symbolic link: src/zz"},
      {"fifo", [&] { makeFifo(sdk / "rust" / "src" / "pipe"); },
       "unsupported package file: src/pipe"},
  };
  for (const row& r : rows) {
    // Called again by hand because the loop removes the SDK after each row; otherwise one row's
    // damage would carry over to the next.
    SetUp();
    r.spoil();
    auto result = make(out.string());
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().message(), r.error) << r.name;
    // The target was made before the guard existed, so it outlives the rollback. It must also be
    // empty, or the next row would be refused as occupied.
    EXPECT_TRUE(fs::is_directory(out)) << r.name;
    EXPECT_TRUE(namesIn(out).empty()) << r.name;
    fs::remove_all(sdk);
  }
}

TEST(RollBack, RemovesLastFirstAndKeepsFoldersOthersWroteInto) {
  scratch dir;
  const fs::path a = dir.path() / "a";
  writeFile(a / "mine", "");
  writeFile(a / "theirs", "");
  fs::create_directories(dir.path() / "b");
  writeFile(dir.path() / "b" / "mine", "");
  // Parents come before their contents, as in the copy. Going backwards, b/mine goes first and
  // then the emptied b; a/mine goes too, but a still holds "theirs", so its removal fails and is
  // ignored.
  rollBack({a.string(), (a / "mine").string(), dir.str("b"), dir.str("b/mine")});
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(namesIn(a), std::vector<std::string>{"theirs"});
}

}  // namespace
}  // namespace tolmar
