// "install" and "create" through the built launcher, with a fake system
// chooser first on its PATH: the chosen path is used as the chooser wrote it,
// a cancelled chooser is reported, and a second chooser never opens.
#include <algorithm>
#include <future>
#include <thread>

#include "bridge/bridge_fixture.h"

namespace tolmar::testkit {
namespace {

// What the stand-in zenity records: its arguments joined by spaces.
constexpr std::string_view fileChooserArgs =
    "--file-selection --title=Выберите tolmar.plugin.json --file-filter=tolmar.plugin.json | tolmar.plugin.json";
// The tests compare the logged arguments in full, so a changed title or option order in the
// launcher must be repeated here.
constexpr std::string_view folderChooserArgs =
    "--file-selection --directory --title=Выберите пустую папку для Rust-проекта TOLMAR";

class chooserTest : public bridgeTest {
 protected:
  // These paths are built from the base class's tools folder, which is constructed before them.
  fs::path answerFile = tools / "answer";
  fs::path argsFile = tools / "args";
  fs::path releaseFile = tools / "release";

  void SetUp() override {
    // The fake chooser logs its arguments, optionally waits for the test to
    // let it go, then prints the prepared answer and exits with its status.
    writeScript(tools / "zenity",
                "#!/bin/sh\necho \"$*\" >> '" + argsFile.string() + "'\n"
                "if [ -e '" + (tools / "hold").string() + "' ]; then\n"
                "  i=0; while [ ! -e '" + releaseFile.string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                "fi\n"
                "cat '" + answerFile.string() + "'\nexit $(cat '" + (tools / "status").string() + "' 2>/dev/null || echo 0)\n");
    // The fake never opens a window, but the launcher starts a chooser only where a display is named.
    extraEnvironment.push_back("DISPLAY=:0");
    bridgeTest::SetUp();
  }

  // The answer is not used up: it stays in force for later choosers until the next call replaces
  // it. A nonzero status stands for a cancelled dialog.
  void answer(std::string_view text, int status = 0) {
    writeFile(answerFile, text);
    writeFile(tools / "status", std::to_string(status));
  }

  // A package folder outside the registry, ready to install.
  fs::path package(std::string_view id) {
    fs::path dir = home / "packages" / std::string(id);
    writeFile(dir / "tolmar.plugin.json",
              std::string(R"({"api_version":1,"id":")") + std::string(id) +
                  R"(","name":"Pkg","version":"2.5","commands":[{"id":"go","title":"Go","executable":"tool"}]})");
    writeScript(dir / "tool", "#!/bin/sh\necho installed-and-ran\n");
    return dir;
  }
};

TEST_F(chooserTest, InstallUsesTheFileChooserAndRunsWhatItInstalled) {
  // The newline imitates a chooser's output; the install succeeds only if it is not taken as part
  // of the path.
  answer((package("pkg") / "tolmar.plugin.json").string() + "\n");
  httpResponse r = action("install");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"installed\":\"pkg\",\"version\":\"2.5\"}\n");
  EXPECT_EQ(readFile(argsFile), std::string(fileChooserArgs) + "\n");
  // Running the command shows that the tool was installed in a runnable state, not just that the
  // manifest was accepted.
  EXPECT_EQ(action("run", runBody("pkg", "go")).body, "{\"output\":\"installed-and-ran\"}\n");
}

TEST_F(chooserTest, CreateUsesTheFolderChooserAndKeepsItsFinalSlash) {
  // The space in the name checks that the path survives whole.
  fs::path target = home / "New Plugin";
  fs::create_directories(target);
  answer(target.string() + "/\n");
  httpResponse r = action("create");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"created\":"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(argsFile), std::string(folderChooserArgs) + "\n");
  EXPECT_TRUE(fs::exists(target / "tolmar.plugin.json"));
}

