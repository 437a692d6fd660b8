// The editor web server: HTTP/1.1 over the loopback listener, on Boost.Beast
// with a small pool of Asio I/O threads.
//
// Each connection is served by its own chain of steps on one I/O thread (a
// context per thread), one request after the other; a step runs at once when
// the socket is ready for it and waits in the reactor only when it would
// block. The header is read with a 1 MiB limit and must arrive within 5
// seconds of the connection (or, on a kept-alive connection, of its first
// byte); a connection idle between requests for 60 seconds is closed; the
// body is then read with a 1 MiB limit. A body over the limit or unreadable
// is reported to the API as `bodyTooLarge`, and that connection is closed
// after its answer, as it is after a request with "Connection: close".
// Malformed requests get a 4xx answer and a closed connection. Every answer
// carries Content-Length; none is chunked.
//
// Requests that the API claims run on the API's threads, which stay warm
// between requests: two start with serving, more start when more requests
// wait at once and end a moment after their burst. Each request has one to
// itself, since it may block for a whole plugin command. Their answer is
// posted back to the connection.
// An exception in one connection's step ends only that connection.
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
  // At the cap a new connection displaces one that idles between requests,
  // or is closed at once when none does.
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
