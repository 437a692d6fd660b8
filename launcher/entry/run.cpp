#include "entry/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "catalog/package_store.h"
#include "common/base/sigpipe.h"
#include "entry/signal_watch.h"
#include "host/editor_api.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/write_all.h"
#include "server/editor_handler.h"
#include "server/listener.h"
#include "server/web_server.h"

namespace tolmar::entry {
namespace {

// Writes the whole text to standard output. A reader that has gone away
// must not end the process, and has no one to hear of it. Called before any
// other thread exists: a system may hand SIGPIPE to whichever thread does
// not block it, so the hold keeps it away only while this is the only one.
void writeStdout(const std::string& text) {
  sigpipeBlocked guard;
  (void)platform::writeAll(STDOUT_FILENO, text, "standard output");
}

}  // namespace

server::editorHandler::apiHooks apiHooksOf(std::shared_ptr<pluginHost> host) {
  return {
      [](std::string_view path) { return mcp::claims(path) || apiClaims(path); },
      [host](const server::ApiRequest& req, server::Response& res) {
        return mcp::claims(req.path) ? mcp::answer(*host, req, res) : api(*host, req, res);
      },
      [host](const server::ApiRequest& req, server::Response& res) {
        return mcp::claims(req.path) ? mcp::refusesBeforeBody(*host, req, res)
                                     : apiRefusesBeforeBody(*host, req, res);
      },
  };
}

std::size_t connectionCap(std::optional<std::uint64_t> openFiles) {
  // The standard streams, the listener, the I/O threads' reactors, a
  // command's or a chooser's pipes, the browser, the registry's folders
  // during an install, the run log: a few dozen at most.
  constexpr std::uint64_t others = 64;
  constexpr std::uint64_t most = 1024;
  if (!openFiles) return most;
  if (*openFiles <= others + 2) return 1;
  return static_cast<std::size_t>(std::min(most, (*openFiles - others) / 2));
}

std::string editorURL(std::string_view address, std::string_view token) {
  std::string url = "http://";
  url.append(address).append("/?desktop=1#tolmar=").append(token);
  return url;
}

std::string editorFolderFor(std::string_view executable) {
  return platform::cleanPath(platform::parentFolder(executable) + "/../Resources/Editor");
}

Result<void> run(bool serveOnly, const runSettings& settings) {
  auto exe = settings.executable ? Result<std::string>(*settings.executable) : platform::executablePath();
  if (!exe.ok()) return exe.error();
  const std::string editor = editorFolderFor(*exe);
  struct stat st {};
  if (::stat((editor + "/index.html").c_str(), &st) != 0) {
    return Error("The bundled editor is missing. Extract the complete TOLMAR.app again.");
  }

  auto listener = server::loopbackListener::listenWithFallback(editorPort);
  if (!listener.ok()) return listener.error();
  const std::string address = listener->address();

  auto store = packageStoreFrom(*exe, platform::configDirectory());
  if (!store.ok()) return store.error();
  auto token = platform::randomHex(32);
  if (!token.ok()) return token.error();

  // The redirect page carries the token: it goes once the editor has used
  // it, and on every way out below.
  auto page = std::make_shared<window::redirectHolder>();
  auto host = std::make_shared<pluginHost>(*store, address, *token, settings.timings, [page] { page->drop(); });
  // A window that was killed or lost its power left its agents' record
  // behind; no agent is to be sent to whatever takes its process id or port.
  removeStaleAgentRecord(host->agentRecordLocation());
  auto lastActivity = std::make_shared<std::atomic<std::int64_t>>(static_cast<std::int64_t>(std::time(nullptr)));
  auto handler = std::make_shared<const server::editorHandler>(
      address, apiHooksOf(host), lastActivity, editor);
  // The launcher keeps the open-file limit it was given, which its children
  // inherit as they are; its connections fit within it instead.
  server::serverSettings webSettings;
  webSettings.maxConnections = connectionCap(platform::openFileLimit());
  auto web = std::make_unique<server::webServer>(std::move(*listener), handler, webSettings);
  server::webServer* raw = web.get();
  auto browser = std::make_shared<window::browserProcess>();

  // Before the first thread starts, so that every thread inherits the mask.
  auto signals = std::make_unique<signalWatch>([raw] { raw->close(); }, [browser] { browser->reap(); },
                                               std::defer_lock);

  // The line goes out before any thread starts, so that starting them does
  // not hold it back: the socket listens already, and a connection that
  // comes first waits in its backlog, as a signal waits, blocked, for the
  // watch.
  const std::string url = editorURL(address, *token);
  if (serveOnly) writeStdout(url + "\n");
  signals->start();

  auto stop = std::make_shared<window::stopSignal>();
  std::promise<Result<void>> serveResult;
  auto served = serveResult.get_future();
  std::thread serving([&web, &serveResult] { serveResult.set_value(web->serve()); });

  std::unique_ptr<window::idleWatchdog> watchdog;
  // The end, on every way out: the AI agents' access off and its record
  // removed, stop serving, end the host's children so the requests waiting
  // on them return, join every thread, remove the page.
  // The server goes before the stop signal (ending the watchdog), and the
  // listener with the server object last.
  struct cleanup {
    std::unique_ptr<server::webServer>& web;
    std::thread& serving;
    pluginHost& host;
    std::shared_ptr<window::stopSignal>& stop;
    std::unique_ptr<window::idleWatchdog>& watchdog;
    std::unique_ptr<signalWatch>& signals;
    window::redirectHolder& page;
    ~cleanup() {
      // The agents' record goes first: from here on no agent may find the
      // window, and a late "agents" request cannot write it again.
      host.endAgents();
      // The page's open waits would otherwise hold the server's end back.
      host.endPageWaits();
      web->close();
      if (serving.joinable()) serving.join();
      host.endChildren();
      stop->close();
      watchdog.reset();
      web.reset();
      signals.reset();
      page.drop();
    }
  } guard{web, serving, *host, stop, watchdog, signals, *page};

  if (!serveOnly) {
    auto opened = window::openDesktopWindow(
        url, settings.windowTools ? *settings.windowTools : window::systemWindowTools());
    if (!opened.ok()) return opened.error().wrap("Cannot open TOLMAR window: ");
    if (opened->browser) browser->adopt(std::move(*opened->browser));
    page->keep(std::move(opened->page));
    watchdog = std::make_unique<window::idleWatchdog>(
        stop, lastActivity, [raw] { raw->close(); }, settings.idleTick, settings.idleLimit);
  }
  return served.get();
}

}  // namespace tolmar::entry
