// launch: one plugin command for the page's tab, with the host returned to
// idle on every way out.
#include "host/launch.h"

#include <atomic>
#include <memory>
#include <utility>

#include "host/selection.h"
#include "platform/platform.h"

namespace tolmar {

namespace {

constexpr std::size_t maxPageBytes = 96;

// Runs `step` when the scope ends, by return or by exception.
template <class F>
class endStep {
 public:
  explicit endStep(F step) : step_(std::move(step)) {}
  endStep(const endStep&) = delete;
  endStep& operator=(const endStep&) = delete;
  ~endStep() { step_(); }

 private:
  F step_;
};

}  // namespace

Result<std::string> launch(pluginHost& host, std::string_view pluginID, std::string_view commandID,
                           snapshot s, std::string_view ticket) {
  if (s.Page.empty() || s.Page.size() > maxPageBytes || !s.IDs || s.IDs->size() > maxSelection) {
    return Error("Missing current editor tab or selection snapshot.");
  }
  Result<std::string> token = platform::randomHex(16);
  if (!token) return token.error();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (Result<void> begun = host.beginCommand(s, *token, pluginID, cancel, commandID, ticket); !begun) {
    return begun.error();
  }
  Result<std::string> output = Error("plugin command did not complete");
  {
    endStep idleAgain([&host, &output] { host.endCommand(&output); });
    output = host.store.run(pluginID, commandID, *token, "http://" + host.host + "/mcp",
                            host.timings.commandLimits, &host.children(), cancel.get());
  }
  // Read after endCommand, which no cancel can follow: a cancel that was
  // answered {"ok":true} always makes this run fail as cancelled, even when
  // the command had just ended on its own.
  if (cancel->load(std::memory_order_acquire)) return Error(std::string(commandCancelled));
  return output;
}

}  // namespace tolmar
