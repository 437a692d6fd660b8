// The editor plugin API over a pluginHost: claim, method, gate, body limit,
// dispatch.
#include "host/editor_api.h"

#include <utility>

#include "host/chooser.h"
#include "host/launch.h"
#include "host/selection.h"

namespace tolmar {

namespace http = server::http;

namespace {

constexpr std::string_view actionPrefix = "/__tolmar_plugins/";

// {"ok": true} when a running command was told to stop (its "run" request
// then fails with "plugin command cancelled"), {"ok": false} when none runs.
Result<json::Value> cancelAction(pluginHost& host) {
  return json::Value::map().set("ok", host.cancelCommand());
}

}  // namespace

bool apiClaims(std::string_view path) {
  return path.size() >= actionPrefix.size() && path.starts_with(actionPrefix);
}

bool apiRefusesBeforeBody(pluginHost& host, const server::ApiRequest& req, server::Response& res) {
  if (!apiClaims(req.path)) return false;
  if (server::refusesMethod(req, res)) return true;
  const server::Request& msg = req.message;
  const std::string_view origin = server::headerValue(msg, "Origin");
  std::string_view ui = server::headerValue(msg, "X-TOLMAR-UI");
  if (origin != "http://" + host.host || ui.empty() || !constantTimeEquals(ui, host.uiToken)) {
    server::writeError(res, http::status::forbidden, "Invalid desktop session");
    return true;
  }
  host.sessionPassed();
  return false;
}

bool api(pluginHost& host, const server::ApiRequest& req, server::Response& res) {
  if (!apiClaims(req.path)) return false;
  if (apiRefusesBeforeBody(host, req, res)) return true;
  if (server::refusesLargeBody(req, res)) return true;
  const std::string& body = req.message.body();

  const std::string_view action = std::string_view(req.path).substr(actionPrefix.size());
  Result<json::Value> result = Error("");
  if (action == "run") {
    result = [&]() -> Result<json::Value> {
      Result<json::Value> parsed = json::parse(body);
      if (!parsed) return parsed.error();
      if (auto r = json::expectObject(*parsed, "run request"); !r) return r.error();
      std::string pluginID, commandID;
      if (auto r = json::bindString(*parsed, "plugin_id", pluginID); !r) return r.error();
      if (auto r = json::bindString(*parsed, "command_id", commandID); !r) return r.error();
      snapshot s;
      if (const json::Value* v = parsed->find("snapshot")) {
        Result<snapshot> read = snapshot::fromJSON(*v);
        if (!read) return read.error();
        s = std::move(*read);
      }
      Result<std::string> output = launch(host, pluginID, commandID, std::move(s));
      if (!output) return output.error();
      return json::Value::map().set("output", std::move(*output));
    }();
  } else if (action == "cancel") {
    result = cancelAction(host);
  } else if (action == "list") {
    result = host.store.list();
  } else if (action == "example") {
    result = host.store.install(host.store.sdk + "/ExamplePlugin/tolmar.plugin.json");
  } else if (action == "install" || action == "create") {
    std::unique_lock<Mutex> dialog = host.tryDialogs();
    if (!dialog.owns_lock()) {
      server::writeError(res, http::status::conflict, "Уже открыт диалог выбора.");
      return true;
    }
    const bool folder = action == "create";
    Result<std::string> path = pickPath(folder, host.timings.chooserLimit, &host.children());
    if (!path) {
      result = path.error();
    } else {
      result = folder ? host.store.template_(*path) : host.store.install(*path);
    }
    // The lock is held until the answer is complete.
    if (result) {
      server::writeJSON(res, http::status::ok, *result);
    } else {
      server::writeError(res, http::status::bad_request, result.error().message());
    }
    return true;
  } else if (action == "snapshot") {
    result = [&]() -> Result<json::Value> {
      Result<json::Value> parsed = json::parse(body);
      if (!parsed) return parsed.error();
      Result<snapshot> s = snapshot::fromJSON(*parsed);
      if (!s) return s.error();
      if (!s->IDs || s->IDs->size() > maxSelection) return Error("Invalid selection snapshot");
      return host.record(std::move(*s));
    }();
  } else {
    server::writeError(res, http::status::not_found, "Unknown action");
    return true;
  }

  if (result) {
    server::writeJSON(res, http::status::ok, *result);
  } else {
    server::writeError(res, http::status::bad_request, result.error().message());
  }
  return true;
}

}  // namespace tolmar
