/*
 * Carries a request and its reply over a stream socket, with limits on time and on size.
 * Connection owns the descriptor and connects within a deadline; ReplyReader takes bytes from it
 * through a single buffer and hands them out as lines, as a body that runs to the end of the
 * connection, or as a chunked body. Bytes received beyond a line wait in that buffer, so one reply
 * has to be read by one reader, in the order it arrives. The body methods return what they
 * gathered together with an error, if there was one.
 */
#include "http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tolmar_config.h"

namespace tolmar::selection {
namespace {

using Clock = std::chrono::steady_clock;

int openSocket(int family) {
#if HAVE_SOCK_CLOEXEC
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    // close may change errno, which the caller reads for the reason of the failure.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
#endif
}

Result<void> setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return osError(errno);
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) return osError(errno);
  return success();
}

Result<void> setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A zero time-out would mean "wait forever" to the socket layer.
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return osError(errno);
  return success();
}

// Waits for a non-blocking connect to finish, at most until `deadline`.
Result<void> awaitConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as timed out.
    // Worked out anew on each pass, so signals do not stretch the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("connection timed out", ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno);
    }
    if (n == 0) continue;  // the loop head reports the time-out
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only says that the attempt is over; SO_ERROR holds how it ended, with 0
    // for connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return osError(errno);
    if (err != 0) return osError(err);
    return success();
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The size of a chunk-size line ("1a3f", "1a3f;ext=1", each with CR LF).
std::optional<std::size_t> parseChunkSize(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.size() > 15) return std::nullopt;  // 15 digits stay below 2^60
  std::size_t size = 0;
  for (char c : line) {
    if (!isHexDigit(c)) return std::nullopt;
    // For 1a3f the size goes 1, 26, 419, 6719.
    size = size * 16 + hexValue(c);
  }
  return size;
}

bool isLineEnd(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

Error osError(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err);
}

// ---- Connection --------------------------------------------------------------

Result<Connection> Connection::open(const SocketAddress& address, const Timeouts& timeouts) {
  const auto deadline = Clock::now() + timeouts.connect;
  sockaddr_storage sa{};
  const socklen_t saLength = address.toSockaddr(sa);

  const int fd = openSocket(sa.ss_family);
  if (fd < 0) return osError(errno);
  Connection connection(fd);  // closes the socket on every way out below

  if (auto r = setNonBlocking(fd, true); !r) return r.error();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), saLength) != 0) {
    // A connect interrupted by a signal goes on in the background like one in progress, so both
    // are waited for rather than called again.
    if (errno != EINPROGRESS && errno != EINTR) return osError(errno);
    if (auto r = awaitConnect(fd, deadline); !r) return r.error();
  }
  // Left non-blocking, send and recv would fail at once when nothing is ready, and the time-outs
  // set next would have no effect.
  if (auto r = setNonBlocking(fd, false); !r) return r.error();
  if (auto r = setTimeout(fd, SO_RCVTIMEO, timeouts.io); !r) return r.error();
  if (auto r = setTimeout(fd, SO_SNDTIMEO, timeouts.io); !r) return r.error();
  return connection;
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error, where SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

Result<std::size_t> Connection::readSome(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return osError(errno);
  }
}

// ---- ReplyReader -------------------------------------------------------------

Result<bool> ReplyReader::fill() {
  // A new read overwrites the buffer from its start, so it may happen only once all of it has been
  // handed out.
  if (pos_ < end_) return true;
  auto n = connection_.readSome(buffer_.data(), buffer_.size());
  if (!n) return n.error();
  pos_ = 0;
  end_ = *n;
  return *n > 0;
}

Result<std::string> ReplyReader::readLine() {
  std::string line;
  for (;;) {
    auto more = fill();
    if (!more) return more.error();
    // The connection has ended: the line comes back without a line feed, or empty, and that is how
    // callers tell it from a whole one.
    if (!*more) return line;
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* lf = std::find(begin, stop, '\n');
    const char* taken = lf != stop ? lf + 1 : stop;
    if (line.size() + static_cast<std::size_t>(taken - begin) > kMaxLine) {
      return Error("Invalid TOLMAR response: line longer than 64 KiB");
    }
    line.append(begin, taken);
    pos_ += static_cast<std::size_t>(taken - begin);
    if (lf != stop) return line;
  }
}

BodyRead ReplyReader::readToEnd(std::size_t limit) {
  BodyRead out;
  // Reaching the limit is not an error here, so a longer body looks the same as one that ends
  // exactly there.
  while (out.data.size() < limit) {
    auto more = fill();
    if (!more) {
      out.error = more.error();
      break;
    }
    if (!*more) break;
    const std::size_t take = std::min(end_ - pos_, limit - out.data.size());
    out.data.append(buffer_.data() + pos_, take);
    pos_ += take;
  }
  return out;
}

BodyRead ReplyReader::readChunked(std::size_t limit) {
  BodyRead out;
  const auto fail = [&](Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  const auto incomplete = [] { return Error("Incomplete TOLMAR response"); };

  for (;;) {
    auto sizeLine = readLine();
    if (!sizeLine) return fail(sizeLine.error());
    if (sizeLine->empty() || sizeLine->back() != '\n') return fail(incomplete());
    const auto size = parseChunkSize(*sizeLine);
    if (!size) return fail(Error("Invalid chunked TOLMAR response"));
    if (*size == 0) break;

    for (std::size_t left = *size; left > 0;) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(incomplete());
      const std::size_t take = std::min(end_ - pos_, left);
      // With a limit of 10 and 8 bytes gathered, a chunk of 5 gives take 5 and keep 2. The
      // subtraction cannot wrap, as the method returns once the limit is reached.
      const std::size_t keep = std::min(take, limit - out.data.size());
      out.data.append(buffer_.data() + pos_, keep);
      pos_ += take;
      left -= take;
      // The rest of the reply does not matter once the limit is reached: the
      // reader sees exactly what a reply cut at the limit would show it.
      if (out.data.size() >= limit) return out;
    }
    // The line end after a chunk's data is not part of its size, so it is read apart and must hold
    // nothing else.
    auto end = readLine();
    if (!end) return fail(end.error());
    if (end->empty() || end->back() != '\n') return fail(incomplete());
    if (!isLineEnd(*end)) return fail(Error("Invalid chunked TOLMAR response"));
  }
  // Trailer fields up to the empty line.
  for (;;) {
    // Trailer lines are read and dropped; the body counts as complete only when the empty line has
    // come.
    auto line = readLine();
    if (!line) return fail(line.error());
    if (line->empty() || line->back() != '\n') return fail(incomplete());
    if (isLineEnd(*line)) return out;
  }
}

}  // namespace tolmar::selection
