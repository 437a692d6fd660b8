// openDesktopWindow: the editor page in an application-mode browser window.
//
// The browsers to try and the fallback opener come in as data
// (`windowTools`), so tests hand in fakes; `systemWindowTools` gives this
// platform's table. The editor URL never goes on a command line: the browser
// gets the file:// address of a private redirect page, which the returned
// value keeps until it is destroyed (the caller holds it until the editor
// has used the token, or the launcher ends). Call from one thread at a time;
// it starts processes and blocks only while the fallback opener runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "platform/platform.h"
#include "platform/subprocess.h"
#include "window/redirect_page.h"

namespace tolmar::window {

struct windowTools {
  std::vector<std::string> browsers;  // executables, tried in order
  std::function<Result<platform::toolCommand>(std::string_view target)> fallback;
  std::string pageParent;             // where the redirect page goes; empty: the temp folder
  std::string lookedFor;              // the browsers as a person knows them, for the failure
};

windowTools systemWindowTools();

// The two window arguments, exactly and in this order.
std::vector<std::string> windowArguments(std::string_view target);

// The started browser. The window outlives the launcher, so it is never
// killed and never waited for; `reap` only collects it once it has ended (a
// browser often hands its window to one already running and ends at once),
// so it does not linger as a zombie. Destruction lets go of a browser still
// running. Any thread.
class browserProcess {
 public:
  browserProcess() = default;
  ~browserProcess();
  browserProcess(const browserProcess&) = delete;
  browserProcess& operator=(const browserProcess&) = delete;

  void adopt(platform::childProcess child);
  void reap();

 private:
  Mutex mu_;
  std::optional<platform::childProcess> child_ TOLMAR_GUARDED_BY(mu_);
};

struct openedWindow {
  redirectPage page;
  // The browser, unless the fallback opener opened the window. Hand it to a
  // browserProcess: a childProcess dropped unreaped is killed.
  std::optional<platform::childProcess> browser;
};

// Starts the first browser of `tools` whose path names no folder, without
// waiting for it; when none starts, runs the fallback opener and waits for
// it. Errors: the redirect page's, or the fallback's start failure or exit
// status ("exit status 1") in a sentence that names the browsers looked for
// and the way around a missing window (--serve-only).
Result<openedWindow> openDesktopWindow(std::string_view url, const windowTools& tools = systemWindowTools());

}  // namespace tolmar::window
