// Paths as strings: lexical cleaning, joining, splitting and comparing, the
// one place every folder of the launcher takes them from. Only
// `resolvePath` and `absolutePath` look at the file system (the working
// folder, symbolic links); the rest is pure. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace tolmar::platform {

// The elements of a lexically cleaned path: empty and "." elements dropped,
// ".." folded into the element before it where there is one; a relative path
// keeps its leading ".." elements, a rooted one drops them.
std::vector<std::string_view> pathElements(std::string_view path);

// Lexically cleans a path: no "." or ".." parts, no doubled or trailing
// separators ("/a/b/../c/" -> "/a/c"); "." for a path that cleans to nothing.
std::string cleanPath(std::string_view path);

// The path as a rooted, lexically cleaned path: "." and ".." parts resolved
// without ever going above "/", doubled slashes collapsed, no trailing slash
// (except "/" itself). "a/../../b" -> "/b".
std::string cleanRooted(std::string_view path);

// `dir` and `name` joined by one "/".
std::string joinPath(std::string_view dir, std::string_view name);

// The folder of `path`: what stands before its last "/", without the
// separators that end it; "." when there is no "/", "/" when only the root
// is left ("/a//b" -> "/a", "/b" -> "/", "b" -> ".").
std::string parentFolder(std::string_view path);

// What follows the last "/" of `path` (all of it when there is none); empty
// when the path ends in "/".
std::string_view lastElement(std::string_view path);

// Lexically (no file system access): true when `target` is `base` itself or
// lies below it; false when the relative path from base would begin with
// ".." or cannot be formed (one absolute and one relative path).
bool insideDir(std::string_view base, std::string_view target);

// `path` with every symbolic link resolved, made absolute; the system's error
// ("realpath /x: no such file or directory") otherwise.
Result<std::string> resolvePath(const std::string& path);

// `path` joined to the working folder when it is relative, links not
// resolved; unchanged when it is rooted or the working folder is unknown.
std::string absolutePath(const std::string& path);

}  // namespace tolmar::platform
