/*
 * Scans the bytes once, left to right: ASCII is kept or escaped by value alone, while a higher
 * byte starts a UTF-8 check that decides whether a whole sequence is copied, a C1 control is
 * spelled out or one byte is escaped.
 */
#include "common/base/terminal_text.h"

#include "common/base/result.h"

namespace tolmar {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view prefix, unsigned value) {
  out += prefix;
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
}

// Length of the valid UTF-8 sequence that starts at text[i] (2 to 4), or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t len = 0;
  unsigned cp = 0;
  unsigned min = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, cp = c & 0x1fu, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, cp = c & 0x0fu, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
  // bounds.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3fu);
  }
  // Overlong forms and surrogates fail here: ed a0 80 decodes to 0xd800 and gives 0.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      Error::appendEscapingControls(out, text.substr(i, 1));
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = sequenceLength(text, i);
    if (len == 0) {
      appendHex(out, "\\x", c);
      // Skips one byte only, since the next may start a valid sequence.
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // After 0xc2 the second byte equals the code point: c2 9b is U+009B.
      appendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tolmar
