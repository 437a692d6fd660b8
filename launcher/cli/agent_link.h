// The `--mcp` process's way to the editor window that allows AI agents.
//
// The window names itself in its discovery record (host/agent_record.h).
// `findAgentWindow` takes the record only when the file passes its checks and
// the process it names still runs; `forwardToWindow` posts one JSON-RPC
// message to that window's "/mcp" with the agent token in "X-TOLMAR-Agent",
// and takes the answer only when it carries the record's proof and is the
// one reply to that message. The forward is also the test that the window
// listens: nothing connects before it. Nothing is kept between calls: every
// call reads the record afresh, so access turned off, or a window that has
// ended, is noticed at the next call. Blocking, bounded by the given limits;
// any thread; no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/agent_record.h"

namespace tolmar {

// A forwarded call must be answered within this; the longest tool (the
// selection change) gives up after 8 seconds on its own.
inline constexpr std::chrono::milliseconds agentCallLimit{30'000};

// The window the record at `recordPath` names, when it is usable now.
std::optional<agentRecord> findAgentWindow(const std::string& recordPath);

// What became of a message forwarded to the window.
struct forwarded {
  enum class outcome {
    unreachable,  // no connection, no answer in time, or a refusal (access turned off meanwhile)
    invalid,      // an answer without the window's proof, or not exactly one reply to the message
    answered,     // `reply` holds the reply as one line, without its line feed
  };
  outcome result = outcome::unreachable;
  std::string reply;
};

// POSTs `message`, a request with the raw id `id`, to
// http://127.0.0.1:<port>/mcp with the agent token, and checks its answer: a
// 200 answer whose proof header equals the record's (compared in constant
// time) and whose body is the one reply to the request (mcp::replyLine).
forwarded forwardToWindow(const agentRecord& window, std::string_view message, std::string_view id,
                          std::chrono::milliseconds limit = agentCallLimit);

}  // namespace tolmar
