// The single-pass decoding of plain JSON-RPC messages.
//
// What it accepts is a strict subset of what the general reader accepts, so
// it never needs that reader's error handling: wherever the two could differ
// (UTF-8 checks, lone surrogates, number ranges, depth limits) it declines.
#include "mcp/plain_request.h"

#include <cstddef>

#include "common/json/raw.h"

namespace tolmar::mcp {
namespace {

// Longer messages are rare and costly to scan twice when declined.
constexpr std::size_t kMaxPlainMessage = 16384;
// Nesting levels taken, the message object itself being the first.
constexpr int kMaxDepth = 16;
// A number's length and its exponent's digits, far inside what the general
// reader takes without an overflow error.
constexpr std::size_t kMaxNumber = 32;
constexpr std::size_t kMaxExponentDigits = 8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes that stand for themselves inside a string here: printable ASCII
// but the quotation mark and the backslash. Control characters are invalid;
// bytes above 0x7F would need the general reader's UTF-8 checks.
struct plainBytes {
  bool plain[256] = {};
  constexpr plainBytes() {
    for (int c = 0x20; c <= 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr plainBytes kPlain;

// The member of one name that the request reads, chosen as the general
// reader's lookup chooses: the last with exactly that name, else the last
// whose name equals it without regard to ASCII letter case.
struct memberSlot {
  explicit memberSlot(std::string_view memberName) : name(memberName) {}

  std::string_view name;
  std::string_view exact;  // raw value text; empty: no such member
  std::string_view folded;
  bool exactEscaped = false;  // a string value holding an escape
  bool foldedEscaped = false;

  void note(std::string_view key, std::string_view value, bool escaped) {
    if (key.size() != name.size()) return;
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == name[i]) continue;
      if (lower(key[i]) != lower(name[i])) return;
      same = false;
    }
    if (same) {
      exact = value;
      exactEscaped = escaped;
    } else {
      folded = value;
      foldedEscaped = escaped;
    }
  }
  std::string_view value() const { return exact.empty() ? folded : exact; }
  bool escaped() const { return exact.empty() ? foldedEscaped : exactEscaped; }
};

// A text member as decodeRequestInFull reads it: absent or null leaves `out`
// empty; a string without escapes is its text. Anything else is declined.
bool readText(const memberSlot& slot, std::string& out) {
  const std::string_view raw = slot.value();
  if (raw.empty() || raw == "null") return true;
  if (raw.front() != '"' || slot.escaped()) return false;
  out.append(raw.data() + 1, raw.size() - 2);  // `out` starts empty; cheaper than assign
  return true;
}

// The compact text of a value: scalars have no white space to remove.
void assignCompact(std::string& out, std::string_view raw) {
  if (raw.front() == '{' || raw.front() == '[') {
    out = json::compactRaw(raw);
  } else {
    out.append(raw.data(), raw.size());
  }
}

class scanner {
 public:
  explicit scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text is one object, white space around it, its members of
  // interest noted in `slots`.
  template <std::size_t N>
  bool wholeObject(memberSlot (&slots)[N]) {
    skipSpace();
    if (at() != '{' || !object(1, slots, N)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  // The byte at the cursor; NUL past the end, which no accepted text holds
  // anywhere, so it always declines.
  char at() const { return p_ < end_ ? *p_ : '\0'; }

  void skipSpace() {
    // Most bytes are above the space, and one comparison says so.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  // At '{'. Member names with escapes are declined where members are noted.
  bool object(int depth, memberSlot* slots, std::size_t slotCount) {
    ++p_;
    skipSpace();
    if (at() == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (at() != '"') return false;
      const char* keyStart = p_ + 1;
      if (!string()) return false;
      if (escaped_ && slots != nullptr) return false;
      const std::string_view key(keyStart, static_cast<std::size_t>(p_ - 1 - keyStart));
      skipSpace();
      if (at() != ':') return false;
      ++p_;
      skipSpace();
      const char* valueStart = p_;
      escaped_ = false;
      if (!value(depth)) return false;
      const std::string_view raw(valueStart, static_cast<std::size_t>(p_ - valueStart));
      for (std::size_t k = 0; k < slotCount; ++k) slots[k].note(key, raw, escaped_);
      skipSpace();
      if (at() == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (at() != '}') return false;
      ++p_;
      return true;
    }
  }

  // At '['.
  bool array(int depth) {
    ++p_;
    skipSpace();
    if (at() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (at() == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (at() != ']') return false;
      ++p_;
      return true;
    }
  }

  // One value inside a container at `depth`. What follows it is the
  // container's to check, so a literal or number run on into other bytes
  // ("truex", "01") is declined there.
  bool value(int depth) {
    switch (at()) {
      case '"':
        return string();
      case '{':
        return depth < kMaxDepth && object(depth + 1, nullptr, 0);
      case '[':
        return depth < kMaxDepth && array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    if (!isDigit(at())) return false;
    while (isDigit(at())) ++p_;
    return true;
  }

  bool number() {
    const char* start = p_;
    if (at() == '-') ++p_;
    if (at() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (at() == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (at() == 'e' || at() == 'E') {
      ++p_;
      if (at() == '+' || at() == '-') ++p_;
      const char* exponentStart = p_;
      if (!digits() || static_cast<std::size_t>(p_ - exponentStart) > kMaxExponentDigits) return false;
    }
    return static_cast<std::size_t>(p_ - start) <= kMaxNumber;
  }

  // At '"'; sets escaped_ when the string holds an escape.
  bool string() {
    escaped_ = false;
    ++p_;
    for (;;) {
      while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
      const char c = at();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || !escape()) return false;
      escaped_ = true;
    }
  }

  // At a backslash. Surrogate escapes are declined: the general reader
  // mends lone ones before it reads.
  bool escape() {
    const char c = end_ - p_ > 1 ? p_[1] : '\0';
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case 'u': {
        if (end_ - p_ < 6) return false;
        int unit = 0;
        for (int k = 2; k < 6; ++k) {
          if (!isHex(p_[k])) return false;
          unit = unit * 16 + hexValue(p_[k]);
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  const char* p_;
  const char* end_;
  bool escaped_ = false;
};

}  // namespace

bool decodePlainRequest(std::string_view message, rpcRequest& out) {
  if (message.size() > kMaxPlainMessage) return false;
  memberSlot top[] = {memberSlot("jsonrpc"), memberSlot("id"), memberSlot("method"), memberSlot("params")};
  if (!scanner(message).wholeObject(top)) return false;
  const memberSlot& jsonrpc = top[0];
  const memberSlot& id = top[1];
  const memberSlot& method = top[2];
  const memberSlot& params = top[3];
  if (!readText(jsonrpc, out.jsonrpc) || !readText(method, out.method)) return false;
  if (!id.value().empty()) assignCompact(out.id, id.value());
  const std::string_view paramsText = params.value();
  if (paramsText.empty() || paramsText == "null") return true;
  if (paramsText.front() != '{') return false;

  memberSlot inner[] = {memberSlot("name"), memberSlot("uri"), memberSlot("protocolVersion"),
                        memberSlot("arguments")};
  if (!scanner(paramsText).wholeObject(inner)) return false;
  if (!readText(inner[0], out.name) || !readText(inner[1], out.uri) || !readText(inner[2], out.protocolVersion)) {
    return false;
  }
  if (!inner[3].value().empty()) assignCompact(out.arguments, inner[3].value());
  return true;
}

}  // namespace tolmar::mcp
