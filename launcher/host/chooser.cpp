// The native path chooser: a supervised child whose standard output is the
// chosen path.
#include "host/chooser.h"

#include <utility>

#include "platform/subprocess.h"
#include "platform/supervise.h"

namespace tolmar {

namespace {

constexpr std::string_view chooserCancelled = "Выбор отменён.";
constexpr std::string_view chooserMissing = "Системный диалог выбора недоступен.";
constexpr std::string_view chooserNotOpened = "Системный диалог выбора не открылся.";
constexpr std::string_view chooserTimedOut = "Диалог выбора закрыт: он был открыт дольше трёх минут.";

// Both choosers end with status 1 when the person cancels. zenity also ends
// with 1 when GTK cannot open the display it was given, and says so in a line
// of its own; any other warning of GTK (a theme it cannot parse, a dialog
// without a parent) changes nothing. osascript fails with an "execution
// error", except for its own "User canceled. (-128)".
bool cancelledByPerson(const platform::exitStatus& status, std::string_view err) {
  if (!status.exited || status.code != 1) return false;
  if (err.find("(-128)") != std::string_view::npos) return true;
  for (std::string_view unopened : {"cannot open display", "Failed to open display", "execution error"}) {
    if (err.find(unopened) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string_view chooserAnswer(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.ends_with('\r')) output.remove_suffix(1);
  return output;
}

Result<std::string> pickPathWith(const std::optional<platform::toolCommand>& chooser, bool windowSystem,
                                 std::chrono::milliseconds limit, platform::runningChildren* children) {
  if (!chooser) return Error(std::string(chooserMissing));
  // Told before the start: without a display zenity ends as it does when cancelled.
  if (!windowSystem) return Error(std::string(chooserNotOpened));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  platform::spawnOptions options;
  options.program = chooser->program;
  options.argv.push_back(chooser->program);
  options.argv.insert(options.argv.end(), chooser->args.begin(), chooser->args.end());

  platform::packageOutput out, err;
  platform::childOutcome outcome =
      platform::runSupervised(std::move(options), deadline, std::chrono::seconds(2), out, err, children);
  if (outcome.deadlineExceeded) return Error(std::string(chooserTimedOut));
  if (!outcome.status) return Error(std::string(chooserNotOpened));
  if (!outcome.status->success()) {
    return Error(std::string(cancelledByPerson(*outcome.status, err.buf) ? chooserCancelled : chooserNotOpened));
  }
  // An answer longer than the capture buffer cannot be a path the system
  // made; it is treated like a chooser that failed.
  if (out.overflow) return Error(std::string(chooserNotOpened));
  std::string_view path = chooserAnswer(out.buf);
  if (path.empty() || path.front() != '/') return Error("Нужен абсолютный путь.");
  return std::string(path);
}

Result<std::string> pickPath(bool folder, std::chrono::milliseconds limit, platform::runningChildren* children) {
  return pickPathWith(platform::chooserCommand(folder), platform::windowSystemPresent(), limit, children);
}

}  // namespace tolmar
