// The Linux half of the platform layer: /proc for the executable, getrandom,
// the XDG configuration folder, renameat2, and tools looked up on PATH at the
// moment of use so a test can put fakes first.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tolmar_config.h"
#if HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tolmar::platform {

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error("cannot find executable path");
    if (static_cast<std::size_t>(n) < buf.size()) {
      return detail::absoluteFromStart(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The line is a few hundred bytes: the name is at most 16 of them.
  char buf[1024];
  std::size_t filled = 0;
  for (ssize_t n; filled < sizeof buf && (n = ::read(fd, buf + filled, sizeof buf - filled)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The name, in parentheses, may hold blanks and parentheses itself; the
  // fields after its last closing one are plain. The start is the 22nd field,
  // the 20th after the name.
  const std::string_view line(buf, filled);
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::size_t at = nameEnd + 1;
  for (int field = 3; field < 22; ++field) {
    at = line.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::uint64_t started = 0;
  const char* first = line.data() + at + 1;
  const char* last = line.data() + line.size();
  auto [end, ec] = std::from_chars(first, last, started);
  if (ec != std::errc() || end == first || (end != last && *end != ' ' && *end != '\n')) return std::nullopt;
  return started;
}

Result<std::string> configDirectory() {
  std::string xdg = detail::environmentValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = detail::environmentValue("HOME");
  if (home.empty()) return Error("$HOME is not defined");
  return home + "/.config";
}

Result<std::string> randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
#if HAVE_GETRANDOM
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom", "", errno);
    }
#else
    // getentropy hands out at most 256 bytes a call.
    const std::size_t n = std::min<std::size_t>(count - filled, 256);
    if (::getentropy(bytes.data() + filled, n) != 0) return Error::fromErrno("getentropy", "", errno);
#endif
    filled += static_cast<std::size_t>(n);
  }
  return detail::hexEncode(bytes.data(), count);
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if HAVE_RENAMEAT2
  return detail::renameNoReplaceVia(
      [](const std::string& a, const std::string& b) {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      },
      from, to);
#else
  return detail::renameNoReplaceByParts(from, to);
#endif
}

Result<void> exchangePaths(const std::string& a, const std::string& b) {
#if HAVE_RENAMEAT2
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return success();
  // Some file systems (and old kernels) cannot exchange in one step.
  if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno("rename", a + " " + b, errno);
#endif
  return detail::exchangeByRenames(a, b, a + ".aside");
}

std::optional<toolCommand> chooserCommand(bool folder) {
  auto zenity = findOnPath("zenity");
  if (!zenity) return std::nullopt;
  // The same prompts as the macOS choosers, so the person knows what to pick.
  if (folder) {
    return toolCommand{*zenity,
                       {"--file-selection", "--directory",
                        "--title=Выберите пустую папку для Rust-проекта TOLMAR"}};
  }
  return toolCommand{*zenity,
                     {"--file-selection", "--title=Выберите tolmar.plugin.json",
                      "--file-filter=tolmar.plugin.json | tolmar.plugin.json"}};
}

bool windowSystemPresent() {
  return !detail::environmentValue("DISPLAY").empty() || !detail::environmentValue("WAYLAND_DISPLAY").empty();
}

std::optional<toolCommand> alertCommand(std::string_view message) {
  auto zenity = findOnPath("zenity");
  if (!zenity) return std::nullopt;
  // --no-markup: the message is shown as written, never read as markup.
  return toolCommand{*zenity,
                     {"--error", "--no-markup", "--title=TOLMAR", "--text=" + std::string(message)}};
}

std::vector<std::string> browserCandidates() {
  std::vector<std::string> found;
  for (const char* name : {"google-chrome", "brave-browser", "microsoft-edge", "chromium"}) {
    if (auto path = findOnPath(name)) found.push_back(*path);
  }
  return found;
}

std::string browsersLookedFor() {
  return "google-chrome, brave-browser, microsoft-edge, chromium on PATH";
}

Result<toolCommand> fallbackOpener(std::string_view target) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return Error("xdg-open: executable file not found in $PATH");
  return toolCommand{*opener, {std::string(target)}};
}

}  // namespace tolmar::platform
