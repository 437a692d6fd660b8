/*
 * Decodes UTF-8 one sequence at a time and bases validation, quoting, splitting and trimming on
 * that one decoder. The public functions walk a byte offset forward by the length decodeAt
 * reports. A length of 0 means malformed input, and the caller must then choose its own step,
 * since adding 0 would never end: validation stops, quoting escapes one byte, and the two white
 * space functions take the byte as ordinary text. The views returned by splitting and trimming
 * point into the caller's buffer, which must outlive them.
 */
#include "utf8.h"

#include <cstdint>
#include <cstdio>

namespace tolmar::selection {
namespace {

// One decoded character: its code point and how many bytes it took; a length
// of 0 marks a byte that does not start a valid sequence.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

// Needs pos < text.size(), because the lead byte is read unchecked. For C3 A9 the lead gives 3 and
// the result is (3 << 6) | 0x29 = 0xE9, length 2.
Decoded decodeAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the failure
  // branch, as do stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  // Must come before the loop, which reads length - 1 further bytes without a bounds check.
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, and F4 90 80 80 to 0x110000; both pass the
  // lead byte test and fail only here.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void appendHexEscape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out.append(buf);
}

}  // namespace

bool validUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

std::string quoteEscaped(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.length == 0) {
      // The cast keeps a negative char from being sign-extended, which would print FFFFFFFF
      // instead of FF.
      appendHexEscape(out, "\\x%02X", static_cast<std::uint8_t>(text[pos]));
      ++pos;
      continue;
    }
    switch (d.code) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case 0: out.append("\\0"); break;
      default:
        if (d.code < 0x20 || (d.code >= 0x7F && d.code <= 0x9F)) {
          appendHexEscape(out, "\\u{%x}", static_cast<unsigned>(d.code));
        } else {
          out.append(text.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

std::vector<std::string_view> splitWhiteSpace(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < line.size()) {
    Decoded d = decodeAt(line, pos);
    if (d.length == 0) d = {0xFFFD, 1};  // callers pass valid text; never loop forever
    if (isWhiteSpace(d.code)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.length;
  }
  // A field is stored when white space ends it, so one that reaches the end of the line is still
  // open here.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

std::string_view trimEndWhiteSpace(std::string_view line) {
  // Offset just past the last character that is not white space; it stays 0 for a blank line,
  // which gives an empty view.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    Decoded d = decodeAt(line, pos);
    if (d.length == 0) d = {0xFFFD, 1};
    pos += d.length;
    if (!isWhiteSpace(d.code)) end = pos;
  }
  return line.substr(0, end);
}

}  // namespace tolmar::selection
