#include "catalog/printable.h"

#include <algorithm>

namespace tolmar {

namespace {
#include "catalog/printable_table.inc"
}  // namespace

bool isPrintable(char32_t r) {
  // Most text is ASCII; it never reaches the search.
  if (r < 0x7F) return r >= 0x20;
  // The first range that ends at or after r holds r if any range does.
  const auto* end = std::end(kPrintableRanges);
  const auto* it = std::lower_bound(std::begin(kPrintableRanges), end, r,
                                    [](const printableRange& x, char32_t v) { return x.last < v; });
  return it != end && it->first <= r;
}

std::span<const printableRange> printableRanges() { return kPrintableRanges; }

std::string_view printableUnicodeVersion() { return kPrintableUnicodeVersion; }

}  // namespace tolmar
