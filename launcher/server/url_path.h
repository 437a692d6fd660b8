// The request target as the editor handler sees it: the decoded path, the raw
// query, and the authority of an absolute-form target. Pure functions, any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmar::server {

struct requestTarget {
  std::string path;       // percent-decoded; may hold any byte, NUL included
  std::string rawQuery;   // after the first "?", undecoded
  std::optional<std::string> authority;  // host of "http://host/path" targets
};

// Parses an origin-form ("/a%20b?x"), absolute-form ("http://h/a") or
// asterisk-form ("*") target. None for anything else, or for a "%" not
// followed by two hexadecimal digits.
std::optional<requestTarget> parseTarget(std::string_view target);

// The extension of the last path element, from its last dot (".js"), or
// empty.
std::string_view extensionOf(std::string_view path);

}  // namespace tolmar::server
