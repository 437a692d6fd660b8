// The loopback TCP listener of the editor web server.
//
// Owns one listening IPv4 socket (close-on-exec) until it is handed to the
// server or destroyed. Made on one thread; not shared.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/result.h"
#include "platform/unique_fd.h"

namespace tolmar::server {

class loopbackListener {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port of the system's choice).
  // Error: "listen tcp 127.0.0.1:<port>: <cause>".
  static Result<loopbackListener> listen(std::uint16_t port);
  // `preferred`, or any free port when that fails; the second failure's error.
  static Result<loopbackListener> listenWithFallback(std::uint16_t preferred);

  // "127.0.0.1:<port>" of the bound socket.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }

 private:
  platform::uniqueFd fd_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace tolmar::server
