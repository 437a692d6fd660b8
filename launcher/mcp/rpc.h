// The JSON-RPC 2.0 frame of the MCP endpoint: decoding one message into a
// request and building the two kinds of reply.
//
// Both transports (the "/mcp" gate and the standard-stream loop) hand whole
// messages to `handleMessage` (endpoint.h), which uses these pieces; the
// tools use the reply builders. Everything here is a pure function of its arguments: no
// state, no locks, safe on any thread.
//
// Ids are echoed as the client wrote them. A reply's "id" therefore holds the
// request's raw JSON text (json::Value::raw, which the writer emits verbatim)
// after `rawValue` has applied the writer's own escaping of <, >, & and
// U+2028/U+2029 inside strings, so the raw text reads exactly like the rest
// of a reply written with escapeHtml.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace tolmar::mcp {

// The members of a message that the endpoint reads. Raw texts are compact
// JSON (white space outside strings removed, numbers and escapes as written)
// and empty when the member is absent; a null value gives the text "null".
struct rpcRequest {
  std::string jsonrpc;
  std::string id;  // raw
  std::string method;
  std::string name;             // params.name
  std::string uri;              // params.uri
  std::string protocolVersion;  // params.protocolVersion
  std::string arguments;        // params.arguments, raw
};

// One message into a request. Nothing (a parse failure) unless the text is
// exactly one JSON object, or the bare literal null (every member absent),
// and every member read has its expected type. Member names match exactly
// first, then without regard to letter case; of repeated names the later
// wins. Unknown members are ignored at every level.
std::optional<rpcRequest> decodeRequest(std::string_view message);

// Valid compact JSON text as a value that the writer emits unchanged, with <,
// >, &, U+2028 and U+2029 inside its strings already escaped.
json::Value rawValue(std::string_view compactJson);

// {"error": {"code": code, "message": message}, "id": id or null,
//  "jsonrpc": "2.0"}, the id being raw text (empty: null).
json::Value errorRPC(std::string_view id, int code, std::string_view message);

// {"id": id, "jsonrpc": "2.0", "result": result}.
json::Value resultRPC(std::string_view id, json::Value result);

// The reply that an endpoint gave to the request with raw id `id`, as the
// one line a transport writes: the compact form of `text` when it is exactly
// one JSON-RPC response, an object of the three members "jsonrpc" ("2.0"),
// "id" (the request's id as resultRPC writes it back) and either an object
// "result" or an object "error", names written exactly. Nothing for anything
// else: several messages, a request, another id, trailing text.
std::optional<std::string> replyLine(std::string_view text, std::string_view id);

// JSON-RPC and MCP error codes used by the endpoint.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

}  // namespace tolmar::mcp
