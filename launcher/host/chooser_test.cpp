// Tests of the path chooser, with fake chooser programs.
#include "host/chooser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::scratchFolder;
using testkit::writeScript;

// Runs pickPathWith against small shell scripts that stand in for the system's chooser, so each
// way a chooser can end is produced on demand. The fixture writes the script into a scratch folder
// and hands back the command to run it; the tests then compare the returned path or the exact
// error text. Each call of the helper writes to the same file name, so a command it returned
// earlier runs whichever script was written last.
class PickPathTest : public ::testing::Test {
 protected:
  scratchFolder dir;
  std::optional<platform::toolCommand> chooser(std::string_view script) {
    std::filesystem::path path = dir.path() / "chooser";
    writeScript(path, "#!/bin/sh\n" + std::string(script));
    return platform::toolCommand{path.string(), {}};
  }
};

TEST_F(PickPathTest, TheAnswerLosesOneLineFeedThenOneCarriageReturn) {
  struct scenario {
    const char* output;
    // Null when the answer must be refused as not absolute.
    const char* path;
  };
  // The doubled backslashes reach the script's printf, which turns them into the real bytes. Order
  // matters: "/a\r\n" loses both, but in "/a\n\r" the line feed is not last when it is looked for,
  // so only the carriage return goes and "/a\n" remains.
  for (const scenario& c : std::vector<scenario>{
           {"/Users/me/New Plugin/\\n", "/Users/me/New Plugin/"},
           {"/a/tolmar.plugin.json", "/a/tolmar.plugin.json"},
           {"/a\\r\\n", "/a"},
           {"/a\\n\\n", "/a\n"},
           {"/a\\r\\r\\n", "/a\r"},
           {"/a\\n\\r", "/a\n"},
           {" /a \\n", nullptr},
           {"relative/path\\n", nullptr},
           {"\\n", nullptr},
           {"", nullptr},
       }) {
    Result<std::string> r = pickPathWith(chooser(std::string("printf '") + c.output + "'\n"), true, 5s);
    if (c.path) {
      ASSERT_TRUE(r.ok()) << c.output << ": " << r.error().message();
      EXPECT_EQ(*r, c.path) << c.output;
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.error().message(), "Нужен абсолютный путь.") << c.output;
    }
  }
}

// The person is told which of these happened, since each needs another step.
TEST_F(PickPathTest, CancelledMissingUnopenedOrTimedOutChoosers) {
  const std::string cancelled = "Выбор отменён.";
  const std::string missing = "Системный диалог выбора недоступен.";
  const std::string notOpened = "Системный диалог выбора не открылся.";
  EXPECT_EQ(pickPathWith(std::nullopt, true, 5s).error().message(), missing);
  EXPECT_EQ(pickPathWith(platform::toolCommand{dir.str("missing"), {}}, true, 5s).error().message(), notOpened);
  struct scenario {
    const char* script;
    const std::string& message;
  };
  // The exit status is judged before the output, so the first row is a cancel although it printed
  // a path. The row with "(-128)" also contains "execution error" and counts as a cancel because
  // that number is looked for first.
  for (const scenario& c : std::vector<scenario>{
           {"printf '/a\\n'\nexit 1\n", cancelled},
           {"echo 'Gtk-Message: GtkDialog mapped without a transient parent' >&2\nexit 1\n", cancelled},
           // Warnings GTK prints on many desktops, whose words once read as "no display".
           {"echo '(zenity:7): Gtk-WARNING **: Theme parsing error: gtk.css:68:35: unknown pseudoclass' >&2\n"
            "echo 'Gdk-Message: display scale is 2' >&2\nexit 1\n",
            cancelled},
           {"echo 'execution error: User canceled. (-128)' >&2\nexit 1\n", cancelled},
           // What zenity (GTK 3, and GTK 4) says when DISPLAY names no display.
           {"echo '(zenity:7): Gtk-WARNING **: 15:39:19.627: cannot open display: :99' >&2\nexit 1\n", notOpened},
           {"echo '(zenity:7): Gtk-WARNING **: Failed to open display' >&2\nexit 1\n", notOpened},
           {"exit 5\n", notOpened},
           {"echo 'execution error: No user interaction allowed. (-1713)' >&2\nexit 1\n", notOpened},
           {"exit 255\n", notOpened},
           {"kill -9 $$\n", notOpened},
       }) {
    EXPECT_EQ(pickPathWith(chooser(c.script), true, 5s).error().message(), c.message) << c.script;
  }

  // No display: the chooser is not even started.
  const std::string ran = dir.str("ran");
  EXPECT_EQ(pickPathWith(chooser("touch '" + ran + "'\nprintf '/a\\n'\n"), false, 5s).error().message(), notOpened);
  EXPECT_FALSE(std::filesystem::exists(ran));
  // With neither chooser nor display, the missing chooser is reported, as it is checked first.
  EXPECT_EQ(pickPathWith(std::nullopt, false, 5s).error().message(), missing);

  auto started = std::chrono::steady_clock::now();
  // A valid path is already printed, yet the deadline wins over it. The message names three
  // minutes whatever limit was passed, here 200 ms.
  EXPECT_EQ(pickPathWith(chooser("printf '/a\\n'\nexec sleep 30\n"), true, 200ms).error().message(),
            "Диалог выбора закрыт: он был открыт дольше трёх минут.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(PickPathTest, TheChooserGetsItsArguments) {
  std::filesystem::path path = dir.path() / "chooser";
  // The shell's printf repeats its format for each argument, so the bars show where each one ended
  // and "a b" must arrive unsplit. The leading slash lets the answer pass as an absolute path.
  writeScript(path, "#!/bin/sh\nprintf '/%s|' \"$@\"\n");
  Result<std::string> r = pickPathWith(platform::toolCommand{path.string(), {"-e", "a b"}}, true, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/-e|/a b|");
}

}  // namespace
}  // namespace tolmar
