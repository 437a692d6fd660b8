// The MCP loop over the standard streams.
#include "cli/mcp_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

constexpr std::size_t kStartBuffer = 8192;
constexpr std::size_t kMaxBuffer = 1048576;  // a line and its line feed must fit
constexpr std::size_t kMaxLine = kMaxBuffer - 1;

// Lines of at most kMaxLine bytes before their line feed, read into a buffer
// that starts small and doubles up to kMaxBuffer. Before each read it calls
// `awaitInput`, which returns once the descriptor has something to read (or
// an error, which ends the reading).
class lineReader {
 public:
  lineReader(int fd, std::function<Result<void>()> awaitInput)
      : fd_(fd), awaitInput_(std::move(awaitInput)), buf_(kStartBuffer) {}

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
      if (Result<void> ready = awaitInput_(); !ready.ok()) return ready;
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return success();
      }
      if (n == 0) {
        eof_ = true;
        return success();
      }
      // A parent may have left the descriptor non-blocking: the next turn
      // waits for input again.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::fromErrno("read", "standard input", errno);
      }
    }
  }

  int fd_;
  std::function<Result<void>()> awaitInput_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// What the client knows of the editor tools, kept true by looks at the
// agents' record: when a usable window comes or goes, the client gets a
// notice to list the tools again, on a line of its own between replies.
// Notices start once the client has said it is initialized, as the protocol
// asks; a change before that is told at the first look after it.
class editorToolsNotices {
 public:
  editorToolsNotices(std::string recordPath, int out)
      : path_(std::move(recordPath)), out_(out), shown_(window().has_value()) {}

  // The usable window now, read afresh.
  std::optional<agentRecord> window() const { return findAgentWindow(path_); }

  // A tool list was written, with or without the editor tools.
  void listed(bool withEditor) { shown_ = withEditor; }

  void clientInitialized() {
    if (!initialized_) nextLook_ = clock::now() + kLookEvery;
    initialized_ = true;
  }

  // Looks at the record when a look is due, and writes the notice when the
  // window came or went since the client last learned of it. An error only
  // when the notice cannot be written.
  Result<void> lookIfDue() {
    if (!initialized_ || clock::now() < nextLook_) return success();
    nextLook_ = clock::now() + kLookEvery;
    const bool now = window().has_value();
    if (now == shown_) return success();
    shown_ = now;
    return platform::writeAll(out_, kNotice, "standard output");
  }

  // Returns once `fd` has input, or its end or an error for the read to
  // report; meanwhile looks at the record whenever a look is due.
  Result<void> awaitInput(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, millisToNextLook());
      if (n > 0 || (n < 0 && errno != EINTR)) return success();
      if (n == 0) {
        if (Result<void> looked = lookIfDue(); !looked.ok()) return looked;
      }
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  // A window that turns access on or off is told to the client within this.
  static constexpr std::chrono::milliseconds kLookEvery{1000};
  static constexpr std::string_view kNotice = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n";

  // -1 (no limit) until the client is initialized.
  int millisToNextLook() const {
    if (!initialized_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  std::string path_;
  int out_;
  bool shown_;  // whether the client last learned of a usable window
  bool initialized_ = false;
  clock::time_point nextLook_{};
};

// The reply line to one message, with its line feed, in `out`; false for a
// notification. While a window allows AI agents, the tool list has the
// editor tools and their calls go to that window, its reply passed on
// unchanged; an answer that cannot be the window's becomes an internal
// error, and a window that cannot be reached leaves the call answered here,
// as without one.
bool replyTo(pluginHost& host, editorToolsNotices& tools, std::string_view message, std::string& out) {
  constexpr json::WriteOptions escaped{.escapeHtml = true};
  out.clear();
  const std::optional<mcp::rpcRequest> req = mcp::decodeRequest(message);
  const bool framed = req && req->jsonrpc == "2.0";
  if (framed && req->id.empty() && req->method == "notifications/initialized") tools.clientInitialized();
  const bool request = framed && !req->id.empty();
  if (request && req->method == "tools/list") {
    const bool withEditor = tools.window().has_value();
    tools.listed(withEditor);
    if (withEditor) {
      json::appendValue(out, mcp::resultRPC(req->id, mcp::toolsList(true)), escaped);
      out.push_back('\n');
      return true;
    }
  } else if (request && req->method == "tools/call" && mcp::editorTool(req->name)) {
    if (std::optional<agentRecord> window = tools.window()) {
      forwarded answer = forwardToWindow(*window, message, req->id);
      switch (answer.result) {
        case forwarded::outcome::answered:
          out = std::move(answer.reply);
          out.push_back('\n');
          return true;
        case forwarded::outcome::invalid:
          json::appendValue(out, mcp::errorRPC(req->id, mcp::kInternalError, "Invalid answer from the editor window."),
                            escaped);
          out.push_back('\n');
          return true;
        case forwarded::outcome::unreachable:
          break;
      }
    }
  }
  std::optional<json::Value> reply = mcp::handleRequest(host, req, {}, /*announcesToolChanges=*/true);
  if (!reply) return false;
  json::appendValue(out, *reply, escaped);
  out.push_back('\n');
  return true;
}

}  // namespace

Result<void> serveMcpStream(const catalogStore& store, int in, int out) {
  pluginHost host(store);
  editorToolsNotices tools(agentRecordPath(store), out);
  lineReader reader(in, [&tools, in] { return tools.awaitInput(in); });
  // Safe for the process: --mcp runs on this one thread.
  sigpipeBlocked guard;
  std::string line;
  for (;;) {
    Result<std::optional<std::string_view>> message = reader.next();
    if (!message.ok()) return message.error();
    if (!message.value()) return success();
    if (replyTo(host, tools, *message.value(), line)) {
      if (Result<void> written = platform::writeAll(out, line, "standard output"); !written.ok()) {
        return written.error();
      }
    }
    // A client that sends without pause still hears of a change in time.
    if (Result<void> told = tools.lookIfDue(); !told.ok()) return told.error();
  }
}

}  // namespace tolmar
