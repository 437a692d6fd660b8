/*
 * Opens a URL by way of a redirect page: the page is created first, and its address goes to the
 * first browser that spawns. Only when none does is the fallback opener run and waited for. Each
 * success returns the redirect page too, so that it outlives the call. A browserProcess can then
 * take over the spawned browser, collecting it once it has ended and otherwise letting it run on.
 */
#include "window/desktop_window.h"

#include <sys/stat.h>

#include "platform/subprocess.h"

namespace tolmar::window {

windowTools systemWindowTools() {
  return {platform::browserCandidates(), [](std::string_view target) { return platform::fallbackOpener(target); },
          {}, platform::browsersLookedFor()};
}

namespace {

// A person reading this has no window: say what was tried and what still works.
Error noWindow(const windowTools& tools, const Error& cause) {
  return Error("no browser window started (looked for " + tools.lookedFor +
               ") and the default-browser opener failed: " + cause.message() +
               ". Start tolmar-launcher --serve-only and open the address it prints in a browser");
}

}  // namespace

std::vector<std::string> windowArguments(std::string_view target) {
  return {"--app=" + std::string(target), "--window-size=1500,920"};
}

browserProcess::~browserProcess() {
  MutexLock lock(mu_);
  if (!child_) return;
  (void)child_->tryWait();
  // A childProcess dropped unreaped is killed, which would take the user's window with it;
  // releasing it first leaves the browser running.
  child_->release();
}

void browserProcess::adopt(platform::childProcess child) {
  MutexLock lock(mu_);
  if (child_) {
    (void)child_->tryWait();
    // The assignment below destroys the earlier child, so it too is let go first, or its window
    // would close.
    child_->release();
  }
  child_ = std::move(child);
  // It may have ended before it was adopted, its signal already taken.
  (void)child_->tryWait();
}

void browserProcess::reap() {
  MutexLock lock(mu_);
  if (child_) (void)child_->tryWait();
}

Result<openedWindow> openDesktopWindow(std::string_view url, const windowTools& tools) {
  auto page = redirectPage::create(url, tools.pageParent);
  if (!page.ok()) return page.error();
  const std::string target = page->address();

  for (const auto& browser : tools.browsers) {
    struct stat st {};
    // A missing path or a folder is passed over here; a file that cannot be started fails in
    // spawnProcess, which also moves on to the next browser.
    if (::stat(browser.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    platform::spawnOptions options;
    options.program = browser;
    options.argv = {browser};
    for (auto& a : windowArguments(target)) options.argv.push_back(std::move(a));
    auto child = platform::spawnProcess(options);
    if (!child.ok()) continue;
    return openedWindow{std::move(*page), std::move(*child)};
  }

  if (!tools.fallback) return noWindow(tools, Error("none"));
  auto opener = tools.fallback(target);
  if (!opener.ok()) return noWindow(tools, opener.error());
  platform::spawnOptions options;
  options.program = opener->program;
  options.argv = {opener->program};
  options.argv.insert(options.argv.end(), opener->args.begin(), opener->args.end());
  auto child = platform::spawnProcess(options);
  if (!child.ok()) return noWindow(tools, child.error());
  // Starting is not enough for the opener: if it exits with status 1, that becomes the error. Once
  // waited for, it leaves no child to hand over.
  auto status = child->wait();
  if (!status.ok()) return noWindow(tools, status.error());
  if (!status->success()) return noWindow(tools, Error(status->describe()));
  return openedWindow{std::move(*page), std::nullopt};
}

}  // namespace tolmar::window
