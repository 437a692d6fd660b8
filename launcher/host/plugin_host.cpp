// pluginHost: the snapshot record, `record`, and the state changes at the
// start and end of a plugin command. Selection requests are in selection.cpp.
#include "host/plugin_host.h"

#include <utility>

#include "host/selection.h"

namespace tolmar {

namespace {

constexpr std::string_view commandFinished = "The plugin command finished.";
constexpr std::string_view documentChanged = "The active document changed.";

std::int64_t unixMillis(wallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- snapshot ----------------------------------------------------------------

namespace {

Result<snapshot> readSnapshot(const json::Value& value, json::Int64Lists* lists) {
  snapshot s;
  if (auto r = json::expectObject(value, "snapshot"); !r) return r.error();
  if (value.isNull()) return s;  // like an empty object: every field stays empty

  for (auto [name, field] : {std::pair{"page", &s.Page}, {"name", &s.Name},
                             {"document", &s.Document}, {"ack", &s.Ack}, {"error", &s.Error}}) {
    if (auto r = json::bindString(value, name, *field); !r) return r.error();
  }
  Result<void> ids = lists != nullptr ? json::bindInt64List(value, *lists, s.IDs)
                                      : json::bindInt64List(value, "ids", s.IDs);
  if (!ids) return ids.error();
  if (const json::Value* summary = value.find("summary"); summary != nullptr && !summary->isNull()) {
    if (auto r = json::expectObject(*summary, "summary"); !r) return r.error();
    s.Summary = *summary;
  }
  // Checked by the search it answers, which knows what it asked for.
  if (const json::Value* found = value.find("found"); found != nullptr && !found->isNull()) s.Found = *found;
  return s;
}

}  // namespace

Result<snapshot> snapshot::fromJSON(const json::Value& value) { return readSnapshot(value, nullptr); }

Result<snapshot> snapshot::fromText(std::string_view text) {
  // A selection can hold 100000 IDs; a Value for each would cost more than
  // reading the text.
  json::Int64Lists lists("ids");
  Result<json::Value> parsed = json::parse(text, lists);
  if (!parsed) return parsed.error();
  return readSnapshot(*parsed, &lists);
}

// ---- selectionChange ------------------------------------------------------------

void selectionChange::complete(selectionReply reply) {
  {
    MutexLock lock(slotMu_);
    if (slot_) return;
    slot_ = std::move(reply);
  }
  slotReady_.notifyAll();
}

std::optional<selectionReply> selectionChange::waitUntil(std::chrono::steady_clock::time_point until) {
  MutexLock lock(slotMu_);
  while (!slot_ && slotReady_.waitUntil(slotMu_, until)) {
  }
  if (!slot_) return std::nullopt;
  std::optional<selectionReply> out = std::move(slot_);
  return out;
}

// ---- pluginHost -----------------------------------------------------------------

pluginHost::pluginHost(catalogStore store_, std::string host_, std::string uiToken_,
                       hostTimings timings_, std::function<void()> sessionUsed)
    : store(std::move(store_)),
      host(std::move(host_)),
      uiToken(std::move(uiToken_)),
      timings(std::move(timings_)),
      sessionUsed_(std::move(sessionUsed)),
      children_(timings.stopGrace),
      agentRecordPath_(agentRecordPath(store)) {}

void pluginHost::sessionPassed() {
  if (!sessionSeen_.exchange(true) && sessionUsed_) sessionUsed_();
}

json::Value pluginHost::record(snapshot s) {
  json::Value answer = json::Value::map();
  answer.set("ok", true);

  // The request is completed after `mu` is released; clearing `pending` under
  // `mu` already makes this the only completion it can get.
  std::shared_ptr<selectionChange> finished;
  selectionReply reply;
  std::optional<json::Value> found;
  bool searched = false;
  {
    WriteLock lock(mu_);
    // A running command's tab rules; without one, the tab the page shows
    // while agents are allowed.
    const bool kept = activePage_.empty() ? !agentToken_.empty() : s.Page == activePage_;
    if (!agentCalls_.empty()) {
      json::Value calls = json::Value::array();
      for (std::string& tool : agentCalls_) calls.push(std::move(tool));
      agentCalls_.clear();
      answer.set("agent_calls", std::move(calls));
    }
    if (!kept) return answer;

    // The snapshot it replaces (up to 100000 IDs) is freed by `s` after the
    // lock is released.
    std::swap(latest_, s);
    steadyTime now = timings.steadyNow();
    seen_ = now;
    if (!pending_) return answer;

    selectionChange& req = *pending_;
    if (latest_.Document != req.document) {
      reply.err = Error(std::string(documentChanged));
      finished = std::exchange(pending_, nullptr);
    } else if (req.delivered && latest_.Ack == req.id) {
      if (!latest_.Error.empty()) {
        reply.err = Error(latest_.Error);
      } else if (req.find) {
        // Shaped after the lock is released: up to a thousand elements.
        found = std::move(latest_.Found);
        searched = true;
      } else {
        const std::vector<std::int64_t> ids = latest_.IDs.value_or(std::vector<std::int64_t>{});
        reply.value = idSelection(ids);
      }
      finished = std::exchange(pending_, nullptr);
    } else if (!req.delivered && now < req.expires) {
      answer.set("action_id", req.id);
      answer.set("document", req.document);
      if (req.find) {
        answer.set("find", req.find->toJSON());
      } else {
        answer.set("select_ids", idArray(req.ids));
      }
      answer.set("expires_ms", unixMillis(req.expiresWall));
      if (req.byAgent) answer.set("agent", true);
      req.delivered = true;
    }
  }
  if (finished && searched) {
    Result<json::Value> value = foundValue(found ? &*found : nullptr, *finished->find, finished->document);
    if (value) {
      reply.value = std::move(*value);
    } else {
      reply.err = value.error();
    }
  }
  if (finished) finished->complete(std::move(reply));
  return answer;
}

Result<void> pluginHost::beginCommand(const snapshot& s, const std::string& instanceToken,
                                      std::string_view pluginID,
                                      std::shared_ptr<std::atomic<bool>> cancel,
                                      std::string_view commandID, std::string_view ticket) {
  const wallTime started = timings.wallNow();
  {
    WriteLock lock(mu_);
    if (!activePage_.empty()) return Error("Дождитесь завершения команды плагина.");
    cancel_ = std::move(cancel);
    activePlugin_ = pluginID;
    run_ = commandRun{std::string(pluginID), std::string(commandID), std::string(ticket), started};
    activePage_ = s.Page;
    activeDocument_ = s.Document;
    instance_ = instanceToken;
    latest_ = s;
    seen_ = timings.steadyNow();
  }
  wakePage();
  return success();
}

void pluginHost::endCommand(const Result<std::string>* outcome) {
  std::shared_ptr<selectionChange> finished;
  snapshot last;  // freed after the lock is released
  std::optional<commandEnd> ended;
  if (outcome != nullptr) {
    ended.emplace();
    ended->ok = outcome->ok();
    ended->text = outcome->ok() ? outcome->value() : outcome->error().message();
    ended->ended = timings.wallNow();
  }
  {
    WriteLock lock(mu_);
    if (ended && run_) {
      if (cancel_ && cancel_->load(std::memory_order_acquire)) {
        ended->ok = false;
        ended->text = commandCancelled;
      }
      ended->run = std::move(*run_);
      std::swap(lastEnd_, ended);  // the older end is freed outside the lock
    }
    run_.reset();
    activePage_.clear();
    activePlugin_.clear();
    activeDocument_.clear();
    instance_.clear();
    cancel_.reset();
    std::swap(latest_, last);
    finished = std::exchange(pending_, nullptr);
  }
  if (finished) finished->complete(selectionReply{std::nullopt, Error(std::string(commandFinished))});
  // The page stops pushing for the command and lets its wait go.
  wakePage();
}

pluginHost::commandStatus pluginHost::commandState() const {
  ReadLock lock(mu_);
  return commandStatus{run_, lastEnd_};
}

bool pluginHost::cancelCommand() {
  {
    WriteLock lock(mu_);
    if (!cancel_) return false;
    cancel_->store(true, std::memory_order_release);
  }
  wakePage();
  return true;
}

Result<void> pluginHost::unlessCommandRuns(std::string_view pluginID,
                                           const std::function<Result<void>()>& change) {
  // beginCommand needs the write lock, so no command of this plugin can
  // start between the look and the end of the rename.
  ReadLock lock(mu_);
  if (!activePage_.empty() && activePlugin_ == pluginID) {
    return Error("plugin command is running: " + std::string(pluginID));
  }
  return change();
}

bool pluginHost::instanceMatches(std::string_view presented) const {
  ReadLock lock(mu_);
  return !instance_.empty() && constantTimeEquals(presented, instance_);
}

pluginHost::editorView pluginHost::viewFor(std::string_view instance) const {
  editorView view;
  ReadLock lock(mu_);
  view.latest = latest_;
  view.seen = seen_;
  view.instanceMatches = constantTimeEquals(instance, instance_);
  view.documentMatches = view.instanceMatches && activeDocument_ == latest_.Document;
  if (!view.instanceMatches && !agentToken_.empty() && constantTimeEquals(instance, agentToken_)) {
    view.agent = true;
    view.instanceMatches = true;
    // Without a command the agent sees whatever tab the page reports, once
    // it has reported one.
    view.documentMatches = activePage_.empty() ? !latest_.Page.empty() : activeDocument_ == latest_.Document;
  }
  return view;
}

std::optional<std::string> pluginHost::pendingRequest() const {
  ReadLock lock(mu_);
  if (pending_ == nullptr) return std::nullopt;
  return pending_->id;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at and the differences are folded together, so the
  // time does not tell where the first difference lies.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tolmar
