// The editor web server: HTTP/1.1 over the loopback listener, on Boost.Beast
// with a small pool of Asio I/O threads, one context each.
//
// Each connection (connection.h) lives on one I/O thread and answers its
// requests one after the other. Requests that the API claims run on the
// API's threads, which stay warm between requests: two start with serving,
// more start when more requests wait at once and end a moment after their
// burst. An exception in one connection's step ends only that connection.
//
// `serve` blocks its caller until `close` (from any thread, idempotent) or an
// accept failure ends serving. Closing drops every open connection at once,
// including requests still being answered. Destroy the server only after
// `serve` has returned (or when it was never called); destruction waits for
// the API's requests and joins their threads, so first end whatever they may
// still wait for (the plugin host's children).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/result.h"
#include "server/editor_handler.h"
#include "server/listener.h"

namespace tolmar::server {

struct serverSettings {
  std::chrono::milliseconds headerTimeout{5'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::uint32_t headerLimit = 1u << 20;
  std::uint64_t bodyLimit = 1u << 20;
  // A body that sends nothing for this long is cut off.
  std::chrono::milliseconds bodyStallTimeout{10'000};
  // Open connections at most, so that memory stays within this many bodies.
  // At the cap a newcomer displaces the connection that has waited longest
  // for a whole request header, or is closed at once when none waits.
  std::size_t maxConnections = 1024;
  unsigned ioThreads = 0;  // 0: up to four, by the number of processors
  // Idle API threads kept for the next requests; 0: two to eight, by the
  // number of processors. More run while more requests wait at once.
  unsigned apiThreadsKept = 0;
};

class webServer {
 public:
  webServer(loopbackListener listener, std::shared_ptr<const editorHandler> handler,
            serverSettings settings = {});
  ~webServer();
  webServer(const webServer&) = delete;
  webServer& operator=(const webServer&) = delete;

  // Serves until closed (success) or until accepting fails (that error).
  // Call once.
  Result<void> serve();
  void close();

  const std::string& address() const { return address_; }

 private:
  struct state;
  std::string address_;
  std::unique_ptr<state> state_;
};

}  // namespace tolmar::server
