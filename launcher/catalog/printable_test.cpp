/*
 * Tests `isPrintable` and its table in three ways: the order the search relies on, a list of
 * chosen code points, and a comparison of the whole code space with the Unicode Character
 * Database. The last one parses the database itself and is skipped when none is found or its
 * version differs from the table's.
 */
#include "catalog/printable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tolmar {
namespace {

TEST(Printable, TableIsSortedDisjointAndWithinUnicode) {
  auto ranges = printableRanges();
  // Without a minimum size, an empty table would pass the loop below unnoticed.
  ASSERT_GT(ranges.size(), 100u);
  char32_t previousLast = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const printableRange& r = ranges[i];
    EXPECT_LE(r.first, r.last) << i;
    EXPECT_LE(r.last, 0x10FFFFu) << i;
    // A gap of at least one code point, or the two would be one range.
    if (i > 0) {
      // With a range ending at U+0377, the next may start at U+0379 or later; one starting at
      // U+0378 should have been merged.
      EXPECT_GT(r.first, previousLast + 1) << i;
    }
    previousLast = r.last;
  }
}

TEST(Printable, KnownCodePoints) {
  struct row {
    char32_t r;
    bool printable;
  };
  const row rows[] = {
      {0x00, false},    {0x1F, false},    {0x20, true},     {'A', true},      {0x7E, true},
      {0x7F, false},    {0x85, false},    {0xA0, false},    {0xAD, false},    {0xE9, true},
      {0x0300, true},   {0x0377, true},   {0x0378, false},  {0x0379, false},  {0x037A, true},
      {0x0600, false},  {0x2028, false},  {0x2029, false},  {0x200B, false},  {0x3000, false},
      {0x3042, true},   {0x4E00, true},   {0x9FFF, true},   {0xAC00, true},   {0xD7A3, true},
      {0xD800, false},  {0xDFFF, false},  {0xE000, false},  {0xFDD0, false},  {0xFEFF, false},
      {0xFFFD, true},   {0xFFFE, false},  {0xFFFF, false},  {0x1F600, true},  {0x1FFFE, false},
      {0x20000, true},  {0x31350, true},  {0x3134B, false}, {0xE0001, false}, {0xE0100, true},
      {0xF0000, false}, {0x10FFFD, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const row& x : rows) {
    // The cast is needed because C++20 deletes stream output of char32_t.
    EXPECT_EQ(isPrintable(x.r), x.printable) << std::hex << static_cast<unsigned long>(x.r);
  }
}

// The Unicode Character Database of the table's own version, when installed
// (Debian: unicode-data); TOLMAR_UNICODE_DATA names another folder.
std::string unicodeDataFolder() {
  const char* dir = std::getenv("TOLMAR_UNICODE_DATA");
  // A variable set to the empty string counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/unicode";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty text, so the version search finds nothing and the caller skips.
  if (!in) return {};
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every code point, read from UnicodeData.txt independently of the
// generator: printable exactly when its category is L, M, N, P or S, or it
// is the ASCII space. Code points the file does not list are unassigned.
TEST(Printable, MatchesTheUnicodeCharacterDatabase) {
  const std::string dir = unicodeDataFolder();
  const std::string readme = readAll(dir + "/ReadMe.txt");
  std::smatch m;
  static const std::regex versionLine("Version (\\d+\\.\\d+\\.\\d+) of the Unicode Standard");
  if (!std::regex_search(readme, m, versionLine)) {
    GTEST_SKIP() << "no Unicode Character Database in " << dir;
  }
  if (m[1].str() != printableUnicodeVersion()) {
    GTEST_SKIP() << dir << " holds Unicode " << m[1].str() << ", the table is of "
                 << printableUnicodeVersion() << ": regenerate it with scripts/printable_table.py";
  }
  std::ifstream data(dir + "/UnicodeData.txt");
  ASSERT_TRUE(data) << dir;

  std::vector<bool> expected(0x110000, false);
  std::string line;
  long first = -1;
  std::size_t lines = 0;
  while (std::getline(data, line)) {
    ++lines;
    std::size_t a = line.find(';');
    std::size_t b = line.find(';', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    long cp = std::stol(line.substr(0, a), nullptr, 16);
    std::string name = line.substr(a + 1, b - a - 1);
    char category = line.at(b + 1);
    // Large blocks are listed as two lines, First and Last. The First line just stores its code
    // point; the Last line then fills everything from there to its own.
    if (name.ends_with(", First>")) {
      first = cp;
      continue;
    }
    long lo = name.ends_with(", Last>") ? first : cp;
    first = -1;
    // A Last line with no First before it leaves `lo` at -1 and stops here, before it could index
    // the vector.
    ASSERT_GE(lo, 0) << line;
    bool graphic = std::string_view("LMNPS").find(category) != std::string_view::npos;
    // U+0020 is named separately because its category, Zs, is not among the accepted letters.
    for (long c = lo; c <= cp; ++c) expected[c] = graphic || c == 0x20;
  }
  ASSERT_GT(lines, 30000u);

  std::size_t differ = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // `differ` rises only on a mismatch, so ten are reported and the rest merely counted.
    if (isPrintable(c) != expected[c] && ++differ <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned long>(c) << " printable "
                    << isPrintable(c) << ", data says " << expected[c];
    }
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace tolmar
