// The sample plugin's reading of a reply: arbitrary bytes as everything the
// launcher sends back to one `call_tool` (status line, header lines, a body
// read to the end of the stream or in chunked coding, the JSON-RPC reply).
//
// The reply is served over a real loopback connection by a small server
// thread, because the plugin's reader works on its own socket: the server
// accepts, writes the input, ends its side and drains the request, one
// connection at a time. Checked beyond the sanitizers: a call ends on what
// the server sent, never on a time-out (the server always ends its side, so
// every read ends), and a failure has a message that is not blank.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "editor.h"

namespace {

using namespace tolmar;
using namespace tolmar::selection;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "plugin_reply_fuzz: %s\n", what);
    std::abort();
  }
}

class replyServer {
 public:
  replyServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listenFd_ >= 0, "socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    check(::listen(listenFd_, 16) == 0, "listen");
    socklen_t len = sizeof sa;
    check(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0, "getsockname");
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~replyServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }

  // The bytes the next connection gets.
  void setReply(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        continue;
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reply = reply_;
      }
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string_view rest = reply;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client stopped reading early
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
  bool stopping_ = false;
};

replyServer& server() {
  static replyServer s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  replyServer& s = server();
  s.setReply(std::string_view(reinterpret_cast<const char*>(data), size));

  auto address = SocketAddress::parse("127.0.0.1:" + std::to_string(s.port()));
  check(address.has_value(), "address");
  Editor editor{"0123456789abcdef-ABC", *address};
  // Longer than the fuzzer's own wait for a hung input, so no timer of the
  // client can end a call, however slow the machine: a call that does not
  // end on the server's bytes shows as a hang.
  Timeouts timeouts;
  timeouts.connect = std::chrono::minutes(10);
  timeouts.io = std::chrono::minutes(10);

  Result<json::Value> value = editor.call_tool("tolmar_get_selection", json::Value::map(), timeouts);
  if (!value.ok()) {
    const int err = value.error().sysErrno();
    check(err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT, "the call waited for a time-out");
  }
  if (value.ok()) {
    check(json::parse(json::write(*value)).ok(), "the structured result does not write back");
  } else {
    const std::string& message = value.error().message();
    check(message.find_first_not_of(" \t\n\v\f\r") != std::string::npos, "a failure without a message");
  }
  return 0;
}
