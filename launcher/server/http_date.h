// HTTP dates: written as "Mon, 02 Jan 2006 15:04:05 GMT"; read in that form,
// the RFC 850 form ("Monday, 02-Jan-06 15:04:05 GMT") and the asctime form
// ("Mon Jan  2 15:04:05 2006"). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolmar::server {

std::string formatHTTPDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

}  // namespace tolmar::server
