// Development installs: a plugin whose commands run from its author's own
// folder, so that a change there takes effect on the next run.
//
// Its registry entry is a real folder named by the plugin's id, like any
// installed plugin, holding one file and nothing else: "tolmar.develop.json",
// {"source": the source folder, absolute, links resolved}. The entry is what
// the lock of a run and the renames of uninstall work on, so those rules hold
// unchanged; removing it never touches the source. The source is read with
// readPackage on every listing and run, and is refused when its path now
// leads through a link, when it is gone, or when it holds or lies in the
// registry or the plugin SDK.
//
// Nothing here keeps state or takes a lock; any thread. Failures are one-line
// errors in the catalog's wording or the file system's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_store.h"
#include "catalog/confined_root.h"
#include "catalog/manifest.h"
#include "common/base/result.h"

namespace tolmar {

inline constexpr std::string_view developMarkerName = "tolmar.develop.json";

// The marker's text for source folder `source`.
std::string developMarkerText(const std::string& source);

// The source folder that the open registry entry `entry` records, or nothing
// when the entry has no marker (it is a copy). A marker that is not a regular
// file, sits beside other entries, or does not hold one clean absolute path
// fails with "invalid development install: <why>".
Result<std::optional<std::string>> developSourceOf(const confinedRoot& entry);

// Refuses `source` unless its path is still the folder itself (no link on
// the way: "development source is reached through a symbolic link: <path>"),
// is there ("development source is missing: <path>"), and neither holds nor
// lies inside the registry or the SDK of `store`.
Result<void> checkDevelopSource(const catalogStore& store, const std::string& source);

// An installed plugin as the listing and the runner read it.
struct installedPlugin {
  packageManifest manifest;
  confinedRoot package;               // the folder its commands run from, open
  std::optional<confinedRoot> entry;  // for a development install: its registry folder, open
  std::string source;                 // for a development install: the source folder

  // The folder whose lock keeps the plugin in place during a run.
  int lockFd() const { return entry ? entry->fd() : package.fd(); }
};

// Reads registry entry `folder` of `store`: a copy with readPackage, or a
// development install's source with checkDevelopSource and readPackage.
Result<installedPlugin> readInstalled(const catalogStore& store, const std::string& folder);

// Whether the open `package` of `plugin` is still what its source path names,
// through no link: checked again right before a command starts.
Result<void> stillTheSource(const catalogStore& store, const installedPlugin& plugin);

}  // namespace tolmar
