// run: the desktop role of the launcher.
//
// Finds the editor folder beside the executable, listens on 127.0.0.1:49261
// (or any free loopback port), makes the UI token and the one pluginHost;
// with serve-only prints the editor URL as the one line of standard output,
// then serves the editor page; else serves it, and then opens the editor
// window and starts the idle watchdog. Blocks until serving ends: success when the server was
// closed (by the watchdog, or on SIGTERM, SIGINT or SIGHUP), else the error.
//
// Every way out after the listen ends the same way: serving stops, the
// running plugin command or chooser and its process group get SIGTERM and,
// after the grace, SIGKILL; every thread run started is joined; the redirect
// page is removed (it goes earlier, on the first request that passes the
// UI-token gate); the AI agents' discovery record is removed, first of all.
// Call from the main thread while it is the process's only thread (the
// signals are blocked there for every later thread), once at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "host/plugin_host.h"
#include "server/editor_handler.h"
#include "window/desktop_window.h"
#include "window/idle_watchdog.h"

namespace tolmar::entry {

inline constexpr std::uint16_t editorPort = 49261;

// What tests change; the defaults are the product's.
struct runSettings {
  std::optional<window::windowTools> windowTools;  // none: the platform's table
  std::chrono::milliseconds idleTick = window::idleTick;
  std::chrono::seconds idleLimit = window::idleLimit;
  std::optional<std::string> executable;  // none: this process's own
  hostTimings timings{};  // with the grace from SIGTERM to SIGKILL at the end
};

Result<void> run(bool serveOnly, const runSettings& settings = {});

// The web server's cap on open connections for a launcher that may hold
// `openFiles` descriptors (none: no limit): two a connection (its socket and
// a file it is sending) after room for everything else the launcher holds,
// and at most 1024. At least one.
std::size_t connectionCap(std::optional<std::uint64_t> openFiles);

// "http://" + address + "/?desktop=1#tolmar=" + token.
std::string editorURL(std::string_view address, std::string_view token);

// The editor folder for a launcher at `executable`:
// <folder>/../Resources/Editor, cleaned.
std::string editorFolderFor(std::string_view executable);

// The two APIs over the plugin host as the editor handler calls them: "/mcp"
// goes to the MCP endpoint, "/__tolmar_plugins/…" to the editor plugin API.
// The handler lies below both in the layers and learns of them only through
// these hooks.
server::editorHandler::apiHooks apiHooksOf(std::shared_ptr<pluginHost> host);

}  // namespace tolmar::entry
