// Which code points quoted text may write as they are.
//
// Printable means assigned and visible: a letter, mark, number, punctuation
// or symbol (Unicode general categories L, M, N, P and S), or the ASCII
// space. Controls, format characters, the other spaces and separators,
// private use, surrogates, noncharacters and every code point not yet
// assigned are not. The answer comes from a table generated from the Unicode
// Character Database (printable_table.inc, written by
// scripts/printable_table.py), so it changes only when the table is
// regenerated from a newer version.
//
// Pure functions over constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolmar {

struct printableRange {
  char32_t first, last;
};

bool isPrintable(char32_t r);

// The table behind isPrintable: sorted, disjoint ranges with gaps between
// them, and the Unicode version it was made from. For tests.
std::span<const printableRange> printableRanges();
std::string_view printableUnicodeVersion();

}  // namespace tolmar
