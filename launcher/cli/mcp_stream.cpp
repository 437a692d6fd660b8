// The MCP loop over the standard streams.
#include "cli/mcp_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent_link.h"
#include "common/base/sigpipe.h"
#include "host/agent_record.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"
#include "mcp/tools.h"
#include "platform/write_all.h"

namespace tolmar {
namespace {

// Waits until `fd` is ready for `events`, for descriptors that a parent left
// in non-blocking mode.
void awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

constexpr std::size_t kStartBuffer = 8192;
constexpr std::size_t kMaxBuffer = 1048576;  // a line and its line feed must fit
constexpr std::size_t kMaxLine = kMaxBuffer - 1;

// Lines of at most kMaxLine bytes before their line feed, read into a buffer
// that starts small and doubles up to kMaxBuffer.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd), buf_(kStartBuffer) {}

  // The next line without its line feed and one final carriage return;
  // nothing at the end of input; an error when reading fails or a line does
  // not fit. The view stays valid until the next call.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      if (const char* lf = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_))) {
        const std::size_t length = static_cast<std::size_t>(lf - (buf_.data() + start_));
        std::string_view line(buf_.data() + start_, length);
        start_ += length + 1;
        return std::optional<std::string_view>(withoutCR(line));
      }
      if (end_ - start_ > kMaxLine) return tooLong();
      if (eof_) {
        if (start_ == end_) return std::optional<std::string_view>();
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return std::optional<std::string_view>(withoutCR(line));
      }
      if (Result<void> filled = fill(); !filled.ok()) return filled.error();
    }
  }

 private:
  static std::string_view withoutCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  static Error tooLong() { return Error("read standard input: line too long"); }

  // Reads once more, first making room: the pending part moves to the front,
  // and a full buffer doubles.
  Result<void> fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // Only reached with end_ <= kMaxLine, so the buffer is below the maximum.
      buf_.resize(buf_.size() * 2 > kMaxBuffer ? kMaxBuffer : buf_.size() * 2);
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return success();
      }
      if (n == 0) {
        eof_ = true;
        return success();
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitReady(fd_, POLLIN);
      } else if (errno != EINTR) {
        return Error::fromErrno("read", "standard input", errno);
      }
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The reply that the editor window gives while it allows AI agents: the
// full tool list, or the forwarded call of an editor tool; an internal error
// for an answer that cannot be the window's. Nothing for every other
// message, and whenever no window can be used (the message is then answered
// here, as without a window).
std::optional<std::string> windowReply(const std::string& recordPath, const std::optional<mcp::rpcRequest>& req,
                                       std::string_view message) {
  if (!req || req->jsonrpc != "2.0" || req->id.empty()) return std::nullopt;
  const bool list = req->method == "tools/list";
  const bool call = req->method == "tools/call" && mcp::editorTool(req->name);
  if (!list && !call) return std::nullopt;
  std::optional<agentRecord> window = findAgentWindow(recordPath);
  if (!window) return std::nullopt;
  if (list) return json::write(mcp::resultRPC(req->id, mcp::toolsList(true)), {.escapeHtml = true});
  forwarded answer = forwardToWindow(*window, message, req->id);
  switch (answer.result) {
    case forwarded::outcome::answered:
      return std::move(answer.reply);
    case forwarded::outcome::invalid:
      return json::write(mcp::errorRPC(req->id, mcp::kInternalError, "Invalid answer from the editor window."));
    case forwarded::outcome::unreachable:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<void> serveMcpStream(const catalogStore& store, int in, int out) {
  pluginHost host(store);
  const std::string recordPath = agentRecordPath(store);
  lineReader reader(in);
  // Safe for the process: --mcp runs on this one thread.
  sigpipeBlocked guard;
  std::string line;
  for (;;) {
    Result<std::optional<std::string_view>> message = reader.next();
    if (!message.ok()) return message.error();
    if (!message.value()) return success();
    line.clear();
    const std::optional<mcp::rpcRequest> req = mcp::decodeRequest(*message.value());
    if (std::optional<std::string> forwarded = windowReply(recordPath, req, *message.value())) {
      line = std::move(*forwarded);
    } else {
      std::optional<json::Value> reply = mcp::handleRequest(host, req, {});
      if (!reply) continue;
      json::appendValue(line, *reply, {.escapeHtml = true});
    }
    line.push_back('\n');
    if (Result<void> written = platform::writeAll(out, line, "standard output"); !written.ok()) return written.error();
  }
}

}  // namespace tolmar
