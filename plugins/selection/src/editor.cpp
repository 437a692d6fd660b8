/*
 * Checks where the editor listens, sends it one tool call over HTTP and turns the reply into a
 * value or a one-line error. from_environment supplies the address and instance; call_tool puts
 * both into the request head. A call builds its body first, because the head states the body's
 * length, then writes head and body and reads status line, headers and reply body in that order
 * through one reader. A body that parses goes to interpretReply, one that does not goes to
 * describeBodyError. Nothing is kept between calls.
 */
#include "editor.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "utf8.h"

namespace tolmar::selection {
namespace {

constexpr std::string_view kUrlScheme = "http://";
constexpr std::string_view kUrlPath = "/mcp";

// An empty variable counts as found and comes back as an empty string; the callers' own checks
// then refuse it. The bytes are copied because getenv returns a pointer into the environment.
Result<std::string> readVariable(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return Error("environment variable not found");
  const std::string_view value(raw);
  if (!validUtf8(value)) {
    // The value is quoted in escaped form so that the message stays one readable line.
    return Error("environment variable was not valid unicode: " + quoteEscaped(value));
  }
  return std::string(value);
}

// The ranges are spelled out so that the locale has no say and bytes of non-ASCII letters fail.
// Refusing CR and LF matters most: the value is written into a header line, where a line break
// would start another header.
bool validInstance(std::string_view instance) {
  // all_of is true for an empty range, so the empty string needs its own test.
  if (instance.empty()) return false;
  return std::all_of(instance.begin(), instance.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Objects built as records would keep their insertion order; the request
// wants every level sorted, so every object becomes a map.
json::Value sortedEverywhere(json::Value value) {
  if (value.isArray()) {
    // Array elements keep their order; only objects inside them are rebuilt.
    for (auto& item : value.items()) item = sortedEverywhere(std::move(item));
    return value;
  }
  if (!value.isObject()) return value;
  json::Value out = json::Value::map();
  for (auto& member : value.members()) {
    out.set(std::move(member.name), sortedEverywhere(std::move(member.value)));
  }
  return out;
}

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would otherwise read past the end
  // of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// CR and LF count as blanks, so a header line can be passed with its ending still on. The result
// points into the caller's text.
std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A failure text the person would see as an empty line tells them nothing;
// such texts count as missing.
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// For a "Transfer-Encoding" header line, whether its final coding is
// chunked; nullopt for any other header.
std::optional<bool> chunkedCoding(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!asciiEqualNoCase(trimBlanks(line.substr(0, colon)), "transfer-encoding")) {
    return std::nullopt;
  }
  std::string_view codings = line.substr(colon + 1);
  // Only the last coding counts: "gzip, chunked" gives true and "chunked, gzip" gives false.
  // Without a comma the whole value is compared.
  const std::size_t comma = codings.rfind(',');
  if (comma != std::string_view::npos) codings = codings.substr(comma + 1);
  return asciiEqualNoCase(trimBlanks(codings), "chunked");
}

// Whether more bytes could still have made `body` readable: a value cut
// short could be completed, a malformed one never.
bool definiteFailure(const json::ParseError& error) {
  return error.reason != json::ParseError::Reason::Incomplete;
}

}  // namespace

Result<Editor> Editor::from_environment() {
  auto url = readVariable("TOLMAR_MCP_URL");
  if (!url) return url.error();
  const std::string_view text = *url;
  if (!text.starts_with(kUrlScheme) || !text.substr(kUrlScheme.size()).ends_with(kUrlPath)) {
    return Error("Expected the TOLMAR editor's HTTP /mcp endpoint");
  }
  const std::string_view between =
      text.substr(kUrlScheme.size(), text.size() - kUrlScheme.size() - kUrlPath.size());
  const auto address = SocketAddress::parse(between);
  if (!address) return Error("invalid socket address syntax");
  // Port 0 parses but cannot be connected to, so it is refused here.
  if (!address->isLoopbackIp() || address->port == 0) {
    return Error("Expected a loopback address for the running TOLMAR window");
  }

  auto instance = readVariable("TOLMAR_MCP_INSTANCE");
  if (!instance) return instance.error();
  if (!validInstance(*instance)) return Error("Invalid TOLMAR window instance");
  return Editor{std::move(*instance), *address};
}

// With name "x" and arguments b=1, a=2 the text is
// {"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"x"}}.
// The id can be fixed because each connection carries a single request.
std::string toolCallBody(std::string_view name, json::Value arguments) {
  json::Value params = json::Value::map();
  params.set("arguments", sortedEverywhere(std::move(arguments)));
  params.set("name", std::string(name));
  json::Value body = json::Value::map();
  body.set("id", 1);
  body.set("jsonrpc", "2.0");
  body.set("method", "tools/call");
  body.set("params", std::move(params));
  return json::write(body, json::WriteOptions{.escapeHtml = false});
}

Result<json::Value> Editor::call_tool(std::string_view name, json::Value arguments,
                                      const Timeouts& timeouts) const {
  const std::string body = toolCallBody(name, std::move(arguments));

  auto connection = Connection::open(address, timeouts);
  if (!connection) return connection.error();

  // The head goes out in the same small pieces every time; the server reads
  // a stream and must not care how it is split.
  const std::string head[] = {
      "POST /mcp HTTP/1.1\r\nHost: " + address.text() + "\r\n",
      "X-TOLMAR-Instance: " + instance + "\r\n",
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n",
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
  };
  for (const auto& piece : head) {
    if (auto r = connection->writeAll(piece); !r) return r.error();
  }
  if (auto r = connection->writeAll(body); !r) return r.error();

  ReplyReader reader(*connection);
  auto status = reader.readLine();
  if (!status) return status.error();
  if (!validUtf8(*status)) return Error("stream did not contain valid UTF-8");
  const auto fields = splitWhiteSpace(*status);
  // The size test guards the index, so an empty line fails here as well. Only "200" is accepted,
  // not other success codes such as 202; the reason phrase may be absent.
  if (fields.size() < 2 || fields[1] != "200") {
    return Error("TOLMAR HTTP error: " + std::string(trimEndWhiteSpace(*status)));
  }

  bool chunked = false;
  for (;;) {
    auto line = reader.readLine();
    if (!line) return line.error();
    // Lines arrive with their ending, so the blank line that closes the headers is "\r\n". A
    // wholly empty string means the stream ended before that.
    if (line->empty()) return Error("Incomplete TOLMAR response");
    if (!validUtf8(*line)) return Error("stream did not contain valid UTF-8");
    if (*line == "\r\n") break;
    // Other headers leave the flag alone; a repeated Transfer-Encoding header replaces the earlier
    // answer.
    if (auto coding = chunkedCoding(*line)) chunked = *coding;
  }

  // The launcher sends long answers in chunked coding; reading those as
  // plain JSON would fail on the chunk-size line, so they are decoded.
  BodyRead read = chunked ? reader.readChunked(kMaxReplyBody) : reader.readToEnd(kMaxReplyBody);
  json::ParseError parseError;
  auto reply = json::parse(read.data, json::ParseOptions{.maxDepth = kMaxReplyDepth}, &parseError);
  // Parsing is tried even after a failed read, to choose the more useful error. If the data stops
  // at {"a": or happens to be complete, the read error is returned; if it already holds bad
  // syntax, more bytes would not have helped and the parse error is returned.
  if (read.error && (reply.ok() || !definiteFailure(parseError))) return *read.error;
  if (!reply) return Error(describeBodyError(parseError, read.data));
  return interpretReply(*reply);
}

// The error member is looked at before the result, and its presence alone decides: even a null
// error ends in "JSON-RPC error".
Result<json::Value> interpretReply(const json::Value& reply) {
  if (const json::Value* error = exactMember(reply, "error")) {
    const json::Value* message = exactMember(*error, "message");
    if (message != nullptr && message->isString() && !isBlank(message->asString())) {
      return Error(message->asString());
    }
    return Error("JSON-RPC error");
  }
  const json::Value* result = exactMember(reply, "result");
  if (result == nullptr) return Error("Missing structuredContent");

  const json::Value* isError = exactMember(*result, "isError");
  // Only a boolean true marks a failed tool; a string or number here is passed over.
  if (isError != nullptr && isError->isBool() && isError->asBool()) {
    const json::Value* content = exactMember(*result, "content");
    if (content != nullptr && content->isArray() && !content->items().empty()) {
      // Only the first content item is consulted. If it has no usable text, the general message
      // below is returned.
      const json::Value* text = exactMember(content->items().front(), "text");
      if (text != nullptr && text->isString() && !isBlank(text->asString())) return Error(text->asString());
    }
    return Error("MCP tool failed");
  }
  if (const json::Value* structured = exactMember(*result, "structuredContent")) return *structured;
  return Error("Missing structuredContent");
}

const json::Value* exactMember(const json::Value& object, std::string_view name) {
  if (!object.isObject()) return nullptr;
  const json::Value* found = nullptr;
  // The loop runs to the end instead of stopping at a match, which lets the later of two equal
  // names win. The pointer refers into the object and must not outlive it.
  for (const auto& member : object.members()) {
    if (member.name == name) found = &member.value;
  }
  return found;
}

std::string describeBodyError(const json::ParseError& error, std::string_view body) {
  std::string out;
  switch (error.reason) {
    case json::ParseError::Reason::Incomplete: out = "EOF while parsing a value"; break;
    case json::ParseError::Reason::Trailing: out = "trailing characters"; break;
    case json::ParseError::Reason::TooDeep: out = "recursion limit exceeded"; break;
    case json::ParseError::Reason::Syntax:
      out = error.description.empty() ? "expected value" : error.description;
      break;
  }
  // The position counts the byte at which reading stopped as read, so a
  // failure at the first byte is column 1 and one at the end of an empty
  // body column 0.
  const std::size_t offset = std::min(error.offset, body.size());
  const std::size_t consumed = offset < body.size() ? offset + 1 : offset;
  const std::string_view seen = body.substr(0, consumed);
  const auto line = 1 + std::count(seen.begin(), seen.end(), '\n');
  const std::size_t lastLf = seen.rfind('\n');
  const std::size_t column = lastLf == std::string_view::npos ? consumed : consumed - lastLf - 1;
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

}  // namespace tolmar::selection
