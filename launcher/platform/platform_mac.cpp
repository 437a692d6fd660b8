// The macOS half of the platform layer: the loader's executable path,
// arc4random, the Application Support folder, the fixed system tools, the
// system's no-replace rename and the process table's start times.
#include <mach-o/dyld.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <time.h>

#include <cerrno>

#include <climits>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tolmar::platform {

Result<std::string> executablePath() {
  // The first call passes no buffer and room for 0 bytes, so it fails by design and writes the
  // length needed into `size`. Its result is ignored; the check for 0 catches a loader that
  // reported nothing.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0) return Error("cannot find executable path");
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("cannot find executable path");
  return detail::absoluteFromStart(std::string(buf.data()));
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  // The upper bound matters because the id is cast to int below: 2^32 + 1 would turn into 1 and
  // yield another process's start time.
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  // `size` goes in as the room offered and comes back as the bytes written, so a short count is
  // how a missing process shows.
  size_t size = sizeof info;
  // An unknown id is no error here: the call succeeds with nothing filled.
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) return std::nullopt;
  const timeval& started = info.kp_proc.p_starttime;
  // Microseconds stay below one million, so two different start times cannot give the same number:
  // 12 s and 345 us become 12000345.
  return static_cast<std::uint64_t>(started.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(started.tv_usec);
}

Result<std::string> configDirectory() {
  std::string home = detail::environmentValue("HOME");
  // An unset HOME and an empty one both arrive here as an empty string and give the same error.
  if (home.empty()) return Error("$HOME is not defined");
  return home + "/Library/Application Support";
}

Result<std::string> randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // arc4random_buf reports no failure, so unlike the Linux half this needs no retry loop and no
  // error branch.
  arc4random_buf(bytes.data(), count);
  return detail::hexEncode(bytes.data(), count);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  return detail::renameNoReplaceVia(
      [](const std::string& a, const std::string& b) {
        // RENAME_EXCL makes a taken name fail with EEXIST. The lambda captures nothing, which lets
        // it convert to the plain function pointer that renameNoReplaceVia takes.
        return ::renamex_np(a.c_str(), b.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
      },
      from, to);
}

Result<void> exchangePaths(const std::string& a, const std::string& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return success();
  // File systems other than APFS may not know the swap.
  if (errno != ENOTSUP && errno != EINVAL) return Error::fromErrno("rename", a + " " + b, errno);
  // The spare name stands beside `a`, hence in the same folder, and must be free before the call.
  return detail::exchangeByRenames(a, b, a + ".aside");
}

std::optional<toolCommand> chooserCommand(bool folder) {
  const char* script =
      folder ? "POSIX path of (choose folder with prompt \"Выберите пустую папку для Rust-проекта TOLMAR\")"
             : "POSIX path of (choose file with prompt \"Выберите tolmar.plugin.json\")";
  // "POSIX path of" turns the chosen item into a slash-separated path, which osascript prints as
  // the script's result.
  return toolCommand{"/usr/bin/osascript", {"-e", script}};
}

bool windowSystemPresent() { return true; }

// The "--" ends osascript's own options, so a message that begins with a dash still reaches the
// script as item 1 of argv.
std::optional<toolCommand> alertCommand(std::string_view message) {
  // The message travels only as an argument, never inside the script text.
  return toolCommand{"/usr/bin/osascript",
                     {"-e", "on run argv\n display alert \"TOLMAR\" message (item 1 of argv)\nend run",
                      "--", std::string(message)}};
}

std::vector<std::string> browserCandidates() {
  // Nothing here looks at the disk: all four paths are returned even when no such browser is
  // installed, whereas the Linux list holds just those found.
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

}  // namespace tolmar::platform
