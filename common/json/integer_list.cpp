#include "common/json/integer_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tolmar::json::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

constexpr std::uint64_t powersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the eight digits of `x`, one a byte, 0 to 9 each, the first
// in the lowest byte.
std::uint64_t eightDigits(std::uint64_t x) {
  x = x * 10 + (x >> 8);  // pairs
  return (((x & 0x000000FF000000FF) * 0x000F424000000064) +
          (((x >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
}

// Reads the digits at `p` into `value`; false when there are more than the
// 19 a signed 64-bit integer can need.
bool readDigits(const char*& p, const char* end, std::uint64_t& value) {
  value = 0;
  int count = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      const std::uint64_t x = chunk ^ 0x3030303030303030;  // a digit byte becomes 0..9
      // The high bit of each byte that is not a digit. A carry can only
      // spoil the bytes above the first such byte, and only its place counts.
      const std::uint64_t others = ((x + 0x7676767676767676) | x) & 0x8080808080808080;
      const int n = others == 0 ? 8 : std::countr_zero(others) / 8;
      if (n == 0) return true;
      const std::uint64_t chunkValue = eightDigits(x << (8 * (8 - n)));
      value = count == 0 ? chunkValue : value * powersOfTen[n] + chunkValue;
      if ((count += n) > 19) return false;
      p += n;
      if (n < 8) return true;
    }
  }
  for (; p != end && isDigit(*p); ++p) {
    if (++count > 19) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return true;
}

// The number of commas in [p, end), sixteen bytes at a time in the vector
// registers every target has (the compiler's generic vectors).
std::size_t commasIn(const char* p, const char* end) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  std::size_t count = 0;
  while (end - p >= 16) {
    // A lane counts one up for each comma (a comparison gives all ones,
    // taken away modulo 256); it may do so 255 times.
    bytes lanes{};
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
      bytes chunk;
      std::memcpy(&chunk, p, 16);
      lanes -= (bytes)(chunk == ',');
    }
    for (int i = 0; i < 16; ++i) count += lanes[i];
  }
  for (; p != end; ++p) count += *p == ',' ? 1 : 0;
  return count;
}

// The high bit of each byte of `chunk` that is a comma; no carry crosses a
// byte.
std::uint64_t commaBits(std::uint64_t chunk) {
  const std::uint64_t x = chunk ^ 0x2C2C2C2C2C2C2C2C;  // a comma becomes 0
  const std::uint64_t low = 0x7F7F7F7F7F7F7F7F;
  return ~(((x & low) + low) | x | low);
}

// The integer literal that fills [p, e) exactly, when it is one in the
// signed 64-bit range other than -0. Reads no byte at or past `textEnd`.
bool wholeLiteral(const char* p, const char* e, const char* textEnd, std::int64_t& out) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const std::size_t length = static_cast<std::size_t>(e - p);
  if (length == 0 || length > 19 || (*p == '0' && length > 1)) return false;
  if (length <= 8 && textEnd - p >= 8) {
    // The common case: one word holds all the digits.
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    const std::uint64_t x = (chunk ^ 0x3030303030303030) << (8 * (8 - length));
    if ((((x + 0x7676767676767676) | x) & 0x8080808080808080) != 0) return false;
    const std::uint64_t value = eightDigits(x);
    if (negative && value == 0) return false;
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
  }
  std::uint64_t value = 0;
  for (const char* q = p; q != e;) {
    const std::size_t n = std::min<std::size_t>(8, static_cast<std::size_t>(e - q));
    if (textEnd - q >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, q, 8);
      const std::uint64_t x = chunk ^ 0x3030303030303030;
      const std::uint64_t others = ((x + 0x7676767676767676) | x) & 0x8080808080808080;
      if (others << (8 * (8 - n)) != 0) return false;  // a byte of these n is no digit
      value = value * powersOfTen[n] + eightDigits(x << (8 * (8 - n)));
    } else {
      for (const char* end = q + n; q != end; ++q) {
        if (!isDigit(*q)) return false;
        value = value * 10 + static_cast<std::uint64_t>(*q - '0');
      }
      continue;
    }
    q += n;
  }
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  if (negative ? value == 0 || value > largest + 1 : value > largest) return false;
  out = static_cast<std::int64_t>(negative ? 0 - value : value);
  return true;
}

}  // namespace

std::size_t findListAfterName(std::string_view text, std::string_view name, std::size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + std::min(from, text.size());
  while (p != end) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) return npos;
    const char* q = static_cast<const char*>(found) + 1;
    p = q;
    if (static_cast<std::size_t>(end - q) <= name.size()) return npos;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(q[i]) == lower(name[i]);
    }
    if (!same || q[name.size()] != '"') continue;
    const char* r = skipSpace(q + name.size() + 1, end);
    if (r == end || *r != ':') continue;
    r = skipSpace(r + 1, end);
    if (r == end || *r != '[') continue;
    return static_cast<std::size_t>(r + 1 - begin);
  }
  return npos;
}

std::size_t readIntegerList(std::string_view text, std::size_t at, std::vector<std::int64_t>& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const std::size_t before = out.size();
  auto declined = [&] {
    out.resize(before);
    return npos;
  };
  const char* p = skipSpace(begin + std::min(at, text.size()), end);
  if (p == end) return npos;
  if (*p == ']') return static_cast<std::size_t>(p - begin);
  // The list ends at the first "]" if anywhere: one item a comma at most
  // before it gives room for all of them at once.
  if (const void* found = std::memchr(p, ']', static_cast<std::size_t>(end - p))) {
    const char* const close = static_cast<const char*>(found);
    out.reserve(before + 1 + commasIn(p, close));
    if constexpr (std::endian::native == std::endian::little) {
      // The items that end in a comma, found eight bytes at a time: each is
      // read on its own, so the reads need not wait for each other. The
      // first that is not a bare literal, and the last item, are left to
      // the loop below.
      const char* item = p;
      for (const char* word = p; close - word >= 8; word += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, word, 8);
        bool plain = true;
        for (std::uint64_t commas = commaBits(chunk); commas != 0 && plain; commas &= commas - 1) {
          const char* const comma = word + std::countr_zero(commas) / 8;
          std::int64_t value;
          plain = wholeLiteral(item, comma, end, value);
          if (plain) {
            out.push_back(value);
            item = comma + 1;
          }
        }
        if (!plain) break;
      }
      p = skipSpace(item, end);
      if (p == end) return declined();
    }
  }
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    std::uint64_t value;
    if (!readDigits(p, end, value) || p == digits || p == end) return declined();
    // "01" is not JSON.
    if (*digits == '0' && p - digits > 1) return declined();
    if (negative) {
      // -0 keeps its own text elsewhere: not the common shape.
      if (value == 0 || value > largest + 1) return declined();
      out.push_back(static_cast<std::int64_t>(0 - value));
    } else {
      if (value > largest) return declined();
      out.push_back(static_cast<std::int64_t>(value));
    }
    // A fraction, an exponent or anything else after the digits declines.
    if (isSpace(*p)) {
      p = skipSpace(p, end);
      if (p == end) return declined();
    }
    if (*p == ']') return static_cast<std::size_t>(p - begin);
    if (*p != ',') return declined();
    ++p;
    if (p != end && isSpace(*p)) p = skipSpace(p, end);
    if (p == end) return declined();
  }
}

}  // namespace tolmar::json::detail