TEST_F(chooserTest, CancelledAndRelativeAnswers) {
  answer("", 1);
  EXPECT_EQ(action("install").body, "{\"error\":\"Выбор отменён.\"}\n");
  answer("relative/tolmar.plugin.json\n");
  EXPECT_EQ(action("create").body, "{\"error\":\"Нужен абсолютный путь.\"}\n");
  fs::remove(tools / "zenity");
  EXPECT_EQ(action("install").body, "{\"error\":\"Системный диалог выбора недоступен.\"}\n");
}

// Without a display the chooser is not started: zenity would end as if
// cancelled, and the person would not learn what to do.
TEST_F(chooserTest, WithoutADisplayTheChooserDoesNotOpen) {
  extraEnvironment = {"DISPLAY=", "WAYLAND_DISPLAY="};
  launcher.reset();
  startLauncher();
  answer((package("pkg") / "tolmar.plugin.json").string() + "\n");
  EXPECT_EQ(action("install").body, "{\"error\":\"Системный диалог выбора не открылся.\"}\n");
  EXPECT_EQ(action("create").body, "{\"error\":\"Системный диалог выбора не открылся.\"}\n");
  EXPECT_FALSE(fs::exists(argsFile));
}

TEST_F(chooserTest, ASecondChooserIsRefusedWhileOneIsOpen) {
  answer((package("pkg") / "tolmar.plugin.json").string() + "\n");
  // Must exist before the request, because the script looks for it just once, after logging its
  // arguments.
  writeFile(tools / "hold", "");
  // If an assertion below returns early, the future's destructor waits for this request; the
  // script's own bound of 400 rounds of 0.05 s, about 20 s, ends that wait.
  auto first = std::async(std::launch::async, [&] { return action("install"); });
  // A logged line means the chooser has started and the request is under way. The wait is bounded
  // at 200 × 20 ms, about 4 s.
  for (int i = 0; i < 200 && readFile(argsFile).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(readFile(argsFile).empty());

  for (const char* name : {"install", "create", "update"}) {
    // "pkg" is not installed yet, since the first request is still waiting, so "update" must
    // report the open dialog ahead of the missing plugin.
    httpResponse r = action(name, R"({"id":"pkg"})");
    EXPECT_EQ(r.status, 409) << name;
    EXPECT_EQ(r.body, "{\"error\":\"Уже открыт диалог выбора.\"}\n") << name;
  }
  // "example" needs no chooser and goes on meanwhile.
  httpResponse example = action("example");
  EXPECT_EQ(example.status, 200) << example.body;

  writeFile(releaseFile, "");
  EXPECT_EQ(first.get().body, "{\"installed\":\"pkg\",\"version\":\"2.5\"}\n");
  EXPECT_EQ(readFile(argsFile), std::string(fileChooserArgs) + "\n");  // the refused ones opened nothing
  // The lock is free again.
  fs::remove(tools / "hold");
  answer((package("pkg2") / "tolmar.plugin.json").string() + "\n");
  EXPECT_EQ(action("install").body, "{\"installed\":\"pkg2\",\"version\":\"2.5\"}\n");
}

TEST_F(chooserTest, UpdateUsesTheFileChooserAndUninstallRemoves) {
  fs::path pkg = package("pkg");
  answer((pkg / "tolmar.plugin.json").string() + "\n");
  ASSERT_EQ(action("install").status, 200);
  std::string manifest = readFile(pkg / "tolmar.plugin.json");
  manifest.replace(manifest.find("2.5"), 3, "2.6");
  writeFile(pkg / "tolmar.plugin.json", manifest);
  writeScript(pkg / "tool", "#!/bin/sh\necho updated\n");

  httpResponse r = action("update", R"({"id":"pkg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"installed\":\"pkg\",\"previous\":\"2.5\",\"version\":\"2.6\"}\n");
  EXPECT_EQ(readFile(argsFile), std::string(fileChooserArgs) + "\n" + std::string(fileChooserArgs) + "\n");
  EXPECT_EQ(action("run", runBody("pkg", "go")).body, "{\"output\":\"updated\"}\n");

  // Another plugin's package chosen on this card changes neither plugin.
  answer((package("pkg2") / "tolmar.plugin.json").string() + "\n");
  ASSERT_EQ(action("install").status, 200);
  answer((package("pkg2") / "tolmar.plugin.json").string() + "\n");
  EXPECT_EQ(action("update", R"({"id":"pkg"})").body, "{\"error\":\"chosen package is another plugin: pkg2\"}\n");
  EXPECT_EQ(action("run", runBody("pkg", "go")).body, "{\"output\":\"updated\"}\n");
  EXPECT_EQ(action("uninstall", R"({"id":"pkg2"})").body, "{\"uninstalled\":\"pkg2\"}\n");
  answer((pkg / "tolmar.plugin.json").string() + "\n");

  EXPECT_EQ(action("uninstall", R"({"id":"pkg"})").body, "{\"uninstalled\":\"pkg\"}\n");
  EXPECT_EQ(action("list").body, "{\"broken\":[],\"errors\":[],\"plugins\":[]}\n");
  EXPECT_EQ(action("uninstall", R"({"id":"pkg"})").body, "{\"error\":\"plugin is not installed: pkg\"}\n");
  EXPECT_EQ(action("update", R"({"id":"pkg"})").body, "{\"error\":\"plugin is not installed: pkg\"}\n");
}

TEST_F(chooserTest, NeitherChangesAPluginWhoseCommandRuns) {
  // "slow" runs until the test lets it end.
  const fs::path started = tools / "started";
  const fs::path finish = tools / "finish";
  // Written straight into the registry with version 1.0, so no chooser is involved. The script
  // signals its start, then waits for the finish file for at most about 20 s.
  plugin("slow", "go",
         "#!/bin/sh\ntouch '" + started.string() + "'\ni=0\n"
         "while [ ! -e '" + finish.string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\necho slow-done\n");
  fs::path slowPackage = home / "packages" / "slow";
  // The copy below creates only the last folder of its target, so the parent has to exist first.
  fs::create_directories(slowPackage.parent_path());
  fs::copy(registry() / "slow", slowPackage);
  answer((package("other") / "tolmar.plugin.json").string() + "\n");
  ASSERT_EQ(action("install").status, 200);

  auto run = std::async(std::launch::async, [&] { return action("run", runBody("slow", "go")); });
  // Without this wait the update could arrive before the command runs and would not be refused.
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started));

  const std::string refused = "{\"error\":\"plugin command is running: slow\"}\n";
  // Empties the log, which already holds the line from installing "other"; any text found
  // afterwards means a chooser opened.
  writeFile(argsFile, "");
  EXPECT_EQ(action("update", R"({"id":"slow"})").body, refused);
  EXPECT_EQ(readFile(argsFile), "");  // refused before any chooser opened
  EXPECT_EQ(action("uninstall", R"({"id":"slow"})").body, refused);
  // The card of another plugin, but the manifest chosen is the running one's:
  // a card updates only its own plugin.
  answer((slowPackage / "tolmar.plugin.json").string() + "\n");
  // "other" is idle, so the request gets as far as the chooser and fails on the id of the chosen
  // manifest.
  EXPECT_EQ(action("update", R"({"id":"other"})").body, "{\"error\":\"chosen package is another plugin: slow\"}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(registry())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The exact list also shows that the refused update left
  // no extra entry in the registry.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "slow"}));

  // Other plugins change meanwhile.
  EXPECT_EQ(action("uninstall", R"({"id":"other"})").body, "{\"uninstalled\":\"other\"}\n");

  writeFile(finish, "");
  // Waiting for the answer makes sure the command has ended before the next update, which would
  // otherwise be refused.
  EXPECT_EQ(run.get().body, "{\"output\":\"slow-done\"}\n");
  // The chooser still answers with the copied package, so both versions are 1.0: an update to the
  // same version is accepted.
  EXPECT_EQ(action("update", R"({"id":"slow"})").body,
            "{\"installed\":\"slow\",\"previous\":\"1.0\",\"version\":\"1.0\"}\n");
  EXPECT_EQ(action("uninstall", R"({"id":"slow"})").body, "{\"uninstalled\":\"slow\"}\n");
}

}  // namespace
}  // namespace tolmar::testkit
