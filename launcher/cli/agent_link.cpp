/*
 * Sends one JSON-RPC message to a local window as a single HTTP POST on a fresh loopback
 * connection and parses the reply as it arrives. One deadline, fixed when the forward starts,
 * covers connecting, sending and receiving together. Every failure before a complete reply, and a
 * status other than 200, gives the default result, unreachable. After a 200 the proof header is
 * checked first and then the body, so a failure there gives invalid, and a reply that passes both
 * gives answered.
 */
#include "cli/agent_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <string>

#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"
#include "platform/unique_fd.h"

namespace tolmar {
namespace {

namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

// A reply larger than this is not one the window writes (a full selection
// is about 2 MB as text).
constexpr std::uint64_t maxReplyBytes = 64ull << 20;

// The cast drops fractions, so less than a millisecond left counts as passed. The cap of 1 << 30
// keeps the value within the int that poll takes, and 0 stands for a passed deadline because poll
// would take a negative value as no limit.
int millisLeft(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  if (left <= 0) return 0;
  return left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    // Worked out again in each round, so a signal that interrupts poll does not prolong the wait.
    const int wait = millisLeft(deadline);
    if (wait == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    // An error or a hang-up also ends the wait with true; the socket call that follows reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A non-blocking socket connected to 127.0.0.1:port, or an invalid one.
platform::uniqueFd connectLoopback(std::uint16_t port, clock::time_point deadline) {
  platform::uniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return {};
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return {};
  // A socket whose connect is under way turns writable when the attempt ends, whether it worked or
  // not; SO_ERROR then tells which.
  if (!ready(fd.get(), POLLOUT, deadline)) return {};
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) return {};
  return fd;
}

// A window that closes the connection early makes the send fail, not the
// process end.
bool sendAll(int fd, std::string_view data, clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The socket may take only part of the data, so the rest is sent in the next round.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<agentRecord> findAgentWindow(const std::string& recordPath) {
  std::optional<agentRecord> record = readAgentRecord(recordPath);
  if (!record || !windowAlive(*record)) return std::nullopt;
  return record;
}

forwarded forwardToWindow(const agentRecord& window, std::string_view message, std::string_view id,
                          std::chrono::milliseconds limit) {
  using outcome = forwarded::outcome;
  const clock::time_point deadline = clock::now() + limit;
  platform::uniqueFd fd = connectLoopback(window.port, deadline);
  if (!fd.valid()) return {};

  const std::string host = "127.0.0.1:" + std::to_string(window.port);
  std::string request = "POST /mcp HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                        "Connection: close\r\nX-TOLMAR-Agent: " +
                        window.token + "\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n";
  request.append(message);
  if (!sendAll(fd.get(), request, deadline)) return {};

  http::response_parser<http::string_body> parser;
  parser.body_limit(maxReplyBytes);
  // Lets one put go on from the header into the body instead of returning after each part.
  parser.eager(true);
  std::string pending;
  char buf[16384];
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (!ready(fd.get(), POLLIN, deadline)) return {};
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return {};
    if (n == 0) {
      // A body with neither a length nor chunks ends where the connection does: put_eof completes
      // such a reply and reports one that was cut short.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return {};
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // The parser may take only part of what came; the rest waits for more.
    for (;;) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (ec == http::error::need_more) {
        ec = {};
        pending.erase(0, used);
        break;
      }
      if (ec) return {};
      pending.erase(0, used);
      if (used == 0 || pending.empty() || parser.is_done()) break;
    }
  }
  http::response<http::string_body> reply = parser.release();
  // Comes before the proof check, so a refusal without a proof header is unreachable, not invalid.
  if (reply.result() != http::status::ok) return {};
  const auto proof = reply.find(mcp::kAgentProofHeader);
  if (proof == reply.end() || !constantTimeEquals(proof->value(), window.proof)) return {outcome::invalid, {}};
  std::optional<std::string> line = mcp::replyLine(reply.body(), id);
  if (!line) return {outcome::invalid, {}};
  return {outcome::answered, std::move(*line)};
}

}  // namespace tolmar
