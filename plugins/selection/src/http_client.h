// The socket side of the plugin's one HTTP exchange: a TCP connection with
// per-operation time-outs, and a buffered reader for the reply.
//
// `Connection` owns one close-on-exec socket and closes it when destroyed, on
// every path. Every wait is bounded: connecting by `Timeouts::connect`, each
// single read or write by `Timeouts::io` (per operation, not a deadline for a
// whole exchange). A write to a connection the peer has closed comes back as
// an error, never as a signal. System failures are errors whose text is the
// system's description followed by " (os error N)".
//
// `ReplyReader` reads through one 8192-byte buffer. It understands only what
// the plugin needs: lines ended by LF, a body read to the end of the stream,
// and a body in chunked transfer coding. Neither type is shared between
// threads; one call at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "socket_address.h"

namespace tolmar::selection {

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds io{10000};
};

// "<strerror text> (os error N)"; the error carries N.
Error osError(int err);

class Connection {
 public:
  // Connects to `address`, waiting at most `timeouts.connect` ("connection
  // timed out" past it), then sets the read and write time-outs.
  static Result<Connection> open(const SocketAddress& address, const Timeouts& timeouts);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Writes all of `bytes`, in as many system writes as it takes.
  Result<void> writeAll(std::string_view bytes);
  // Reads at most `size` bytes; 0 means the peer closed its side.
  Result<std::size_t> readSome(char* data, std::size_t size);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a body read produced: the bytes that came, and the failure that ended
// the read early, if any. The bytes matter even after a failure: a body that
// is already malformed is reported as such rather than as the read error.
struct BodyRead {
  std::string data;
  std::optional<Error> error;
};

class ReplyReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit ReplyReader(Connection& connection) : connection_(connection) {}

  // Longest line (status, header, chunk-size, trailer) taken, LF included: a
  // peer that never ends a line must not make the reader grow without bound.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // The bytes up to and including the next LF, or up to the end of the
  // stream when no LF comes; empty only at the end of the stream. A line
  // longer than kMaxLine fails with "Invalid TOLMAR response: line longer
  // than 64 KiB" as soon as the reader has seen that much of it.
  Result<std::string> readLine();

  // The rest of the stream, at most `limit` bytes (buffered bytes included).
  BodyRead readToEnd(std::size_t limit);

  // A body in chunked transfer coding, decoded, at most `limit` bytes of
  // data; stops after the last chunk and its trailer without waiting for the
  // stream to end. A stream that ends inside the coding gives "Incomplete
  // TOLMAR response", a chunk-size line that is not hexadecimal "Invalid
  // chunked TOLMAR response".
  BodyRead readChunked(std::size_t limit);

 private:
  // Refills the buffer when it is empty; false at the end of the stream.
  Result<bool> fill();

  Connection& connection_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tolmar::selection
