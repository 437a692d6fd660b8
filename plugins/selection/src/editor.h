// The plugin's handle on the editor window that started it, and its one kind
// of call to that window: an MCP tool call over loopback HTTP.
//
// `Editor` is a plain value built once from the environment that the launcher
// gives a plugin command (TOLMAR_MCP_URL, TOLMAR_MCP_INSTANCE). It holds no
// connection: each `call_tool` opens its own, writes one request, reads one
// reply and closes the connection on every path. Only a literal loopback
// address is accepted, and the instance may hold only ASCII letters, digits
// and hyphens, because both go unchanged into the request head.
//
// Failures are returned as errors with one line of text; nothing is printed
// or retried. A call blocks its thread: at most `Timeouts::connect` to
// connect and `Timeouts::io` for each single read or write (10 s each unless
// a test passes shorter ones). One call at a time per thread; an `Editor` may
// be shared read-only.
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/json/json.h"
#include "http_client.h"
#include "socket_address.h"

namespace tolmar::selection {

// Body limit of a reply: 16 MiB counted from the end of the headers.
inline constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;
// Nesting levels of arrays and objects a reply may have.
inline constexpr std::size_t kMaxReplyDepth = 127;

struct Editor {
  std::string instance;
  SocketAddress address;

  // Reads TOLMAR_MCP_URL, then TOLMAR_MCP_INSTANCE, and checks both; the
  // first failure decides the message.
  static Result<Editor> from_environment();

  // Calls the MCP tool `name` with `arguments` and returns a copy of the
  // result's "structuredContent".
  Result<json::Value> call_tool(std::string_view name, json::Value arguments,
                                const Timeouts& timeouts = {}) const;
};

// The JSON-RPC request body of a tool call: compact, members in ascending
// byte order at every level (the arguments included), no HTML escaping.
std::string toolCallBody(std::string_view name, json::Value arguments);

// The reply body's meaning: the structured result, or the failure it reports.
Result<json::Value> interpretReply(const json::Value& reply);

// The member `name` of an object matched exactly, the later of repeated
// names winning; null when absent or when `object` is not an object. Replies
// are matched exactly, unlike the launcher's case-insensitive record binding.
const json::Value* exactMember(const json::Value& object, std::string_view name);

// The JSON reader's failure on a reply body as one line: its description,
// then " at line L column C" for where reading stopped in `body`.
std::string describeBodyError(const json::ParseError& error, std::string_view body);

}  // namespace tolmar::selection
