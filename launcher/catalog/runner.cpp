// The command runner: `run` of catalogStore, with the plugin environment
// and the reading of a command's output.
#include "catalog/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

#include "catalog/catalog_store.h"
#include "catalog/confined_root.h"
#include "catalog/develop.h"
#include "catalog/manifest.h"
#include "catalog/plugin_lock.h"
#include "catalog/registry.h"
#include "catalog/run_log.h"
#include "platform/paths.h"
#include "platform/supervise.h"

namespace tolmar {

using std::chrono::steady_clock;

// ---- Text and environment -----------------------------------------------------------

namespace {

// Length of a white-space character at the start (forward) or end of `s`, 0
// when there is none. Unicode spaces: U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t spaceAt(std::string_view s, bool atEnd) {
  // An empty view has no first or last byte to read, and the 0 also ends the loops of the caller.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(atEnd ? s.back() : s.front());
  // The range from tab to carriage return holds the five ASCII controls that count as space: tab,
  // newline, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view unicodeSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Whole byte sequences are compared, so the caller removes a character completely or not at all.
  // A text ending in U+3000 gives 3, while a lone continuation byte at the end matches nothing and
  // stays.
  for (std::string_view sp : unicodeSpaces) {
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// The '=' must follow the name directly, so TOLMAR_MCP_URLX=kept is not taken for TOLMAR_MCP_URL.
// The size is tested first so that the index stays inside the entry. An empty value, as in "PWD=",
// still counts.
bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

// The result points into the caller's bytes and is valid only as long as they are; `run` copies it
// into a string before its buffers go away.
std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = spaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceAt(text, true)) text.remove_suffix(n);
  return text;
}

std::vector<std::string> pluginEnvironment(std::vector<std::string> inherited,
                                           std::string_view folder, std::string_view mcpURL,
                                           std::string_view instance, std::string_view commandID) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> added{
      {{"PWD", folder},
       {"TOLMAR_MCP_URL", mcpURL},
       {"TOLMAR_MCP_INSTANCE", instance},
       {"TOLMAR_COMMAND_ID", commandID}}};
  // Old entries go before the new ones are added. With two entries of one name, it would depend on
  // the program which of them it sees.
  std::erase_if(inherited, [&](const std::string& entry) {
    return std::any_of(added.begin(), added.end(),
                       [&](const auto& a) { return hasName(entry, a.first); });
  });
  for (const auto& [name, value] : added) {
    std::string entry(name);
    entry += '=';
    entry += value;
    inherited.push_back(std::move(entry));
  }
  return inherited;
}

namespace {

// A script saved with Windows line endings names its interpreter with a
// carriage return at the end ("/bin/sh\r", or "python3\r" after env), which
// no system has: its start fails as if the script were missing, or env ends
// with status 127. Says so, or returns nothing when the program's first line
// is not such a one.
std::optional<std::string> carriageReturnInterpreter(const std::string& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 256> head{};
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 2) return std::nullopt;
  const std::string_view text(head.data(), static_cast<std::size_t>(n));
  const std::size_t newline = text.find('\n');
  if (!text.starts_with("#!") || newline == std::string_view::npos || text[newline - 1] != '\r') {
    return std::nullopt;
  }
  std::string_view line = text.substr(2, newline - 2);  // ends with the '\r'
  const std::size_t space = line.find_last_of(" \t");
  const std::string_view missing = space == std::string_view::npos ? line : line.substr(space + 1);
  if (missing.size() < 2) return std::nullopt;  // a lone '\r' after a space
  return "start " + program + ": interpreter " + quoteText(missing) +
         " not found: the script has Windows line endings (CR LF)";
}

}  // namespace

// ---- run ---------------------------------------------------------------------------

