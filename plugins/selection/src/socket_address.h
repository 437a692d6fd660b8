// A literal IP socket address: parsed from text, checked for loopback, and
// written back in its canonical form for the HTTP "Host" header.
//
// Only numeric forms parse ("127.0.0.1:49261", "[::1]:49261"); host names are
// never resolved, so no lookup can send the plugin anywhere else. Plain value,
// no state; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace tolmar::selection {

struct SocketAddress {
  enum class Family { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes only.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  // "a.b.c.d:port" with four decimal octets of 0 to 255 and no leading zeros,
  // or "[IPv6]:port"; the port is required, decimal, at most 65535. Nothing
  // else, no white space, parses.
  static std::optional<SocketAddress> parse(std::string_view text);

  // IPv4 in 127.0.0.0/8, or IPv6 exactly ::1 (not the IPv4-mapped form).
  bool isLoopbackIp() const;

  // "127.0.0.1:49261" or "[::1]:49261".
  std::string text() const;

  // The address for connect(); returns the length of the filled structure.
  unsigned toSockaddr(sockaddr_storage& out) const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tolmar::selection
