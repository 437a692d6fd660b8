// The operating system as the launcher needs it, behind one small seam.
//
// platform_posix.cpp holds what both systems share; platform_linux.cpp and
// platform_mac.cpp hold the halves that differ (executable location, random
// source, configuration folder, the system tools). Lookups that depend on
// tables (browsers, choosers) take them as data so tests can hand in fakes.
// Every function here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace tolmar::platform {

// Absolute path of the running executable, links not resolved. A relative
// report is joined to the working directory at process start.
Result<std::string> executablePath();

// The user configuration directory: "$HOME/Library/Application Support" on
// macOS; on Linux $XDG_CONFIG_HOME when set and absolute, else
// "$HOME/.config". No usable value: "$HOME is not defined".
Result<std::string> configDirectory();

// `count` bytes from the system's cryptographic random source, as 2*count
// lowercase hexadecimal digits, high half first.
Result<std::string> randomHex(std::size_t count);

// A number that tells apart processes that held the same process id one
// after the other: the process's start time, in the system's own units
// (clock ticks since boot on Linux, microseconds since the epoch on macOS),
// so only equality means anything. Nothing when no process has the id now or
// its start cannot be read.
std::optional<std::uint64_t> processStartTime(std::int64_t pid);

// The absolute path of `name` found in the directories of $PATH at the moment
// of the call (an executable regular file), or none.
std::optional<std::string> findOnPath(std::string_view name);

// The soft limit of open descriptors this process was given (it never
// raises its own, so its children get the same), or none when unlimited or
// unreadable.
std::optional<std::uint64_t> openFileLimit();

// Renames `from` to `to` unless something is already called `to` (then
// EEXIST); a folder `to`, even an empty one, is never replaced (where the
// system has no such call: save an empty folder that another process makes
// in the instant between the look and the move). Returns 0 or the errno
// value of the failure.
int renameNoReplace(const std::string& from, const std::string& to);

// Exchanges the two existing paths `a` and `b` (folders or files on one file
// system), so that each name afterwards holds what the other held. Linux and
// macOS do it in one step, so no look at `b` ever finds it missing; where the
// file system cannot, three plain renames do it instead. Fails, changing
// nothing, when either path is missing ("rename <a> <b>: no such file or
// directory").
Result<void> exchangePaths(const std::string& a, const std::string& b);

// A system tool invocation: the program (absolute path) and its arguments
// after argument zero.
struct toolCommand {
  std::string program;
  std::vector<std::string> args;
};

// The native chooser for a folder (`folder` true) or a plugin manifest file,
// or none when the system has no chooser tool. Its standard output is the
// chosen path followed by a line feed; a non-zero exit means cancelled.
std::optional<toolCommand> chooserCommand(bool folder);

// Whether the chooser and the alert have somewhere to show a window: on
// Linux, DISPLAY or WAYLAND_DISPLAY is set and not empty; on macOS, always.
bool windowSystemPresent();

// The alert that shows `message` under the title TOLMAR, or none when the
// system has no alert tool (Linux without zenity). The message is always an
// argument of its own, never part of a script or markup.
std::optional<toolCommand> alertCommand(std::string_view message);

// Executables of the Chromium-family browsers to try for the app window, in
// order: the four fixed install paths on macOS; on Linux google-chrome,
// brave-browser, microsoft-edge and chromium as found on PATH now.
std::vector<std::string> browserCandidates();
// The same browsers named for a person, in one line.
std::string browsersLookedFor();

// The system's opener of `target` in the default browser: "/usr/bin/open" on
// macOS, xdg-open on PATH on Linux (an error when there is none).
Result<toolCommand> fallbackOpener(std::string_view target);

}  // namespace tolmar::platform
