// The MCP endpoint: the methods of the protocol over the JSON-RPC frame, and
// the "/mcp" gate of the editor web server.
#include "mcp/endpoint.h"

#include <string>
#include <utility>

#include "mcp/rpc.h"
#include "mcp/tools.h"
#include "tolmar_config.h"

namespace tolmar::mcp {
namespace {

namespace http = server::http;

constexpr std::string_view kPath = "/mcp";

constexpr std::string_view kInstructions =
    "TOLMAR supports third-party macOS plugins. Call tolmar_plugin_sdk or read "
    "tolmar://plugins/sdk for the Rust starter; tolmar_list_plugins lists installed commands.";

constexpr std::string_view kSupportedVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25"};
constexpr std::string_view kLatestVersion = "2025-11-25";

// An absent or unknown `requested` version is not an error: the loop finds no match and the reply
// offers kLatestVersion. A supported one is answered as asked, so a request for "2025-06-18" gets
// "2025-06-18" back.
json::Value initializeResult(std::string_view requested, bool announcesToolChanges) {
  std::string_view version = kLatestVersion;
  for (std::string_view supported : kSupportedVersions) {
    if (requested == supported) version = supported;
  }
  json::Value capabilities = json::Value::map();
  json::Value tools = json::Value::map();
  // Without the promise the member is left out, not set to false, so over HTTP "tools" is an empty
  // map.
  if (announcesToolChanges) tools.set("listChanged", true);
  capabilities.set("resources", json::Value::map()).set("tools", std::move(tools));
  json::Value serverInfo = json::Value::map();
  serverInfo.set("name", "tolmar-macos").set("version", TOLMAR_VERSION);
  json::Value result = json::Value::map();
  result.set("protocolVersion", version)
      .set("capabilities", std::move(capabilities))
      .set("serverInfo", std::move(serverInfo))
      .set("instructions", kInstructions);
  return result;
}

// The token of a caller: the running command's instance token, or, when
// none is presented, the AI agent's token.
std::string_view callerToken(const server::Request& req) {
  std::string_view instance = server::headerValue(req, "X-TOLMAR-Instance");
  return instance.empty() ? server::headerValue(req, "X-TOLMAR-Agent") : instance;
}

// A non-empty instance token settles the matter: if it is wrong, a valid agent token beside it
// does not help. callerToken has the same precedence, so the token `answer` passes on is the one
// checked here. An empty header counts as absent in both.
bool callerAdmitted(const pluginHost& host, const server::Request& req) {
  std::string_view instance = server::headerValue(req, "X-TOLMAR-Instance");
  if (!instance.empty()) return host.instanceMatches(instance);
  return host.agentMatches(server::headerValue(req, "X-TOLMAR-Agent"));
}

}  // namespace

std::optional<json::Value> handleMessage(pluginHost& host, std::string_view message,
                                         std::string_view instance) {
  return handleRequest(host, decodeRequest(message), instance);
}

std::optional<json::Value> handleRequest(pluginHost& host, const std::optional<rpcRequest>& req,
                                         std::string_view instance, bool announcesToolChanges) {
  if (!req) return errorRPC({}, kParseError, "Invalid JSON");
  // Tested before the missing id below, so a malformed message without an id still gets an error
  // reply instead of being dropped as a notification.
  if (req->jsonrpc != "2.0" || req->method.empty()) {
    return errorRPC(req->id, kInvalidRequest, "Invalid JSON-RPC request");
  }
  // A notification: nothing runs, whatever it names.
  if (req->id.empty()) return std::nullopt;

  const std::string& method = req->method;
  if (method == "initialize") {
    return resultRPC(req->id, initializeResult(req->protocolVersion, announcesToolChanges));
  }
  if (method == "ping") return resultRPC(req->id, json::Value::map());
  // Over "/mcp" an agent's token makes this true as well, since `answer` passes on whatever
  // callerToken chose.
  if (method == "tools/list") return resultRPC(req->id, toolsList(!instance.empty()));
  // callTool and readResource take the whole request and build the reply themselves, errors
  // included, so resultRPC does not wrap them.
  if (method == "tools/call") return callTool(host, *req, instance);
  if (method == "resources/list") return resultRPC(req->id, resourcesList());
  if (method == "resources/templates/list") return resultRPC(req->id, resourceTemplatesList());
  if (method == "resources/read") return readResource(host, *req);
  return errorRPC(req->id, kMethodNotFound, "Method not found");
}

bool claims(std::string_view path) { return path == kPath; }

bool refusesBeforeBody(const pluginHost& host, const server::ApiRequest& req, server::Response& res) {
  if (!claims(req.path)) return false;
  // The method goes first, so a GET without a token gets 405, not 403.
  if (server::refusesMethod(req, res)) return true;
  const server::Request& msg = req.message;
  if (!server::headerValue(msg, "Origin").empty() || !server::headerValue(msg, "Sec-Fetch-Site").empty() ||
      !callerAdmitted(host, msg)) {
    server::writeError(res, http::status::forbidden, "Invalid editor instance");
    return true;
  }
  // False means either "not this path" or "admitted"; `answer` calls claims itself first to tell
  // the two apart.
  return false;
}

bool answer(pluginHost& host, const server::ApiRequest& req, server::Response& res) {
  if (!claims(req.path)) return false;
  if (refusesBeforeBody(host, req, res)) return true;
  // Comes after the gate, so an unknown caller with a large body gets 403 rather than 413, and
  // before the body is decoded.
  if (server::refusesLargeBody(req, res)) return true;
  const std::string_view caller = callerToken(req.message);
  std::optional<json::Value> reply = handleMessage(host, req.message.body(), caller);
  // An agent's process takes an answer only with the proof from the record
  // that led it here: whatever else may come to listen on this port cannot
  // send it.
  if (server::headerValue(req.message, "X-TOLMAR-Instance").empty()) {
    // Set before the reply is written, so it goes out with a 202 as well as a 200. An empty proof
    // leaves the header out.
    if (const std::string proof = host.agentProof(caller); !proof.empty()) res.set(kAgentProofHeader, proof);
  }
  if (reply) {
    // Protocol errors travel here too: a body that is not JSON gets status 200 with the JSON-RPC
    // error inside.
    server::writeJSON(res, http::status::ok, *reply);
  } else {
    res.result(http::status::accepted);
    res.erase(http::field::content_type);
    res.body().clear();
  }
  return true;
}

}  // namespace tolmar::mcp
