// The steps that install and update share: reading the source package,
// making the registry ready, and a private, validated copy of the package in
// a hidden staging folder of the registry; and the removal of whole folders
// that never follows a link.
//
// A staging folder's name begins with "." (".install-<digits>"), so `list`
// never sees it; it is removed, with everything in it, on every way out of
// the operation that made it unless the operation kept it. Nothing here takes
// a lock; each call works on its own staging folder, so several may run at
// once. Failures are the catalog's one-line errors.
#pragma once

#include <string>

#include "catalog/catalog_store.h"
#include "catalog/manifest.h"
#include "common/base/result.h"

namespace tolmar {

// Removes `name` (relative to the open folder `at`, or a path with
// AT_FDCWD) with everything below it. A symbolic link is removed itself,
// never what it points to, wherever it lies in the tree; a folder swapped for
// a link meanwhile is not followed either. Missing already is success; the
// first other failure is returned after the rest was still tried.
Result<void> removeTree(int at, const std::string& name);

// A folder in the registry that is removed with its contents when this
// object goes, unless keep() was called.
class stagingFolder {
 public:
  explicit stagingFolder(std::string path) : path_(std::move(path)) {}
  stagingFolder(stagingFolder&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
    other.kept_ = true;
  }
  stagingFolder(const stagingFolder&) = delete;
  stagingFolder& operator=(const stagingFolder&) = delete;
  stagingFolder& operator=(stagingFolder&&) = delete;
  ~stagingFolder();

  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// A new folder in `registry` named `prefix` and random decimal digits
// (".install-8613"), mode 0700.
Result<std::string> makeHiddenFolder(const std::string& registry, std::string_view prefix);

// A checked source package and the registry it goes to.
struct packageSource {
  packageManifest manifest;  // as read from the source
  std::string folder;        // the source folder, links resolved, absolute
  std::string registry;      // the registry folder, links resolved, absolute
  std::string target() const;  // registry / id
};

// For the manifest path `manifestPath`: its name must be "tolmar.plugin.json"
// ("choose tolmar.plugin.json"); its folder passes readPackage; the registry
// is made (mode 0700, with its parents) and is a real directory; and the
// registry does not lie inside the source ("source must not contain the
// plugin installation directory").
Result<packageSource> readSource(const catalogStore& store, const std::string& manifestPath);

// A validated copy of a source package.
struct stagedCopy {
  stagingFolder folder;
  packageManifest manifest;  // as read from the copy
};

// Copies `source` into a new staging folder of its registry and reads the
// copy again with readPackage; its id must be the source's ("plugin id
// changed during installation"). On failure nothing of the copy stays.
Result<stagedCopy> stageCopy(const packageSource& source);

}  // namespace tolmar
