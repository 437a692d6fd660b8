// HTTP types shared by the web server, the editor handler and the two APIs
// behind it (the editor plugin API and MCP over HTTP), and the answers and
// first steps those APIs share. Pure functions of their arguments: no state,
// no locks, any thread.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "common/json/json.h"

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

// The first value of a request header, names compared without regard to
// case; empty when absent (an empty value counts as absent).
std::string_view headerValue(const Request& req, std::string_view name);

// Writes `value` as the answer: "Content-Type: application/json;
// charset=utf-8" and "Cache-Control: no-store" (replacing earlier values),
// the status, and the value as one compact JSON text with <, >, & and
// U+2028/U+2029 escaped, followed by a line feed. No Content-Length and no
// transfer coding are set here: the server frames the body.
void writeJSON(Response& res, http::status status, const json::Value& value);

// writeJSON of {"error": message}.
void writeError(Response& res, http::status status, std::string_view message);

// The first two steps of every API request, each true when it answered
// (refused) the request: anything but POST gets 405 "POST required" with
// "Allow: POST"; a body over the limit gets 413 "Request too large".
bool refusesMethod(const ApiRequest& req, Response& res);
bool refusesLargeBody(const ApiRequest& req, Response& res);

}  // namespace tolmar::server
