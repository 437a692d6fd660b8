#include "server/editor_handler.h"

#include <chrono>

namespace tolmar::server {
namespace {

std::int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The Host a request names: the authority of an absolute-form target, else
// the single Host header. Two Host headers name none.
std::optional<std::string_view> requestHost(const Request& req, const requestTarget& target) {
  if (target.authority && !target.authority->empty()) return std::string_view(*target.authority);
  auto range = req.equal_range(http::field::host);
  if (range.first == range.second) return std::nullopt;
  if (std::next(range.first) != range.second) return std::nullopt;
  return range.first->value();
}

bool crossSite(const Request& req) { return headerValue(req, "Sec-Fetch-Site") == "cross-site"; }

// The window's own way in: the browser is given a private file:// page that
// moves on to the editor URL, and a navigation that starts from a file://
// document is cross-site. So a top-level navigation to the editor's entry
// document passes; such a navigation reads nothing back and carries no token
// (that stays in the fragment), so it gives a foreign site nothing it could
// not get by opening a link. Frames keep being refused, also by
// X-Frame-Options.
bool entryNavigation(const Request& req, const requestTarget& target) {
  return req.method_string() == "GET" && target.path == "/" &&
         headerValue(req, "Sec-Fetch-Mode") == "navigate" && headerValue(req, "Sec-Fetch-Dest") == "document";
}

}  // namespace

editorHandler::editorHandler(std::string address, apiHooks api,
                             std::shared_ptr<std::atomic<std::int64_t>> lastActivity,
                             std::string editorFolder, std::function<std::int64_t()> unixNow)
    : address_(std::move(address)),
      api_(std::move(api)),
      lastActivity_(std::move(lastActivity)),
      files_(std::move(editorFolder), /*onlyRootIndex=*/true),
      unixNow_(unixNow ? std::move(unixNow) : systemUnixNow) {}

std::optional<requestTarget> editorHandler::route(const Request& req, Response& res) const {
  auto target = parseTarget(req.target());
  if (!target) {
    plainText(res, http::status::bad_request, "400 Bad Request");
    return std::nullopt;
  }
  auto host = requestHost(req, *target);
  if (!host || *host != address_) {
    plainText(res, http::status::bad_request, "Invalid host");
    return std::nullopt;
  }
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  if (api_.claims && api_.claims(target->path)) return target;
  serveEditorFiles(req, *target, res);
  return std::nullopt;
}

bool editorHandler::refusesBeforeBody(const ApiRequest& req, Response& res) const {
  return api_.refusesBeforeBody && api_.refusesBeforeBody(req, res);
}

void editorHandler::answerAPI(const ApiRequest& req, const requestTarget& target, Response& res) const {
  if (api_.answer && api_.answer(req, res)) return;
  serveEditorFiles(req.message, target, res);
}

void editorHandler::handle(const Request& req, bool bodyTooLarge, Response& res) const {
  auto target = route(req, res);
  if (!target) return;
  answerAPI(ApiRequest{req, target->path, bodyTooLarge}, *target, res);
}

void editorHandler::serveEditorFiles(const Request& req, const requestTarget& target, Response& res) const {
  const auto method = req.method_string();
  if (method != "GET" && method != "HEAD") {
    res.set(http::field::allow, "GET, HEAD");
    plainText(res, http::status::method_not_allowed, "Method not allowed");
    return;
  }
  if (crossSite(req) && !entryNavigation(req, target)) {
    plainText(res, http::status::forbidden, "Cross-site request");
    return;
  }
  lastActivity_->store(unixNow_());
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  res.set("X-Content-Type-Options", "nosniff");

  if (target.path == "/__tolmar_active") {
    res.set(http::field::cache_control, "no-store");
    res.result(http::status::no_content);
    res.body().clear();
    return;
  }

  auto ext = extensionOf(target.path);
  if (ext == ".js") {
    res.set(http::field::content_type, "text/javascript; charset=utf-8");
  } else if (ext == ".wasm") {
    res.set(http::field::content_type, "application/wasm");
  }
  files_.serve(req, target, res);
}

}  // namespace tolmar::server
