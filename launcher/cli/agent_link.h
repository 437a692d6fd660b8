// The `--mcp` process's way to the editor window that allows AI agents.
//
// The window names itself in its discovery record (host/agent_record.h).
// `findAgentWindow` takes the record only when the file passes its checks,
// the process it names is alive, and its loopback port accepts a connection;
// `forwardToWindow` posts one JSON-RPC message to that window's "/mcp" with
// the agent token in "X-TOLMAR-Agent" and returns the reply's body as it
// came. Nothing is kept between calls: every call reads the record afresh,
// so access turned off, or a window that has ended, is noticed at the next
// call. Blocking, bounded by the given limits; any thread; no shared state.
//
// `agentWindowFinder` is findAgentWindow for a process that asks before
// every message: it keeps only that the record was missing, and only while a
// watch on the record's folder (platform/path_watch.h) has noticed nothing
// since that look. So a record that a window puts in place is found by the
// first message read after, without a look at the file for every message
// while agents are not allowed. One owner, one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/agent_record.h"
#include "platform/path_watch.h"

namespace tolmar {

// A connection to the port must be made within this.
inline constexpr std::chrono::milliseconds agentConnectLimit{2'000};
// A forwarded call must be answered within this; the longest tool (the
// selection change) gives up after 8 seconds on its own.
inline constexpr std::chrono::milliseconds agentCallLimit{30'000};

// The window the record at `recordPath` names, when it is usable now.
std::optional<agentRecord> findAgentWindow(const std::string& recordPath,
                                           std::chrono::milliseconds connectLimit = agentConnectLimit);

class agentWindowFinder {
 public:
  explicit agentWindowFinder(std::string recordPath) : path_(recordPath), watch_(std::move(recordPath)) {}

  // As findAgentWindow(recordPath, connectLimit).
  std::optional<agentRecord> find(std::chrono::milliseconds connectLimit = agentConnectLimit);

 private:
  std::string path_;
  platform::pathWatch watch_;
  bool missing_ = false;  // found missing while watch_ was quiet
};

// POSTs `message` to http://127.0.0.1:<port>/mcp with the agent token.
// Returns the body of a 200 answer without its final line feed; nothing when
// the window cannot be reached, does not answer in time, or answers with
// another status (its gate refused the token, access having been turned off
// meanwhile).
std::optional<std::string> forwardToWindow(const agentRecord& window, std::string_view message,
                                           std::chrono::milliseconds limit = agentCallLimit);

}  // namespace tolmar
