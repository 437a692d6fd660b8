#include "common/base/terminal_text.h"

#include <gtest/gtest.h>

namespace tolmar {
namespace {

TEST(TerminalText, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plugin contains symbolic link: docs/readme", "plugin contains symbolic link: docs/readme"},
      {"plugin contains symbolic link: \x1b[31mRED\x1b[0m\nfake: line",
       "plugin contains symbolic link: \\x1b[31mRED\\x1b[0m\\nfake: line"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\t\a\b\f\v\x01\x1f\x7f ~", "\\r\\t\\a\\b\\f\\v\\x01\\x1f\\x7f ~"},
      // C1 controls as UTF-8, and the same bytes alone (8-bit CSI is 0x9b).
      {"x\xc2\x80y\xc2\x9b" "z\xc2\x9f", "x\\u0080y\\u009bz\\u009f"},
      {"x\x9b" "1m\x80", "x\\x9b1m\\x80"},
      // Invalid UTF-8 of other kinds: each byte on its own.
      {"\xff\xc0\xaf\xed\xa0\x80\xe2\x82", "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"},
      // Printable text beyond ASCII, and backslashes, stay as they are.
      {"\xc2\xa0\xc3\xa9 Сводка \xe2\x80\xa8 \xf0\x9f\x98\x80 C:\\x1b", "\xc2\xa0\xc3\xa9 Сводка \xe2\x80\xa8 \xf0\x9f\x98\x80 C:\\x1b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tolmar
