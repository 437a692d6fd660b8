// HTTP types shared by the web server, the editor handler and the editor
// plugin API.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

namespace tolmar::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A request as the editor plugin API sees it. The server has read the whole
// body, allowing at most 1 MiB (1048576 bytes); `bodyTooLarge` is set when the
// body was longer or could not be read, and the body is then empty.
struct ApiRequest {
  const Request& message;
  std::string path;  // the decoded URL path, without the query
  bool bodyTooLarge = false;
};

// The one way plain-text errors are written: the status, "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", and the
// message followed by a line feed as the body.
void plainText(Response& res, http::status status, std::string_view message);

}  // namespace tolmar::server
