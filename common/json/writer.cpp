// Writing Values as compact JSON text.
#include <algorithm>
#include <array>
#include <vector>

#include "common/json/json.h"

namespace tolmar::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes a string may carry as they are, for each escaping setting.
constexpr std::array<bool, 256> copiedBytes(bool escapeHtml) {
  // Bytes from 0x80 up stay false, so they end a plain run and reach the UTF-8 check in
  // appendString.
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  if (escapeHtml) table['<'] = table['>'] = table['&'] = false;
  return table;
}
constexpr std::array<bool, 256> kCopied = copiedBytes(false);
constexpr std::array<bool, 256> kCopiedEscapingHtml = copiedBytes(true);

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included). `cp` receives the code point.
std::size_t utf8Sequence(std::string_view s, std::size_t i, unsigned& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len;
  unsigned min;
  // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 only values past U+10FFFF,
  // so neither counts as a lead byte.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char t = byte(i + k);
    if ((t & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (t & 0x3f);
  }
  // The lead byte alone does not rule out every overlong form: e0 80 af decodes to 0x2f, below the
  // three-byte minimum of 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void appendObject(std::string& out, const Value& value, const WriteOptions& options);

// Recurses through arrays, and through appendObject and appendMember for objects, so call stack
// use grows with the nesting of the value.
void appendAny(std::string& out, const Value& value, const WriteOptions& options) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += value.asBool() ? "true" : "false"; break;
    case Kind::Number: value.appendNumberText(out); break;
    case Kind::String: appendString(out, value.asString(), options); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendAny(out, item, options);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: appendObject(out, value, options); break;
    // Raw text goes out exactly as held, so the escaping option has no effect inside it.
    case Kind::Raw: out += value.rawText(); break;
  }
}

void appendMember(std::string& out, const Member& m, bool first, const WriteOptions& options) {
  if (!first) out.push_back(',');
  appendString(out, m.name, options);
  out.push_back(':');
  appendAny(out, m.value, options);
}

void appendObject(std::string& out, const Value& value, const WriteOptions& options) {
  const Members& members = value.members();
  out.push_back('{');
  // A record keeps its members in stored order; other objects are written by name.
  if (value.isRecord()) {
    for (std::size_t i = 0; i < members.size(); ++i) appendMember(out, members[i], i == 0, options);
  } else if (std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
               return !(a.name < b.name);
             }) == members.end()) {
    // A map already in strictly ascending order, as most parsed ones are.
    for (std::size_t i = 0; i < members.size(); ++i) appendMember(out, members[i], i == 0, options);
  } else {
    // The pointers refer to members inside value, which stays unchanged while they are in use.
    const std::vector<const Member*> order = mapOrder(members);
    for (std::size_t i = 0; i < order.size(); ++i) appendMember(out, *order[i], i == 0, options);
  }
  out.push_back('}');
}

}  // namespace

// Alternates between copying a run of plain bytes and handling the one character that stopped it.
// For a"b, it appends a, then the escaped quote, then b. Member names come through here too, so
// they are escaped like string values.
void appendString(std::string& out, std::string_view text, const WriteOptions& options) {
  const bool* copied = options.escapeHtml ? kCopiedEscapingHtml.data() : kCopied.data();
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is plain ASCII: a run of it goes out in one append.
    std::size_t run = i;
    while (run < text.size() && copied[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // When the run reaches the end of the text there is no stopping byte, and reading text[i]
      // below would go out of bounds.
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c);  // other controls, and <, >, & when escaping
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t len = utf8Sequence(text, i, cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for each byte that is not valid UTF-8
      // Moving one byte at a time lets a valid character right after a bad byte survive. A text
      // ending in the cut-off sequence e2 82 yields two replacement characters.
      ++i;
    } else if (options.escapeHtml && (cp == 0x2028 || cp == 0x2029)) {
      appendUnicodeEscape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void appendValue(std::string& out, const Value& value, const WriteOptions& options) {
  appendAny(out, value, options);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  appendAny(out, value, options);
  return out;
}

}  // namespace tolmar::json
