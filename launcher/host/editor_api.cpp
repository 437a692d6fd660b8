// The editor plugin API over a pluginHost: the gate, the body limit, and one
// short function per action, found by name in one table.
#include "host/editor_api.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "catalog/manifest.h"
#include "catalog/run_log.h"
#include "host/chooser.h"
#include "host/launch.h"
#include "host/selection.h"

namespace tolmar {

namespace http = server::http;

namespace {

constexpr std::string_view actionPrefix = "/__tolmar_plugins/";

// What an action does with the request body: its answer's value, or the
// error whose message the answer carries.
using actionStep = Result<json::Value> (*)(pluginHost& host, const std::string& body);

// The page's mark of a run, echoed by "status"; long enough for any random
// mark a page would make.
constexpr std::size_t maxTicketBytes = 64;

// {"output": the command's output}.
Result<json::Value> runAction(pluginHost& host, const std::string& body) {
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
  std::string ticket;
  if (auto r = json::bindString(*parsed, "ticket", ticket); !r) return r.error();
  if (ticket.size() > maxTicketBytes) return Error("Invalid run ticket");
  Result<std::string> output = launch(host, pluginID, commandID, std::move(s), ticket);
  if (!output) return output.error();
  return json::Value::map().set("output", std::move(*output));
}

// The AI agents' switch: {"enabled": bool, "window": the page's own mark} in,
// the state now out. The body must say which way.
Result<json::Value> agentsAction(pluginHost& host, const std::string& body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (auto r = json::expectObject(*parsed, "agents request"); !r) return r.error();
  const json::Value* enabled = parsed->find("enabled");
  if (enabled == nullptr || !enabled->isBool()) return Error("Expected \"enabled\": true or false.");
  std::string window;
  if (auto r = json::bindString(*parsed, "window", window); !r) return r.error();
  if (window.size() > maxTicketBytes) return Error("Invalid window");
  Result<bool> now = host.allowAgents(enabled->asBool(), window);
  if (!now) return now.error();
  return json::Value::map().set("enabled", *now);
}

// {"ok": true} when a running command was told to stop (its "run" request
// then fails with "plugin command cancelled"), {"ok": false} when none runs.
Result<json::Value> cancelAction(pluginHost& host, const std::string&) {
  return json::Value::map().set("ok", host.cancelCommand());
}

// The page offers to remove or replace a broken plugin, so it needs each one's
// folder apart from the reason.
Result<json::Value> listAction(pluginHost& host, const std::string&) { return host.store.list(true); }

json::Value millisJSON(wallTime t) {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

json::Value runJSON(const commandRun& run) {
  json::Value v = json::Value::map();
  v.set("command", run.command).set("plugin", run.plugin).set("started_ms", millisJSON(run.started))
      .set("ticket", run.ticket);
  return v;
}

// What a page that was reloaded or lost its connection needs to show the
// truth: {"agents": {"enabled", "window"}, "running": the command that runs or
// null, "last": the last one that ended, with its output or error, or null}.
// Times are milliseconds since the epoch.
Result<json::Value> statusAction(pluginHost& host, const std::string&) {
  const pluginHost::commandStatus state = host.commandState();
  const pluginHost::agentsState agents = host.agentsHolder();
  json::Value result = json::Value::map();
  result.set("agents", json::Value::map().set("enabled", agents.enabled).set("window", agents.window));
  result.set("running", state.running ? runJSON(*state.running) : json::Value());
  json::Value last;
  if (state.last) {
    last = runJSON(state.last->run);
    last.set("ended_ms", millisJSON(state.last->ended)).set("ok", state.last->ok);
    last.set(state.last->ok ? "output" : "error", state.last->text);
  }
  result.set("last", std::move(last));
  return result;
}

Result<json::Value> exampleAction(pluginHost& host, const std::string&) {
  return host.store.install(host.store.sdk + "/ExamplePlugin/tolmar.plugin.json");
}

// The chooser actions run while their caller holds the dialog lock.
Result<json::Value> installAction(pluginHost& host, const std::string&) {
  Result<std::string> path = pickPath(false, host.timings.chooserLimit, &host.children());
  if (!path) return path.error();
  return host.store.install(*path);
}

// The chosen package is installed for development: its commands run from
// the chosen folder.
Result<json::Value> developAction(pluginHost& host, const std::string&) {
  Result<std::string> path = pickPath(false, host.timings.chooserLimit, &host.children());
  if (!path) return path.error();
  return host.store.develop(*path);
}

Result<json::Value> createAction(pluginHost& host, const std::string&) {
  Result<std::string> path = pickPath(true, host.timings.chooserLimit, &host.children());
  if (!path) return path.error();
  return host.store.template_(*path);
}

// The plugin named by an {"id": …} body.
Result<std::string> pluginIDFrom(const std::string& body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (auto r = json::expectObject(*parsed, "request"); !r) return r.error();
  std::string id;
  if (auto r = json::bindString(*parsed, "id", id); !r) return r.error();
  return id;
}

// A change of an installed plugin takes effect by one rename, which the host
// lets happen only while that plugin's command does not run.
changeGuard unlessItsCommandRuns(pluginHost& host) {
  return [&host](std::string_view id, const std::function<Result<void>()>& change) {
    return host.unlessCommandRuns(id, change);
  };
}

// The chosen package replaces the installed plugin of its id; runs while its
// caller holds the dialog lock. Refused before the chooser opens while the
// command of plugin {"id"} runs, so nobody picks a file in vain, and at the
// swap while the chosen plugin's command runs.
Result<json::Value> updateAction(pluginHost& host, const std::string& body) {
  Result<std::string> id = pluginIDFrom(body);
  if (!id) return id.error();
  if (auto r = host.unlessCommandRuns(*id, []() -> Result<void> { return success(); }); !r) {
    return r.error();
  }
  Result<std::string> path = pickPath(false, host.timings.chooserLimit, &host.children());
  if (!path) return path.error();
  // The person asked to update this card's plugin: a package of another one
  // must not replace that other plugin behind the card's back.
  const changeGuard guard = [&host, wanted = *id](std::string_view chosen,
                                                   const std::function<Result<void>()>& change) -> Result<void> {
    if (chosen != wanted) return Error("chosen package is another plugin: " + std::string(chosen));
    return host.unlessCommandRuns(chosen, change);
  };
  return host.store.update(*path, guard);
}

// Removes plugin {"id"}, unless its command runs.
Result<json::Value> uninstallAction(pluginHost& host, const std::string& body) {
  Result<std::string> id = pluginIDFrom(body);
  if (!id) return id.error();
  return host.store.uninstall(*id, unlessItsCommandRuns(host));
}

// {"log": the newest record of plugin {"id"}'s run log, or null when there is
// none}, for the plugin's card.
Result<json::Value> logAction(pluginHost& host, const std::string& body) {
  Result<std::string> id = pluginIDFrom(body);
  if (!id) return id.error();
  if (!validPackageID(*id)) return Error("invalid plugin or command id");
  json::Value record;
  if (!host.store.logs.empty()) {
    Result<json::Value> last = lastRunRecord(host.store.logs, *id);
    if (!last) return last.error();
    record = std::move(*last);
  }
  return json::Value::map().set("log", std::move(record));
}

// The page's snapshot of its tab, answered by pluginHost::record.
Result<json::Value> snapshotAction(pluginHost& host, const std::string& body) {
  Result<snapshot> s = snapshot::fromText(body);
  if (!s) return s.error();
  if (!s->IDs || s->IDs->size() > maxSelection) return Error("Invalid selection snapshot");
  return host.record(std::move(*s));
}

// The page's open line to the host: answered as soon as the page has
// something to push for, or after a while with nothing. {"after": the count
// of the last answer, "window": the window's own name, "stop": true when
// the page no longer pushes and lets its wait go} in, {"wake": the count
// now} out, with "replaced": true when the same window waits anew
// (this wait is then its old page's), and "busy": true when too many wait.
Result<json::Value> waitAction(pluginHost& host, const std::string& body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (auto r = json::expectObject(*parsed, "wait request"); !r) return r.error();
  std::optional<std::uint64_t> after;
  if (const json::Value* v = parsed->find("after"); v != nullptr && !v->isNull()) {
    Result<std::int64_t> n = json::int64Of(*v, "after");
    if (!n || *n < 0) return Error("\"after\" must be a count from an earlier answer.");
    after = static_cast<std::uint64_t>(*n);
  }
  std::string window;
  if (auto r = json::bindString(*parsed, "window", window); !r) return r.error();
  if (window.size() > 64) return Error("\"window\" must be at most 64 bytes.");
  bool stop = false;
  if (const json::Value* v = parsed->find("stop"); v != nullptr && !v->isNull()) {
    if (!v->isBool()) return Error("\"stop\" must be true or false.");
    stop = v->asBool();
  }
  const pluginHost::pageWake wake = host.waitForPage(after, std::move(window), stop);
  json::Value answer = json::Value::map();
  answer.set("wake", static_cast<std::int64_t>(wake.count));
  if (wake.replaced) answer.set("replaced", true);
  if (wake.busy) answer.set("busy", true);
  return answer;
}

struct action {
  std::string_view name;  // the path after "/__tolmar_plugins/"
  actionStep step;
  bool opensChooser = false;  // one chooser at a time: 409 while one is open
};

// Every action of the API: a new one is a function above and a row here.
constexpr action actions[] = {
    {"run", runAction},
    {"cancel", cancelAction},
    {"status", statusAction},
    {"list", listAction},
    {"example", exampleAction},
    {"install", installAction, true},
    {"develop", developAction, true},
    {"create", createAction, true},
    {"update", updateAction, true},
    {"uninstall", uninstallAction},
    {"log", logAction},
    {"snapshot", snapshotAction},
    {"agents", agentsAction},
    {"wait", waitAction},
};

const action* findAction(std::string_view name) {
  for (const action& a : actions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The one way a result becomes an answer: its value with 200, or
// {"error": its message} with 400.
void writeResult(server::Response& res, const Result<json::Value>& result) {
  if (result) {
    server::writeJSON(res, http::status::ok, *result);
  } else {
    server::writeError(res, http::status::bad_request, result.error().message());
  }
}

}  // namespace

bool apiClaims(std::string_view path) {
  return path.size() >= actionPrefix.size() && path.starts_with(actionPrefix);
}

bool apiRefusesBeforeBody(pluginHost& host, const server::ApiRequest& req, server::Response& res) {
  if (!apiClaims(req.path)) return false;
  if (server::refusesMethod(req, res)) return true;
  const std::string_view origin = server::headerValue(req.message, "Origin");
  const std::string_view ui = server::headerValue(req.message, "X-TOLMAR-UI");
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
  const action* a = findAction(std::string_view(req.path).substr(actionPrefix.size()));
  if (a == nullptr) {
    server::writeError(res, http::status::not_found, "Unknown action");
    return true;
  }
  // Held until the answer is complete.
  std::unique_lock<Mutex> dialog;
  if (a->opensChooser) {
    dialog = host.tryDialogs();
    if (!dialog.owns_lock()) {
      server::writeError(res, http::status::conflict, "Уже открыт диалог выбора.");
      return true;
    }
  }
  writeResult(res, a->step(host, req.message.body()));
  return true;
}

}  // namespace tolmar