Result<std::string> catalogStore::run(std::string_view pluginID, std::string_view commandID,
                                      std::string_view instance, std::string_view mcpURL,
                                      const runLimits& limits, platform::runningChildren* children,
                                      const std::atomic<bool>* stop) const {
  if (!validPackageID(pluginID) || !validPackageID(commandID)) {
    return Error("invalid plugin or command id");
  }
  if (auto r = registryDirectory(); !r) return r.error();
  const std::string folder = platform::joinPath(root, pluginID);
  // The folder the manifest was read from stays open until the end, with its
  // lock held so that no update or uninstall replaces it under the command.
  // For a development install that is its registry folder; the commands run
  // from the source folder, open beside it.
  Result<installedPlugin> plugin = Error(std::string());
  for (int attempt = 0;; ++attempt) {
    plugin = readInstalled(*this, folder);
    if (!plugin) return plugin.error();
    Result<runHold> hold = holdForRun(plugin->lockFd(), folder);
    if (!hold) return hold.error();
    if (*hold == runHold::held) break;
    // Each retry follows a change that completed or is completing; a plugin
    // changed without pause is given up on rather than chased for ever.
    if (attempt == 100) return Error("plugin is being changed: " + std::string(pluginID));
    if (*hold == runHold::changing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const packageManifest* manifest = &plugin->manifest;
  const confinedRoot* package = &plugin->package;
  if (manifest->ID != pluginID) return Error("package id mismatch");
  auto command = std::find_if(manifest->Commands.begin(), manifest->Commands.end(),
                              [&](const packageCommand& c) { return c.ID == commandID; });
  if (command == manifest->Commands.end()) return Error("unknown command: " + std::string(commandID));

  // The executable is resolved again just before the start, inside that
  // folder, so a swap of its path after readPackage cannot redirect it.
  Result<std::string> executable = commandPath(*package, command->Executable);
  if (!executable) return executable.error();
  // A source folder swapped meanwhile, or now reached through a link, would
  // start a program from elsewhere.
  if (auto r = stillTheSource(*this, *plugin); !r) return r.error();
  const std::string program = platform::absolutePath(*executable);
  const std::string workDir = platform::absolutePath(package->path());

  const steady_clock::time_point started = steady_clock::now();
  const steady_clock::time_point deadline = started + limits.deadline;
  platform::spawnOptions options;
  options.program = program;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), command->Args.begin(), command->Args.end());
  options.environment = pluginEnvironment(platform::currentEnvironment(), workDir, mcpURL,
                                          instance, commandID);
  options.workingDirectory = workDir;

  platform::packageOutput out, err;
  out.limit = limits.captureBytes;
  // Standard error is kept a token's length past the cap, so that a token
  // the cap cuts in two is still whole when it is cut out for the log.
  err.limit = limits.captureBytes + (instance.empty() ? 0 : instance.size() - 1);
  const auto startedWall = std::chrono::system_clock::now();
  platform::childOutcome outcome =
      platform::runSupervised(std::move(options), deadline, limits.grace, out, err, children, stop);
  const steady_clock::time_point ended = steady_clock::now();

  // Empty: the command succeeded.
  std::string failure;
  bool withStandardError = true;
  if (outcome.stopped) {
    failure = std::string(commandCancelled);
    withStandardError = false;
  } else if (outcome.deadlineExceeded || ended >= deadline) {
    failure = "context deadline exceeded";
    withStandardError = false;
  } else if (out.overflow || err.overflow || err.buf.size() > limits.captureBytes) {
    failure = "plugin output exceeded 128 KiB";
    withStandardError = false;
  } else if (!outcome.status) {
    // Nothing ran, so there is no error stream to add.
    withStandardError = false;
    failure = outcome.status.error().message();
    if (outcome.status.error().notFound()) {
      if (auto crlf = carriageReturnInterpreter(program)) failure = std::move(*crlf);
    }
  } else if (!outcome.status->success()) {
    failure = outcome.status->describe();
    if (outcome.status->exited && outcome.status->code == 127) {
      if (auto crlf = carriageReturnInterpreter(program)) failure = std::move(*crlf);
    }
  } else if (outcome.outputIncomplete) {
    failure = std::string(incompleteOutputText);
  }

  if (!logs.empty()) {
    runRecord record;
    record.started = startedWall;
    record.command = std::string(commandID);
    record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
    record.outcome = failure.empty() ? outcome.status->describe() : failure;
    record.standardError = withoutSecret(err.buf, instance, limits.captureBytes);
    // The log is a record of the run, not part of it: a log that cannot be
    // written does not change the command's answer.
    (void)appendRunLog(logs, pluginID, record);
  }

  if (failure.empty()) return std::string(trimUnicodeSpace(out.buf));
  if (!withStandardError) return Error(failure);
  return Error(failure + ": " + std::string(trimUnicodeSpace(std::string_view(err.buf).substr(0, limits.captureBytes))));
}

}  // namespace tolmar
