// The plugin manifest "tolmar.plugin.json": its record, the identifier rule,
// the executable path rule and `readPackage`, the one way to read and check a
// package directory.
//
// A manifest returned by `readPackage` is safe to act on: its identifiers are
// plain names and every command names an executable regular file inside the
// package directory with no symbolic link on the way. The checks are not
// atomic with later use, so whoever starts an executable resolves it again
// with `commandPath` just before.
//
// Nothing here keeps state, takes a lock or writes to disk; every function may
// run on several threads at once. Failures are returned as one-line errors in
// the catalog's own wording, or the file system's / JSON reader's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/confined_root.h"
#include "common/base/result.h"
#include "common/json/json.h"

namespace tolmar {

inline constexpr std::string_view manifestFileName = "tolmar.plugin.json";
inline constexpr std::size_t maxManifestBytes = 262144;
inline constexpr std::size_t maxPackageCommands = 128;

struct packageCommand {
  std::string ID;
  std::string Title;
  std::string Executable;
  std::vector<std::string> Args;
};

struct packageManifest {
  std::int64_t APIVersion = 0;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<packageCommand> Commands;
  // "files": what an install copies besides the manifest and the commands'
  // executables; absent, the whole folder goes but its build and tool
  // folders. Relative paths in the executable path's form. Not written back.
  std::vector<std::string> Files;
};

// True when `id` is 1 to 96 characters of [a-z0-9._-], begins and ends with a
// letter or digit, and holds no "..". The pattern is compiled once.
bool validPackageID(std::string_view id);

// Checks the executable path `executable` of a manifest against the package
// directory `root` (form, no symbolic link in any prefix, a regular file with
// an execute bit) and returns root.path() joined with it. Not made absolute:
// the caller does that when it needs to.
Result<std::string> commandPath(const confinedRoot& root, std::string_view executable);

// Reads and validates the package directory `dir` (a real directory, not a
// link). Everything it opens is closed before it returns, except that with
// `opened`, on success, the directory it read stays open there as a root.
Result<packageManifest> readPackage(const std::string& dir, std::optional<confinedRoot>* opened = nullptr);

// Decodes manifest bytes (a leading byte-order mark skipped) into the record
// without validating it; errors are the JSON reader's messages.
Result<packageManifest> decodeManifest(std::string_view bytes);

// Reads from `fd` until its end or until more than `limit` bytes came
// (then exactly limit + 1 are returned, so the caller sees that the file grew
// past its limit). `expected` is the size the file had when looked at; it
// only sizes the first buffer. `path` names the file in a read error.
Result<std::string> readUpTo(int fd, std::size_t expected, std::size_t limit, std::string_view path);

// The written form: members in declared order, "description" only when
// non-empty, "args" only when a command has any.
json::Value manifestRecord(const packageManifest& manifest);

// `text` as a double-quoted string with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, \xHH for other bytes below 32, for 127 and for invalid UTF-8,
// \uHHHH / \UHHHHHHHH for every other code point that is not printable
// (catalog/printable.h: code points not yet assigned included); printable
// characters, non-ASCII ones included, unchanged.
std::string quoteText(std::string_view text);

// True when `text` is empty after removing Unicode white space from both
// ends.
bool isBlank(std::string_view text);

}  // namespace tolmar
