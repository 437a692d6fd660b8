// launch of pluginHost: one plugin command for the page's tab, with the host
// returned to idle on every way out; and the native path chooser.
#include "host/launch.h"

#include <utility>

#include "catalog/runner.h"
#include "host/plugin_host.h"
#include "host/selection.h"
#include "platform/subprocess.h"

namespace tolmar {

namespace {

constexpr std::size_t maxPageBytes = 96;
constexpr std::string_view chooserFailed = "Выбор отменён или системный диалог недоступен.";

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

Result<std::string> pluginHost::launch(std::string_view pluginID, std::string_view commandID,
                                       snapshot s) {
  if (s.Page.empty() || s.Page.size() > maxPageBytes || !s.IDs || s.IDs->size() > maxSelection) {
    return Error("Missing current editor tab or selection snapshot.");
  }
  Result<std::string> token = platform::randomHex(16);
  if (!token) return token.error();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (Result<void> begun = beginCommand(s, *token, cancel); !begun) return begun.error();
  Result<std::string> output = [&] {
    endStep idleAgain([this] { endCommand(); });
    return store.run(pluginID, commandID, *token, "http://" + host + "/mcp",
                     timings.commandLimits, &children_, cancel.get());
  }();
  // Read after endCommand, which no cancel can follow: a cancel that was
  // answered {"ok":true} always makes this run fail as cancelled, even when
  // the command had just ended on its own.
  if (cancel->load(std::memory_order_acquire)) return Error(std::string(commandCancelled));
  return output;
}

std::string_view chooserAnswer(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.ends_with('\r')) output.remove_suffix(1);
  return output;
}

Result<std::string> pickPathWith(const std::optional<platform::toolCommand>& chooser,
                                 std::chrono::milliseconds limit, runningChildren* children) {
  if (!chooser) return Error(std::string(chooserFailed));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  platform::spawnOptions options;
  options.program = chooser->program;
  options.argv.push_back(chooser->program);
  options.argv.insert(options.argv.end(), chooser->args.begin(), chooser->args.end());

  packageOutput out, err;
  childOutcome outcome = runSupervised(std::move(options), deadline, std::chrono::seconds(2), out, err, children);
  // An answer longer than the capture buffer cannot be a path the system
  // made; it is treated like a chooser that failed.
  if (outcome.deadlineExceeded || !outcome.status || !outcome.status->success() || out.overflow) {
    return Error(std::string(chooserFailed));
  }
  std::string_view path = chooserAnswer(out.buf);
  if (path.empty() || path.front() != '/') return Error("Нужен абсолютный путь.");
  return std::string(path);
}

Result<std::string> pickPath(bool folder, std::chrono::milliseconds limit, runningChildren* children) {
  return pickPathWith(platform::chooserCommand(folder), limit, children);
}

}  // namespace tolmar
