// A scripted HTTP peer for tests of the plugin's client (unit tests here and
// the process tests of the built program).
//
// It listens on a loopback port and serves at most one connection on its own
// thread: it records the exact request bytes (the head up to the empty line,
// then as many body bytes as "Content-Length" announces), answers with the
// scripted pieces of bytes in order, and then closes, resets or keeps the
// connection open as scripted. Header-only and standard POSIX, so that test
// programs that do not link the plugin can use it too. The destructor stops
// and joins the thread; every descriptor is closed on every path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolmar::testkit {

struct ServerScript {
  enum class End {
    Close,     // close after the reply (the usual end of a reply)
    Reset,     // abort with a reset after the reply
    KeepOpen,  // hold the connection until the client closes it
  };
  std::vector<std::string> reply;  // written one piece at a time, in order
  End end = End::Close;
  bool readRequest = true;  // false: answer (or reset) without reading
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ServerScript script, bool ipv6 = false) : script_(std::move(script)) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    listener_ = closeOnExec(::socket(family, SOCK_STREAM, 0));
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    host_ = ipv6 ? "[::1]" : "127.0.0.1";
    thread_ = std::thread([this] { serve(); });
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  std::string url() const { return "http://" + address() + "/mcp"; }

  // The request bytes as received so far.
  std::string request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }
  // How many connections were accepted (0 or 1).
  int connections() const { return connections_; }

  // Waits until the connection has been served and closed (or the wait of
  // `limit` is over); true when it was.
  bool waitDone(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  static int closeOnExec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }

  // Polls `fd` for `events` in short slices so that the destructor can stop
  // the thread; false once stopping.
  bool await(int fd, short events) const {
    while (!stop_) {
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void readRequest(int fd) {
    std::string data;
    std::size_t wanted = std::string::npos;
    char buf[4096];
    while (data.size() < wanted && await(fd, POLLIN)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        request_ = data;
      }
      const std::size_t headEnd = data.find("\r\n\r\n");
      if (wanted == std::string::npos && headEnd != std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        const std::size_t length =
            at != std::string::npos && at < headEnd ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
        wanted = headEnd + 4 + length;
      }
    }
  }

  void serve() {
    if (await(listener_, POLLIN)) {
      const int fd = closeOnExec(::accept(listener_, nullptr, nullptr));
      if (fd >= 0) {
        ++connections_;
        handle(fd);
        ::close(fd);
      }
    }
    done_ = true;
  }

  void handle(int fd) {
    if (script_.readRequest) readRequest(fd);
    for (const auto& piece : script_.reply) {
      std::string_view rest = piece;
      while (!rest.empty() && await(fd, POLLOUT)) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Lets each piece leave as a segment of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (script_.end == ServerScript::End::Reset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else if (script_.end == ServerScript::End::KeepOpen) {
      char buf[256];
      while (await(fd, POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }

  ServerScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string request_;
};

}  // namespace tolmar::testkit
