/*
 * Turns numeric address text into a family, address bytes and port, and turns those back into text
 * or into the structure for connect(). parse chooses the family by a leading '[', and the other
 * methods read `ip` according to that choice. The address bytes stay in network order throughout,
 * while the port is kept in host order until toSockaddr converts it.
 */
#include "socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tolmar::selection {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One decimal number of at most `maxValue`, all of `text`.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned maxValue) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow, however long the text. "70000" fails at its fifth digit.
    if (value > maxValue) return std::nullopt;
  }
  return value;
}

// Four dotted-decimal octets. A leading zero ("01") is refused: some readers
// take it as octal, so the text would not mean one address to everyone.
bool parseIpv4(std::string_view text, std::array<std::uint8_t, 16>& ip) {
  for (int i = 0; i < 4; ++i) {
    // The fourth octet takes all that is left, so "1.2.3.4.5" ends with the part "4.5", which
    // parseDecimal refuses at the dot.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    const auto value = parseDecimal(part, 255);
    if (!value) return false;
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*value);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16>& ip) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  const std::string copy(text);  // inet_pton needs a terminated string
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return false;
  // inet_pton writes network byte order, the order `ip` keeps, so the bytes are copied as they
  // are.
  std::memcpy(ip.data(), &addr, 16);
  return true;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" without a port is refused and not read past
    // its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.family = Family::V6;
    // For "[::1]:80" `close` is 4: the host is the 3 characters from 1, the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!parseIpv6(host, out.ip)) return std::nullopt;
  } else {
    // IPv6 without brackets, such as "::1:80", splits into "::1" and "80" and then fails as IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.family = Family::V4;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!parseIpv4(host, out.ip)) return std::nullopt;
  }
  const auto portValue = parseDecimal(port, 65535);
  if (!portValue) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*portValue);
  return out;
}

bool SocketAddress::isLoopbackIp() const {
  if (family == Family::V4) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (family == Family::V4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    out = buf;
  } else {
    // The text is rebuilt from the bytes, so "[0:0:0:0:0:0:0:1]:80" comes back as "[::1]:80".
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    out = std::string("[") + buf + "]";
  }
  out += ":" + std::to_string(port);
  return out;
}

unsigned SocketAddress::toSockaddr(sockaddr_storage& out) const {
  // Also zeroes the IPv6 flow and scope fields, which are not set below.
  std::memset(&out, 0, sizeof out);
  if (family == Family::V4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace tolmar::selection
