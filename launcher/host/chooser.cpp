// The native path chooser: a supervised child whose standard output is the
// chosen path.
#include "host/chooser.h"

#include <utility>

#include "platform/subprocess.h"
#include "platform/supervise.h"

namespace tolmar {

namespace {

constexpr std::string_view chooserFailed = "Выбор отменён или системный диалог недоступен.";

}  // namespace

std::string_view chooserAnswer(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.ends_with('\r')) output.remove_suffix(1);
  return output;
}

Result<std::string> pickPathWith(const std::optional<platform::toolCommand>& chooser,
                                 std::chrono::milliseconds limit, platform::runningChildren* children) {
  if (!chooser) return Error(std::string(chooserFailed));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  platform::spawnOptions options;
  options.program = chooser->program;
  options.argv.push_back(chooser->program);
  options.argv.insert(options.argv.end(), chooser->args.begin(), chooser->args.end());

  platform::packageOutput out, err;
  platform::childOutcome outcome =
      platform::runSupervised(std::move(options), deadline, std::chrono::seconds(2), out, err, children);
  // An answer longer than the capture buffer cannot be a path the system
  // made; it is treated like a chooser that failed.
  if (outcome.deadlineExceeded || !outcome.status || !outcome.status->success() || out.overflow) {
    return Error(std::string(chooserFailed));
  }
  std::string_view path = chooserAnswer(out.buf);
  if (path.empty() || path.front() != '/') return Error("Нужен абсолютный путь.");
  return std::string(path);
}

Result<std::string> pickPath(bool folder, std::chrono::milliseconds limit, platform::runningChildren* children) {
  return pickPathWith(platform::chooserCommand(folder), limit, children);
}

}  // namespace tolmar
