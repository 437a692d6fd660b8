// The selection's JSON shape, and selectElements and findElements: the
// waiting side of a request for the page. The page's side (handing the request out, taking its
// acknowledgement) is `record` in plugin_host.cpp.
#include "host/selection.h"

#include <string>

#include "host/plugin_host.h"

namespace tolmar {

json::Value idArray(const std::vector<std::int64_t>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.emplace_back(id);
  return json::Value(std::move(out));
}

json::Value idSelection(const std::vector<std::int64_t>& ids) {
  return json::Value::map().set("ids", idArray(ids)).set("count", ids.size());
}

Result<json::Value> pluginHost::selectElements(std::optional<std::vector<std::int64_t>> ids,
                                               std::string_view instance) {
  if (!ids || ids->size() > maxSelection) return Error("Expected an array of element IDs.");
  auto req = std::make_shared<selectionChange>();
  req->ids = std::move(*ids);
  return askPage(std::move(req), instance,
                 "Selection is unavailable: open the model and wait for the current command.",
                 "The editor did not confirm the requested selection in time.");
}

Result<json::Value> pluginHost::findElements(findQuery query, std::string_view instance) {
  auto req = std::make_shared<selectionChange>();
  req->find = std::move(query);
  return askPage(std::move(req), instance,
                 "Search is unavailable: open the model and wait for the current command.",
                 "The editor did not answer the search in time.");
}

Result<json::Value> pluginHost::askPage(std::shared_ptr<selectionChange> req, std::string_view instance,
                                        std::string_view unavailable, std::string_view late) {
  std::chrono::steady_clock::time_point timer;
  {
    WriteLock lock(mu_);
    steadyTime now = timings.steadyNow();
    // An agent is served like the running command while one runs, and from
    // the tab the page shows otherwise.
    const bool command = constantTimeEquals(instance, instance_);
    const bool agent = !command && !agentToken_.empty() && constantTimeEquals(instance, agentToken_);
    const bool sameDocument = activePage_.empty() ? agent : activeDocument_ == latest_.Document;
    bool available = (command || agent) && sameDocument && !latest_.Document.empty() &&
                     seen_.has_value() && now - *seen_ <= timings.selectionFreshness &&
                     pending_ == nullptr;
    if (!available) return Error(std::string(unavailable));
    ++seq_;
    req->id = std::to_string(seq_);
    req->document = latest_.Document;
    req->byAgent = agent;
    req->expires = now + timings.selectionExpiry;
    req->expiresWall = timings.wallNow() + timings.selectionExpiry;
    // The wait itself runs on the real monotonic clock, whatever clock the
    // host was given, so that a test clock never makes a caller hang.
    timer = std::chrono::steady_clock::now() + timings.selectionExpiry;
    pending_ = req;
  }
  wakePage();

  if (std::optional<selectionReply> reply = req->waitUntil(timer)) {
    if (reply->err) return *reply->err;
    return std::move(reply->value).value_or(json::Value());
  }

  {
    WriteLock lock(mu_);
    if (pending_ == req) pending_.reset();
  }
  return Error(std::string(late));
}

}  // namespace tolmar
