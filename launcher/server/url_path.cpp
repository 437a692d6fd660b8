/*
 * Splits a request target into authority, decoded path and raw query. An absolute-form target
 * first loses its scheme and authority, and what remains is handled like an origin-form one. The
 * query is cut off before the path is decoded, so an encoded "%3F" stays part of the path.
 */
#include "server/url_path.h"

#include <vector>

namespace tolmar::server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie within the text: in "/cut%4" the "%" is at 4 and the size is 6, so 4 +
    // 2 is already too far.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Only `s` is folded, so `prefix` must be in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<requestTarget> parseTarget(std::string_view target) {
  requestTarget t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    std::size_t start = target.find("//") + 2;
    std::size_t end = target.find_first_of("/?", start);
    if (end == std::string_view::npos) end = target.size();
    t.authority = std::string(target.substr(start, end - start));
    target.remove_prefix(end);
    if (target.empty() || target.front() == '?') {
      // "http://h" and "http://h?q" name the root.
      std::string rooted = "/" + std::string(target);
      // Goes one level deep at most, since `rooted` starts with "/". The result owns its strings
      // and may outlive `rooted`.
      auto rest = parseTarget(rooted);
      if (rest) rest->authority = t.authority;
      return rest;
    }
  } else if (target.empty() || target.front() != '/') {
    return std::nullopt;
  }
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

// Scans backwards and stops at the first slash, so "/a.b/c" has no extension. The view points into
// `path` and is valid only as long as its text.
std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace tolmar::server
