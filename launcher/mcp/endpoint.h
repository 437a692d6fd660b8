// The MCP endpoint over a pluginHost: one JSON-RPC message in, one reply or
// nothing out; and its face in the editor web server, the path "/mcp".
//
// Both transports hand whole messages to `handleMessage`: the "/mcp" answer
// below and the standard-stream loop (cli/mcp_stream.h, whose host has only
// its store set). The endpoint keeps no state of its own; it reads the host
// through its store and the reads for the MCP gate and tools
// (instanceMatches, viewFor, selectElements), so it takes no lock itself.
// Safe on any number of threads at once; the select tool blocks its thread
// for up to the selection request's life.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "host/plugin_host.h"
#include "mcp/rpc.h"
#include "server/http.h"

namespace tolmar::mcp {

// One message in, one reply or nothing (a notification) out. `instance` is
// the caller's editor instance token; empty without an editor window.
std::optional<json::Value> handleMessage(pluginHost& host, std::string_view message,
                                         std::string_view instance);
// The same for a message its caller has already decoded with decodeRequest
// (nothing: it did not decode). `announcesToolChanges`: the transport sends
// notifications/tools/list_changed, so "initialize" says so; over HTTP,
// which cannot send a message of its own, it is false.
std::optional<json::Value> handleRequest(pluginHost& host, const std::optional<rpcRequest>& req,
                                         std::string_view instance, bool announcesToolChanges = false);

// --- "/mcp" in the editor web server ----------------------------------------

// Whether this decoded path is the endpoint's: exactly "/mcp".
bool claims(std::string_view path);

// The steps of `answer` that need only the request head: the method (POST
// only) and the gate (the running command's instance token in
// "X-TOLMAR-Instance", or, without one, the AI agents' token in
// "X-TOLMAR-Agent" while the person allows agents; and neither "Origin" nor
// "Sec-Fetch-Site", which a browser always sends and a plugin or an agent
// never does). Answers and returns true
// when they refuse the request. Fast: the host's read lock only.
bool refusesBeforeBody(const pluginHost& host, const server::ApiRequest& req, server::Response& res);

// The header in which the window sends an agent's call back the proof of
// the agents' record (host/agent_record.h).
inline constexpr std::string_view kAgentProofHeader = "X-TOLMAR-Proof";

// Answers and returns true for the path claims accepts (the reply with
// status 200, or 202 with no body for a notification; to an agent's call
// with the proof in kAgentProofHeader); returns false, writing nothing,
// otherwise.
bool answer(pluginHost& host, const server::ApiRequest& req, server::Response& res);

}  // namespace tolmar::mcp
