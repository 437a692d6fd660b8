// The plugin's connection against a peer that went away: its writes fail as
// errors. Were SIGPIPE raised instead, it would end this test program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http_client.h"

namespace tolmar::selection {
namespace {

TEST(Connection, WritesToAPeerThatResetTheConnectionFailWithoutASignal) {
  // The peer is this thread: the system completes the connection before the
  // accept, so the reset comes only once the client holds an open one.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length), 0);
  const auto address = SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  ASSERT_TRUE(address);

  auto connection = Connection::open(*address, Timeouts{});
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  ASSERT_GE(peer, 0);
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(peer);

  // The first write after the reset may still be taken into the socket's
  // buffer; a later one meets the closed connection.
  const std::string chunk(64 * 1024, 'x');
  Result<void> written = success();
  for (int i = 0; i < 100 && written.ok(); ++i) written = connection->writeAll(chunk);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().sysErrno() == EPIPE || written.error().sysErrno() == ECONNRESET)
      << written.error().message();
}

}  // namespace
}  // namespace tolmar::selection
