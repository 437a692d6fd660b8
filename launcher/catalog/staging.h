// The steps that install and update share: reading the source package,
// making the registry ready, and a private, validated copy of the package in
// a hidden staging folder of the registry; and the removal of whole folders
// that never follows a link.
//
// A staging folder's name begins with "." (".install-<digits>"), so `list`
// never sees it; it is removed, with everything in it, on every way out of
// the operation that made it unless the operation kept it, and stays locked
// until then, so that a later operation knows the remains of one cut off
// from a folder still in use and sweeps only those. Each call works on its
// own staging folder, so several may run at once. Failures are the catalog's
// one-line errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "catalog/catalog_store.h"
#include "catalog/manifest.h"
#include "common/base/result.h"
#include "platform/unique_fd.h"

namespace tolmar {

// Removes `name` (relative to the open folder `at`, or a path with
// AT_FDCWD) with everything below it. A symbolic link is removed itself,
// never what it points to, wherever it lies in the tree; a folder swapped for
// a link meanwhile is not followed either. Folders are emptied one at a time
// without descending (a full folder inside is first moved up to the top of
// the tree), so a few descriptors do for any depth; a folder that denies its
// owner changes is given them, since it goes anyway. Missing already is
// success; the first other failure is returned, naming the entry as the
// tree's top and its own name, after the rest was still tried.
Result<void> removeTree(int at, const std::string& name);

// An exclusive (or shared) lock on the registry folder `registry`, held while
// the descriptor lives; waits for it, but nobody holds it for longer than a
// few renames. Changes hold it exclusively for their renames: where no
// one-step exchange exists a plugin's name is briefly missing during an
// update, and no other change, from any process, meets that moment. A new
// hidden folder is made and locked under it shared, so a sweep of leftovers,
// which looks under it exclusively, never takes a folder being filled.
Result<platform::uniqueFd> lockRegistry(const std::string& registry, bool exclusive = true);

// A folder in the registry, locked while this object holds it, that is
// removed with its contents when this object goes, unless keep() was called.
class stagingFolder {
 public:
  stagingFolder(std::string path, platform::uniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  stagingFolder(stagingFolder&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::move(other.lock_)), kept_(other.kept_) {
    other.kept_ = true;
  }
  stagingFolder(const stagingFolder&) = delete;
  stagingFolder& operator=(const stagingFolder&) = delete;
  stagingFolder& operator=(stagingFolder&&) = delete;
  ~stagingFolder();

  const std::string& path() const { return path_; }
  // The folder now at path() was swapped in for it, with its lock `lock`.
  void swapped(platform::uniqueFd lock) { lock_ = std::move(lock); }
  // The folder was moved into place: it stays, unlocked.
  void keep() {
    kept_ = true;
    lock_.reset();
  }

 private:
  std::string path_;
  platform::uniqueFd lock_;
  bool kept_ = false;
};

// A new, locked folder in `registry` named `prefix` and random decimal
// digits (".install-8613"), mode 0700.
Result<stagingFolder> makeHiddenFolder(const std::string& registry, std::string_view prefix);

// Removes what earlier installs, updates and uninstalls of any process left
// in `registry` (".install-<digits>", ".remove-<digits>") when they were cut
// off or could not remove all: every such folder that nobody holds locked.
// Best effort: what cannot be removed now is tried again next time.
void sweepLeftovers(const std::string& registry);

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
