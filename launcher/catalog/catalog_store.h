// catalogStore: the folders every catalog operation works on.
//
// `sdk` is the plugin SDK folder inside the application bundle, `root` the
// per-user plugin registry and `logs` the folder of the plugins' run logs
// (empty: runs are not logged). The record is a small value, copied freely and
// never changed after it is made; no folder needs to exist. Every catalog
// operation is a method of it. None keeps state or takes a lock, so any of
// them may run on several threads at once; each returns its value or an
// error whose message is the one shown to the user unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/json/json.h"

namespace tolmar {

namespace platform {
class runningChildren;
}  // namespace platform

// Limits of one plugin command (tests shorten them).
struct runLimits {
  std::chrono::milliseconds deadline{120'000};
  std::chrono::milliseconds grace{2'000};
  std::size_t captureBytes = 131072;
};

// The failure of a command that was stopped on request.
inline constexpr std::string_view commandCancelled = "plugin command cancelled";

// Wraps the one step that makes an update or uninstall of plugin `id` take
// effect (`change`, a rename): returns change()'s result, or an error without
// calling it, in which case nothing is changed. The editor uses it to refuse
// a change under a running command and to hold that answer true until the
// rename is done.
using changeGuard = std::function<Result<void>(std::string_view id,
                                               const std::function<Result<void>()>& change)>;

struct catalogStore {
  std::string sdk;
  std::string root;
  std::string logs = {};

  // Registry (registry.cpp).
  Result<void> registryDirectory() const;
  // {"errors": [...], "plugins": [manifest records...]}; one broken plugin
  // never fails the listing. A development install's record ends with
  // "source", its source folder. With `brokenFolders`, also "broken": [{"error",
  // "folder"}...], the same failures with the name of each plugin's folder
  // apart, for a front end that offers to remove or replace it.
  Result<json::Value> list(bool brokenFolders = false) const;
  // Installs the package folder holding the manifest `manifestPath`:
  // {"installed": id, "version": version}.
  Result<json::Value> install(const std::string& manifestPath) const;
  // Installs the package folder holding `manifestPath` for development
  // (develop.cpp): the registry records the folder, and commands run from
  // it with every check of a copy's run. Answers as install does.
  Result<json::Value> develop(const std::string& manifestPath) const;

  // Plugin lifecycle (lifecycle.cpp). Replaces the installed plugin that the
  // package holding `manifestPath` names with a checked copy of it, in one
  // step: {"installed": id, "previous": old version, "version": new
  // version}. The installed plugin is unchanged on every failure; a
  // development install is refused, since its source is already live. Both
  // changes refuse at once with "plugin command is running: <id>" while a
  // command of the plugin runs, in this process or another.
  Result<json::Value> update(const std::string& manifestPath, const changeGuard& guard = {}) const;
  // Removes installed plugin `id` from the registry: {"uninstalled": id}.
  // `id` may also be the folder of a broken plugin that `list` names, when
  // it is a plain visible entry of the registry (see registryEntryName).
  Result<json::Value> uninstall(const std::string& id, const changeGuard& guard = {}) const;

  // SDK descriptor and starter template (sdk.cpp).
  Result<json::Value> descriptor() const;
  // Fills the empty folder `folder` with the starter project, its manifest's
  // id made from the folder's name (packageIDFromFolderName, sdk.h):
  // {"created": resolved absolute path}. (`template` is a C++ keyword.)
  Result<json::Value> template_(const std::string& folder) const;

  // Command runner (runner.cpp): runs command `commandID` of installed plugin
  // `pluginID` with the plugin environment and returns its trimmed standard
  // output. Blocks the calling thread for at most the deadline plus grace.
  // With `children`, the command's process group belongs to that set while
  // it runs, so the set's owner can end it; when `stop` is raised meanwhile,
  // the set stops the group and the run fails with commandCancelled.
  Result<std::string> run(std::string_view pluginID, std::string_view commandID,
                          std::string_view instance, std::string_view mcpURL,
                          const runLimits& limits = {}, platform::runningChildren* children = nullptr,
                          const std::atomic<bool>* stop = nullptr) const;
};

}  // namespace tolmar
