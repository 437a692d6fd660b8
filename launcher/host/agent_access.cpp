// pluginHost and AI agents: the "agents" switch of the window, the agent
// token and its discovery record, and the reads noted for the page's log.
#include <unistd.h>

#include <charconv>
#include <utility>

#include "host/agent_record.h"
#include "host/plugin_host.h"
#include "platform/platform.h"

namespace tolmar {

namespace {

constexpr std::string_view accessEnded = "Access for AI agents was turned off in the editor.";
// The page shows each read once; a page that stopped pushing must not make
// the list grow without end.
constexpr std::size_t maxNotedCalls = 64;

// The port of "127.0.0.1:<port>", or 0.
std::uint16_t portOf(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::uint16_t port = 0;
  const char* first = host.data() + colon + 1;
  const char* last = host.data() + host.size();
  auto [end, ec] = std::from_chars(first, last, port);
  return ec == std::errc() && end == last ? port : 0;
}

}  // namespace

std::shared_ptr<selectionChange> pluginHost::agentsOffLocked() {
  agentToken_.clear();
  agentProof_.clear();
  agentWindow_.clear();
  agentCalls_.clear();
  // Without a command the snapshot was the agents' alone.
  if (activePage_.empty()) latest_ = snapshot{};
  if (pending_ && pending_->byAgent) return std::exchange(pending_, nullptr);
  return nullptr;
}

void pluginHost::withdrawAgents() {
  std::shared_ptr<selectionChange> withdrawn;
  {
    WriteLock lock(mu_);
    withdrawn = agentsOffLocked();
  }
  if (withdrawn) withdrawn->complete(selectionReply{std::nullopt, Error(std::string(accessEnded))});
  wakePage();
  if (agentWritten_) {
    removeAgentRecord(agentRecordPath_, *agentWritten_);
    agentWritten_.reset();
  }
}

Result<bool> pluginHost::allowAgents(bool on, std::string_view window) {
  MutexLock toggle(agentMu_);
  withdrawAgents();
  if (!on) return false;

  if (agentsEnded_) return Error("The editor window is closing.");
  const std::uint16_t port = portOf(host);
  if (port == 0) return Error("AI agents need the editor window.");
  // Every time access is turned on, a token and a proof no agent has seen
  // before.
  Result<std::string> token = platform::randomHex(16);
  if (!token) return token.error();
  Result<std::string> proof = platform::randomHex(16);
  if (!proof) return proof.error();
  const std::int64_t pid = ::getpid();
  const std::optional<std::uint64_t> started = platform::processStartTime(pid);
  if (!started) return Error("cannot read the start time of this process");
  // The token is good before the record names it, so an agent that finds
  // the record at once is not turned away.
  {
    WriteLock lock(mu_);
    agentToken_ = *token;
    agentProof_ = *proof;
    agentWindow_ = window;
  }
  Result<agentRecordFile> written =
      writeAgentRecord(agentRecordPath_, agentRecord{pid, *started, port, *token, *proof});
  if (!written) {
    // No agent can have learnt the token, so nothing of theirs is pending.
    WriteLock lock(mu_);
    (void)agentsOffLocked();
    return written.error();
  }
  agentWritten_ = *written;
  wakePage();
  return true;
}

pluginHost::agentsState pluginHost::agentsHolder() const {
  ReadLock lock(mu_);
  return agentsState{!agentToken_.empty(), agentWindow_};
}

bool pluginHost::agentMatches(std::string_view presented) const {
  ReadLock lock(mu_);
  return !agentToken_.empty() && constantTimeEquals(presented, agentToken_);
}

std::string pluginHost::agentProof(std::string_view presented) const {
  ReadLock lock(mu_);
  if (agentToken_.empty() || !constantTimeEquals(presented, agentToken_)) return {};
  return agentProof_;
}

void pluginHost::noteAgentCall(std::string_view tool) {
  WriteLock lock(mu_);
  if (agentToken_.empty() || agentCalls_.size() >= maxNotedCalls) return;
  agentCalls_.emplace_back(tool);
}

void pluginHost::endAgents() {
  MutexLock toggle(agentMu_);
  agentsEnded_ = true;
  withdrawAgents();
}

}  // namespace tolmar
