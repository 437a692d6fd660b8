// The editor plugin API: `api` of pluginHost (claim, method, gate, body limit,
// dispatch) and its JSON answers.
#include "host/editor_api.h"

#include <utility>

#include "host/launch.h"
#include "host/plugin_host.h"
#include "host/selection.h"

namespace tolmar {

namespace http = server::http;

namespace {

constexpr std::string_view actionPrefix = "/__tolmar_plugins/";

// The first value of a request header, names compared without regard to
// case; empty when absent (an empty value counts as absent).
std::string_view headerValue(const server::Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  boost::beast::string_view v = it->value();
  return std::string_view(v.data(), v.size());
}

// {"ok": true} when a running command was told to stop (its "run" request
// then fails with "plugin command cancelled"), {"ok": false} when none runs.
Result<json::Value> cancelAction(pluginHost& host) {
  return json::Value::map().set("ok", host.cancelCommand());
}

}  // namespace

void writeJSON(server::Response& res, http::status status, const json::Value& value) {
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.result(status);
  std::string text = json::write(value, json::WriteOptions{.escapeHtml = true});
  text.push_back('\n');
  res.body() = std::move(text);
}

void writeError(server::Response& res, http::status status, std::string_view message) {
  writeJSON(res, status, json::Value::map().set("error", std::string(message)));
}

bool pluginHost::claims(std::string_view path) {
  return path == "/mcp" || (path.size() >= actionPrefix.size() && path.starts_with(actionPrefix));
}

bool pluginHost::refusesBeforeBody(const server::ApiRequest& req, server::Response& res) {
  if (!claims(req.path)) return false;
  const server::Request& msg = req.message;
  if (msg.method_string() != "POST") {
    res.set(http::field::allow, "POST");
    writeError(res, http::status::method_not_allowed, "POST required");
    return true;
  }

  const bool mcp = req.path == "/mcp";
  const std::string_view origin = headerValue(msg, "Origin");
  if (mcp) {
    std::string_view presented = headerValue(msg, "X-TOLMAR-Instance");
    // A browser always sends one of the two headers; a plugin never does.
    if (!origin.empty() || !headerValue(msg, "Sec-Fetch-Site").empty() || !instanceMatches(presented)) {
      writeError(res, http::status::forbidden, "Invalid editor instance");
      return true;
    }
  } else {
    std::string_view ui = headerValue(msg, "X-TOLMAR-UI");
    if (origin != "http://" + host || ui.empty() || !constantTimeEquals(ui, uiToken)) {
      writeError(res, http::status::forbidden, "Invalid desktop session");
      return true;
    }
    sessionPassed();
  }
  return false;
}

bool pluginHost::api(const server::ApiRequest& req, server::Response& res) {
  if (!claims(req.path)) return false;
  if (refusesBeforeBody(req, res)) return true;
  const server::Request& msg = req.message;
  const bool mcp = req.path == "/mcp";

  if (req.bodyTooLarge) {
    writeError(res, http::status::payload_too_large, "Request too large");
    return true;
  }
  const std::string& body = msg.body();

  if (mcp) {
    std::optional<json::Value> reply = rpc(body, headerValue(msg, "X-TOLMAR-Instance"));
    if (reply) {
      writeJSON(res, http::status::ok, *reply);
    } else {
      res.result(http::status::accepted);
      res.erase(http::field::content_type);
      res.body().clear();
    }
    return true;
  }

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
      Result<std::string> output = launch(pluginID, commandID, std::move(s));
      if (!output) return output.error();
      return json::Value::map().set("output", std::move(*output));
    }();
  } else if (action == "cancel") {
    result = cancelAction(*this);
  } else if (action == "list") {
    result = store.list();
  } else if (action == "example") {
    result = store.install(store.sdk + "/ExamplePlugin/tolmar.plugin.json");
  } else if (action == "install" || action == "create") {
    std::unique_lock<Mutex> dialog = tryDialogs();
    if (!dialog.owns_lock()) {
      writeError(res, http::status::conflict, "Уже открыт диалог выбора.");
      return true;
    }
    const bool folder = action == "create";
    Result<std::string> path = pickPath(folder, timings.chooserLimit, &children_);
    if (!path) {
      result = path.error();
    } else {
      result = folder ? store.template_(*path) : store.install(*path);
    }
    // The lock is held until the answer is complete.
    if (result) {
      writeJSON(res, http::status::ok, *result);
    } else {
      writeError(res, http::status::bad_request, result.error().message());
    }
    return true;
  } else if (action == "snapshot") {
    result = [&]() -> Result<json::Value> {
      Result<json::Value> parsed = json::parse(body);
      if (!parsed) return parsed.error();
      Result<snapshot> s = snapshot::fromJSON(*parsed);
      if (!s) return s.error();
      if (!s->IDs || s->IDs->size() > maxSelection) return Error("Invalid selection snapshot");
      return record(std::move(*s));
    }();
  } else {
    writeError(res, http::status::not_found, "Unknown action");
    return true;
  }

  if (result) {
    writeJSON(res, http::status::ok, *result);
  } else {
    writeError(res, http::status::bad_request, result.error().message());
  }
  return true;
}

}  // namespace tolmar
