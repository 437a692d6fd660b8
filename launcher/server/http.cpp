/*
 * Fills in the answers that the server's handlers share. Each function writes status, headers and
 * body into a `Response` that the caller owns and sends nothing itself. `writeError` goes through
 * `writeJSON`, and the two `refuses` checks go through `writeError`; when one of them returns true
 * the answer is complete and the caller has to stop.
 */
#include "server/http.h"

#include <utility>

namespace tolmar::server {

void plainText(Response& res, http::status status, std::string_view message) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  res.body() = std::move(body);
}

// The result points into `req`, so it must not outlive the request or a change to that header.
std::string_view headerValue(const Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  boost::beast::string_view v = it->value();
  return std::string_view(v.data(), v.size());
}

void writeJSON(Response& res, http::status status, const json::Value& value) {
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.result(status);
  std::string text = json::write(value, json::WriteOptions{.escapeHtml = true});
  text.push_back('\n');
  res.body() = std::move(text);
}

void writeError(Response& res, http::status status, std::string_view message) {
  writeJSON(res, status, json::Value::map().set("error", std::string(message)));
}

bool refusesMethod(const ApiRequest& req, Response& res) {
  // Compares the method's text exactly, so a lower-case "post" is refused as well.
  if (req.message.method_string() == "POST") return false;
  res.set(http::field::allow, "POST");
  writeError(res, http::status::method_not_allowed, "POST required");
  return true;
}

bool refusesLargeBody(const ApiRequest& req, Response& res) {
  if (!req.bodyTooLarge) return false;
  writeError(res, http::status::payload_too_large, "Request too large");
  return true;
}

}  // namespace tolmar::server
