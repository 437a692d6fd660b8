#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tolmar_config.h"

namespace tolmar::server {

Result<loopbackListener> loopbackListener::listen(std::uint16_t port) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  // Reads errno when called, so it must come straight after the failing call.
  auto fail = [&](const char* op) { return Error(where + ": " + op + ": " + Error::describeErrno(errno), errno); };
#if HAVE_SOCK_CLOEXEC
  platform::uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  platform::uniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.valid()) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
#endif
  if (!fd.valid()) return fail("socket");
  int one = 1;
  // Lets a restarted launcher take its port back while old connections of
  // the previous one linger in TIME_WAIT.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  // For port 0 the system chooses, so the real number is read back from the socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");

  loopbackListener l;
  l.fd_ = std::move(fd);
  l.port_ = ntohs(addr.sin_port);
  l.address_ = "127.0.0.1:" + std::to_string(l.port_);
  return l;
}

// The first error is dropped, so callers should read port() to learn which port they got.
Result<loopbackListener> loopbackListener::listenWithFallback(std::uint16_t preferred) {
  auto first = listen(preferred);
  if (first.ok()) return first;
  return listen(0);
}

}  // namespace tolmar::server
