// The plugin registry and the installer's copy primitives.
//
// The registry (`root` of catalogStore) is a real directory holding one folder
// per installed plugin, named by its id; names beginning with "." are ignored
// (".install-<digits>" is an installation in progress or its remains).
// `registryDirectory`, `list` and `install` are methods of catalogStore
// (registry.cpp). The free functions below are shared with the plugin
// template: they only create, never replace, and refuse symbolic links and
// special files wherever they meet them.
//
// Nothing here takes a lock; every function may run on several threads at
// once. Failures are one-line errors: the catalog's own wording, or the file
// system's ("mkdir /x/bin: file exists").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "catalog/confined_root.h"
#include "common/base/result.h"

namespace tolmar {

// Copies the tree under the directory `source` into the existing directory
// `destination`: folders in lexical order, each before its contents, created
// with mode 0755; regular files with their own permission bits. A symbolic
// link fails with "plugin contains symbolic link: <rel>", a special file with
// "unsupported package file: <rel>". When `rollback` is given, the path of
// every folder and file created is appended right after it succeeded. On
// failure what was created stays; the caller removes it. Every folder and
// file is created relative to its open parent folder's descriptor, so a
// destination folder swapped for a link meanwhile cannot redirect the copy.
//
// With `named` (paths relative to `source`, such as the commands'
// executables), folders of build and tool output (.git, node_modules,
// __pycache__, .venv, target, at any depth) are left out, except the
// entries on the way to a named path and that path itself. With `onlyNamed`
// too, nothing but the named paths is copied (a named folder whole, with all
// it holds) and the folders on the way to them.
Result<void> copyPackageTree(const std::string& source, const std::string& destination,
                             std::vector<std::string>* rollback = nullptr,
                             const std::vector<std::string>* named = nullptr, bool onlyNamed = false);

// Copies the regular file `name` of `root` to `destination`, which must not
// exist, with the permission bits `mode & 0777`. The source is opened without
// blocking and then checked ("expected regular file: <name>"), so a file
// swapped for a named pipe cannot hang the copy. A failed copy removes its
// own partial destination.
Result<void> copyPackageFile(const confinedRoot& root, std::string_view name,
                             const std::string& destination, mode_t mode);

// Whether `name` can be a plugin's folder in the registry as `list` sees it:
// one path component, not hidden (names beginning with "." are the
// registry's own), at most 255 bytes, without "/" or NUL.
bool registryEntryName(std::string_view name);

// Renames `from` to `to` in one step; fails, replacing nothing, when `to`
// exists by then ("rename <from> <to>: file exists"). Even an empty folder
// at `to` is never replaced.
Result<void> moveNoReplace(const std::string& from, const std::string& to);

// Creates `path` and its missing parents with `mode` (an existing directory
// is fine; anything else there is the error of mkdir).
Result<void> makeDirectories(const std::string& path, mode_t mode);

}  // namespace tolmar
