/*
 * Turns Unix seconds into an HTTP date and reads three date forms back into seconds. Reading tries
 * one form after another, each with a fresh cursor over the whole text, so a failed attempt leaves
 * nothing behind for the next. Within an attempt the first mismatch clears the cursor's flag and
 * later readers do nothing, which is why the steps run without checks between them. The flag is
 * looked at once, in finish(), before the time is computed.
 */
#include "server/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace tolmar::server {
namespace {

// In tm_wday order, with Sunday as 0. The views cover whole string literals, so data() ends in a
// NUL as the "%s" of formatHTTPDate needs.
constexpr std::array<std::string_view, 7> shortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader fails the whole parse on a
// mismatch.
struct cursor {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view lit) {
    // substr() cuts off at the end of the text, so a text that is too short compares unequal
    // instead of throwing.
    if (ok && s.substr(0, lit.size()) == lit) s.remove_prefix(lit.size());
    else ok = false;
  }
  int digits(std::size_t n, bool leadingSpaceAllowed = false) {
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      // The skipped space counts as a leading zero: " 2" gives 2 and still uses up two characters.
      if (c == ' ' && leadingSpaceAllowed && i == 0) continue;
      if (c < '0' || c > '9') return ok = false, 0;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    if (!ok) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (s.substr(0, names[i].size()) == names[i]) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void clock(std::tm& tm) {
    tm.tm_hour = digits(2);
    literal(":");
    tm.tm_min = digits(2);
    literal(":");
    tm.tm_sec = digits(2);
  }
};

std::optional<std::int64_t> finish(const cursor& c, std::tm& tm) {
  if (!c.ok || !c.s.empty()) return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it over, so 15:04:60 becomes
  // 15:05:00.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::string formatHTTPDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", shortDays[tm.tm_wday].data(),
                tm.tm_mday, months[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    cursor c{text};
    std::tm tm{};
    c.oneOf(shortDays);
    c.literal(", ");
    tm.tm_mday = c.digits(2);
    c.literal(" ");
    tm.tm_mon = c.oneOf(months);
    c.literal(" ");
    // After a mismatch this is 0 - 1900, which does no harm because finish() checks the flag
    // first.
    tm.tm_year = c.digits(4) - 1900;
    c.literal(" ");
    c.clock(tm);
    c.literal(" GMT");
    if (auto t = finish(c, tm)) return t;
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    cursor c{text};
    std::tm tm{};
    c.oneOf(longDays);
    c.literal(", ");
    tm.tm_mday = c.digits(2);
    c.literal("-");
    tm.tm_mon = c.oneOf(months);
    c.literal("-");
    int yy = c.digits(2);
    // tm_year counts from 1900: "06" becomes 106, so 2006, while "69" stays 69, so 1969.
    tm.tm_year = yy < 69 ? yy + 100 : yy;
    c.literal(" ");
    c.clock(tm);
    c.literal(" GMT");
    if (auto t = finish(c, tm)) return t;
  }
  {  // Mon Jan  2 15:04:05 2006
    cursor c{text};
    std::tm tm{};
    c.oneOf(shortDays);
    c.literal(" ");
    tm.tm_mon = c.oneOf(months);
    c.literal(" ");
    tm.tm_mday = c.digits(2, true);
    c.literal(" ");
    c.clock(tm);
    c.literal(" ");
    tm.tm_year = c.digits(4) - 1900;
    if (auto t = finish(c, tm)) return t;
  }
  return std::nullopt;
}

}  // namespace tolmar::server
