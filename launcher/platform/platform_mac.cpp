// The macOS half of the platform layer: the loader's executable path,
// arc4random, the Application Support folder, the fixed system tools, the
// system's no-replace rename, the process table's start times, and kqueue for
// watching a folder.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <time.h>

#include <cerrno>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tolmar::platform {

Result<std::string> executablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0) return Error("cannot find executable path");
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("cannot find executable path");
  return detail::absoluteFromStart(std::string(buf.data()));
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  // An unknown id is no error here: the call succeeds with nothing filled.
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) return std::nullopt;
  const timeval& started = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(started.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(started.tv_usec);
}

Result<std::string> configDirectory() {
  std::string home = detail::environmentValue("HOME");
  if (home.empty()) return Error("$HOME is not defined");
  return home + "/Library/Application Support";
}

Result<std::string> randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  arc4random_buf(bytes.data(), count);
  return detail::hexEncode(bytes.data(), count);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  return detail::renameNoReplaceVia(
      [](const std::string& a, const std::string& b) {
        return ::renamex_np(a.c_str(), b.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
      },
      from, to);
}

Result<void> exchangePaths(const std::string& a, const std::string& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return success();
  // File systems other than APFS may not know the swap.
  if (errno != ENOTSUP && errno != EINVAL) return Error::fromErrno("rename", a + " " + b, errno);
  return detail::exchangeByRenames(a, b, a + ".aside");
}

std::optional<toolCommand> chooserCommand(bool folder) {
  const char* script =
      folder ? "POSIX path of (choose folder with prompt \"Выберите пустую папку для Rust-проекта TOLMAR\")"
             : "POSIX path of (choose file with prompt \"Выберите tolmar.plugin.json\")";
  return toolCommand{"/usr/bin/osascript", {"-e", script}};
}

bool windowSystemPresent() { return true; }

std::optional<toolCommand> alertCommand(std::string_view message) {
  // The message travels only as an argument, never inside the script text.
  return toolCommand{"/usr/bin/osascript",
                     {"-e", "on run argv\n display alert \"TOLMAR\" message (item 1 of argv)\nend run",
                      "--", std::string(message)}};
}

std::vector<std::string> browserCandidates() {
  return {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
  };
}

std::string browsersLookedFor() {
  return "Google Chrome, Brave Browser, Microsoft Edge, Chromium in /Applications";
}

Result<toolCommand> fallbackOpener(std::string_view target) {
  return toolCommand{"/usr/bin/open", {std::string(target)}};
}

namespace detail {

uniqueFd openWatchQueue() {
  uniqueFd queue(::kqueue());
  if (queue.valid() && ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC) != 0) return {};
  return queue;
}

int watchFolder(int queue, const std::string& folder, uniqueFd& held) {
  // O_EVTONLY: open only to be told of changes, so the folder's volume can
  // still be ejected.
  uniqueFd fd(::open(folder.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // NOTE_WRITE on a folder: an entry was added, removed or renamed.
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd.get()), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE | NOTE_ATTRIB | NOTE_LINK, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) return errno;
  held = std::move(fd);
  return 0;
}

bool queueEmpty(int queue) {
  struct kevent notice;
  const timespec now{};
  // An interrupted look counts as a notice: the caller then looks again.
  return ::kevent(queue, nullptr, 0, &notice, 1, &now) == 0;
}

// kqueue does not signal: its notices are read.
std::optional<unsigned> countNotices(int) { return std::nullopt; }
unsigned noticesCounted() { return 0; }

}  // namespace detail

}  // namespace tolmar::platform
