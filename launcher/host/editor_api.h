// The editor plugin API: the actions the editor page posts to
// "/__tolmar_plugins/<action>" (run, cancel, status, list, example, install,
// create, update, uninstall, log, snapshot, agents, wait, …), over a pluginHost.
//
// Every request passes, in order: the method (POST only), the desktop-session
// gate (the Origin of the editor page and the UI token), the body limit, then
// its action. The answers are JSON (server/http.h: writeJSON, writeError).
// Safe on any number of threads at once; `api` may block for a whole plugin
// command or an open chooser, so call it off the I/O threads.
#pragma once

#include <string_view>

#include "host/plugin_host.h"
#include "server/http.h"

namespace tolmar {

// Whether `api` answers this decoded path: at least 18 bytes beginning with
// "/__tolmar_plugins/". Lets the server move exactly those requests off its
// I/O threads.
bool apiClaims(std::string_view path);

// The steps of `api` that need only the request head (the method and the
// gate): answers and returns true when they refuse the request, so that the
// server can refuse it before reading its body. Fast: takes only the read
// lock of the host state; safe on the I/O threads.
bool apiRefusesBeforeBody(pluginHost& host, const server::ApiRequest& req, server::Response& res);

// Answers and returns true for every path apiClaims accepts; returns false,
// writing nothing, otherwise.
bool api(pluginHost& host, const server::ApiRequest& req, server::Response& res);

}  // namespace tolmar
