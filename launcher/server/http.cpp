#include "server/http.h"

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

}  // namespace tolmar::server
