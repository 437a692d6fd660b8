// "install" and "create" through the built launcher, with a fake system
// chooser first on its PATH: the chosen path is used as the chooser wrote it,
// a cancelled chooser is reported, and a second chooser never opens.
#include <future>
#include <thread>

#include "bridge/bridge_fixture.h"

namespace tolmar::testkit {
namespace {

// What the stand-in zenity records: its arguments joined by spaces.
constexpr std::string_view fileChooserArgs =
    "--file-selection --title=Выберите tolmar.plugin.json --file-filter=tolmar.plugin.json | tolmar.plugin.json";
constexpr std::string_view folderChooserArgs =
    "--file-selection --directory --title=Выберите пустую папку для Rust-проекта TOLMAR";

class chooserTest : public bridgeTest {
 protected:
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
    bridgeTest::SetUp();
  }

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
  answer((package("pkg") / "tolmar.plugin.json").string() + "\n");
  httpResponse r = action("install");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"installed\":\"pkg\",\"version\":\"2.5\"}\n");
  EXPECT_EQ(readFile(argsFile), std::string(fileChooserArgs) + "\n");
  EXPECT_EQ(action("run", runBody("pkg", "go")).body, "{\"output\":\"installed-and-ran\"}\n");
}

TEST_F(chooserTest, CreateUsesTheFolderChooserAndKeepsItsFinalSlash) {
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
  EXPECT_EQ(action("install").body, "{\"error\":\"Выбор отменён или системный диалог недоступен.\"}\n");
  answer("relative/tolmar.plugin.json\n");
  EXPECT_EQ(action("create").body, "{\"error\":\"Нужен абсолютный путь.\"}\n");
  fs::remove(tools / "zenity");
  EXPECT_EQ(action("install").body, "{\"error\":\"Выбор отменён или системный диалог недоступен.\"}\n");
}

TEST_F(chooserTest, ASecondChooserIsRefusedWhileOneIsOpen) {
  answer((package("pkg") / "tolmar.plugin.json").string() + "\n");
  writeFile(tools / "hold", "");
  auto first = std::async(std::launch::async, [&] { return action("install"); });
  for (int i = 0; i < 200 && readFile(argsFile).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(readFile(argsFile).empty());

  for (const char* name : {"install", "create"}) {
    httpResponse r = action(name);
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

}  // namespace
}  // namespace tolmar::testkit
