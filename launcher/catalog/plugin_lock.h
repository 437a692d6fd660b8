// The lock that keeps an installed plugin in place while one of its commands
// runs, whichever process runs it and whichever process wants to change it.
//
// The runner holds the lock shared on the plugin's folder for the whole run;
// an update or an uninstall, from the window or from a shell, takes it
// exclusively around the rename that changes the plugin and refuses at once,
// never waiting, when it cannot ("plugin command is running: <id>").
//
// It is an advisory lock (flock) on a descriptor of the plugin folder itself:
// it lives exactly as long as that descriptor, ends with the process holding
// it, and leaves no file in the registry. It belongs to the folder, not to
// the folder's name, so a holder checks afterwards that the folder is still
// the one installed under that name. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"
#include "platform/unique_fd.h"

namespace tolmar {

// Opens the installed folder `folder` of plugin `id` (never through a link)
// and takes its lock exclusively without waiting. Fails with "plugin command
// is running: <id>" while a run holds it, else with the file system's error
// (a not-found one when nothing is installed there). Closing the descriptor
// releases the lock.
Result<platform::uniqueFd> lockForChange(const std::string& folder, std::string_view id);

enum class runHold {
  held,      // locked, and still the folder installed at its path
  replaced,  // no longer at its path: read the plugin again
  changing,  // a change holds it this moment: try again shortly
};

// Takes the shared lock on the open plugin folder `fd` without waiting, and
// says whether the run may go on with it; `folder` is its installed path.
// Unless the answer is `held`, the caller closes `fd` (dropping any lock).
Result<runHold> holdForRun(int fd, const std::string& folder);

}  // namespace tolmar
