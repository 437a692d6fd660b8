// Work on JSON text itself, where the bytes as written matter: an id echoed
// as the client wrote it, a value passed on without its white space, escapes
// mended before reading. Everything that walks JSON text by hand goes through
// `rawScanner`, so strings and escapes are told apart in one place.
//
// Plain functions and a value type; no shared state, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolmar::json {

// Splits a text into tokens. It checks nothing: on text that is not JSON it
// still ends, a string then running to its closing quote or to the end.
class rawScanner {
 public:
  explicit rawScanner(std::string_view text) : text_(text) {}

  // The next token after white space, empty at the end: a string with its
  // quotes, one of { } [ ] : , or a run of other bytes (a number, true,
  // false, null).
  std::string_view next();

  // Where `token`, one this scanner returned, begins in the text.
  std::size_t offsetOf(std::string_view token) const {
    return static_cast<std::size_t>(token.data() - text_.data());
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

inline bool isStringToken(std::string_view token) { return !token.empty() && token.front() == '"'; }

// The compact form of valid JSON text: white space outside strings removed,
// numbers and string escapes kept exactly as written.
std::string compactRaw(std::string_view validJson);

// The raw text of each member value of a valid JSON object text, in the order
// the members are written (the same order as Value::members() of its parse).
// Empty for anything that is not an object.
std::vector<std::string_view> rawMemberValues(std::string_view validObject);

}  // namespace tolmar::json
