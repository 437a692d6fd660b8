/*
 * Cuts JSON text into tokens that are views into the caller's text, then either joins them into a
 * compact copy or groups them into one view per member value. Both functions pull tokens until an
 * empty one marks the end. Views returned to the caller last only as long as the scanned text.
 */
#include "common/json/raw.h"

namespace tolmar::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

}  // namespace

std::string_view rawScanner::next() {
  while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  const std::size_t begin = at_;
  if (at_ == text_.size()) return text_.substr(begin, 0);
  const char c = text_[at_++];
  if (c == '"') {
    while (at_ < text_.size()) {
      const char d = text_[at_++];
      if (d == '"') break;
      // Stepping over the byte after a backslash keeps the quote in "a\"b" from ending the string.
      if (d == '\\' && at_ < text_.size()) ++at_;
    }
  } else if (!isStructural(c)) {
    while (at_ < text_.size() && !isSpace(text_[at_]) && !isStructural(text_[at_]) && text_[at_] != '"') {
      ++at_;
    }
  }
  return text_.substr(begin, at_ - begin);
}

std::string compactRaw(std::string_view validJson) {
  std::string out;
  out.reserve(validJson.size());
  rawScanner scanner(validJson);
  for (std::string_view token = scanner.next(); !token.empty(); token = scanner.next()) out += token;
  return out;
}

std::vector<std::string_view> rawMemberValues(std::string_view validObject) {
  std::vector<std::string_view> values;
  rawScanner scanner(validObject);
  if (scanner.next() != "{") return values;
  for (;;) {
    // An empty object ends here, since its "}" is not a string.
    if (!isStringToken(scanner.next()) || scanner.next() != ":") break;
    const std::string_view first = scanner.next();
    if (first.empty()) break;
    std::string_view last = first;
    if (first == "{" || first == "[") {
      // Strings are whole tokens, so every bracket seen here is one.
      for (int depth = 1; depth > 0;) {
        last = scanner.next();
        if (last.empty()) return values;
        if (last == "{" || last == "[") ++depth;
        if (last == "}" || last == "]") --depth;
      }
    }
    // The view runs from the first token's start to the last one's end, inner white space
    // included: {"a": [1, 2]} gives [1, 2].
    const std::size_t begin = scanner.offsetOf(first);
    values.push_back(validObject.substr(begin, scanner.offsetOf(last) + last.size() - begin));
    if (scanner.next() != ",") break;
  }
  return values;
}

}  // namespace tolmar::json
