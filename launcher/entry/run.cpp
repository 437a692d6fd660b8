#include "entry/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "entry/package_store.h"
#include "host/plugin_host.h"
#include "platform/platform.h"
#include "server/editor_handler.h"
#include "server/listener.h"
#include "server/web_server.h"

namespace tolmar::entry {
namespace {

// Writes the whole text to standard output. A reader that has gone away
// must not end the process, so SIGPIPE is held back for this thread during
// the write and any pending one is consumed.
void writeStdout(const std::string& text) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  std::size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (broken) platform::consumePendingSignal(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::string editorURL(std::string_view address, std::string_view token) {
  std::string url = "http://";
  url.append(address).append("/?desktop=1#tolmar=").append(token);
  return url;
}

std::string editorFolderFor(std::string_view executable) {
  auto slash = executable.rfind('/');
  std::string folder = slash == std::string_view::npos ? "." : std::string(executable.substr(0, slash));
  if (folder.empty()) folder = "/";
  return cleanPath(folder + "/../Resources/Editor");
}

Result<void> run(bool serveOnly, const runSettings& settings) {
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error();
  const std::string editor = editorFolderFor(*exe);
  struct stat st {};
  if (::stat((editor + "/index.html").c_str(), &st) != 0) {
    return Error("The bundled editor is missing. Extract the complete TOLMAR.app again.");
  }

  auto listener = server::loopbackListener::listenWithFallback(editorPort);
  if (!listener.ok()) return listener.error();
  const std::string address = listener->address();

  auto store = packageStore();
  if (!store.ok()) return store.error();
  auto token = platform::randomHex(32);
  if (!token.ok()) return token.error();

  auto host = std::make_shared<pluginHost>(*store, address, *token);
  auto lastActivity = std::make_shared<std::atomic<std::int64_t>>(static_cast<std::int64_t>(std::time(nullptr)));
  auto handler = std::make_shared<const server::editorHandler>(
      address, server::editorHandler::hooksFor(host), lastActivity, editor);
  // Room for more connections than the usual soft limit of descriptors.
  platform::raiseOpenFileLimit();
  auto web = std::make_unique<server::webServer>(std::move(*listener), handler);

  auto stop = std::make_shared<window::stopSignal>();
  std::promise<Result<void>> serveResult;
  auto served = serveResult.get_future();
  std::thread serving([&web, &serveResult] { serveResult.set_value(web->serve()); });

  std::optional<window::redirectPage> page;
  std::unique_ptr<window::idleWatchdog> watchdog;
  // Clean-up in the reverse order of arrangement: the server, then the stop
  // signal (ending the watchdog), then the listener with the server object.
  struct cleanup {
    std::unique_ptr<server::webServer>& web;
    std::thread& serving;
    std::shared_ptr<window::stopSignal>& stop;
    std::unique_ptr<window::idleWatchdog>& watchdog;
    ~cleanup() {
      web->close();
      if (serving.joinable()) serving.join();
      stop->close();
      watchdog.reset();
      web.reset();
    }
  } guard{web, serving, stop, watchdog};

  const std::string url = editorURL(address, *token);
  if (serveOnly) {
    writeStdout(url + "\n");
  } else {
    auto opened = window::openDesktopWindow(
        url, settings.windowTools ? *settings.windowTools : window::systemWindowTools());
    if (!opened.ok()) return opened.error().wrap("Cannot open TOLMAR window: ");
    page = std::move(*opened);
    server::webServer* raw = web.get();
    watchdog = std::make_unique<window::idleWatchdog>(
        stop, lastActivity, [raw] { raw->close(); }, settings.idleTick, settings.idleLimit);
  }
  return served.get();
}

}  // namespace tolmar::entry
