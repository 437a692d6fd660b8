// The JSON answers of the editor plugin API. (`api` and `claims` of
// pluginHost, the API itself, are declared in plugin_host.h and live in
// editor_api.cpp.)
#pragma once

#include <string_view>

#include "common/json/json.h"
#include "server/http.h"

namespace tolmar {

// Writes `value` as the answer: "Content-Type: application/json;
// charset=utf-8" and "Cache-Control: no-store" (replacing earlier values),
// the status, and the value as one compact JSON text with <, >, & and
// U+2028/U+2029 escaped, followed by a line feed. No Content-Length and no
// transfer coding are set here: the server frames the body.
void writeJSON(server::Response& res, server::http::status status, const json::Value& value);

// writeJSON of {"error": message}.
void writeError(server::Response& res, server::http::status status, std::string_view message);

}  // namespace tolmar
