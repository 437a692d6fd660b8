// The JSON-RPC 2.0 frame shared by both MCP transports.
#include "mcp/rpc.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "common/json/raw.h"

namespace tolmar::mcp {
namespace {

// The raw text of `member`, a value found in the parsed object whose JSON
// text is `objectText`. Parsed members and raw member texts come in the same
// order, so the member's position picks its text.
std::string_view rawOf(const json::Value& object, std::string_view objectText,
                       const json::Value* member) {
  const json::Members& members = object.members();
  std::vector<std::string_view> raws = json::rawMemberValues(objectText);
  for (std::size_t i = 0; i < members.size() && i < raws.size(); ++i) {
    if (&members[i].value == member) return raws[i];
  }
  return {};
}

// A text member: absent or null leaves `out` empty; another type than a
// string is a decoding failure.
bool readText(const json::Value& object, std::string_view name, std::string& out) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

}  // namespace

std::optional<rpcRequest> decodeRequest(std::string_view message) {
  Result<json::Value> parsed = json::parse(message);
  if (!parsed.ok()) return std::nullopt;
  const json::Value& top = parsed.value();
  rpcRequest req;
  if (top.isNull()) return req;
  if (!top.isObject()) return std::nullopt;

  if (!readText(top, "jsonrpc", req.jsonrpc) || !readText(top, "method", req.method)) {
    return std::nullopt;
  }
  if (const json::Value* id = top.find("id")) {
    req.id = json::compactRaw(rawOf(top, message, id));
  }
  const json::Value* params = top.find("params");
  if (params == nullptr || params->isNull()) return req;
  if (!params->isObject()) return std::nullopt;
  if (!readText(*params, "name", req.name) || !readText(*params, "uri", req.uri) ||
      !readText(*params, "protocolVersion", req.protocolVersion)) {
    return std::nullopt;
  }
  if (const json::Value* args = params->find("arguments")) {
    req.arguments = json::compactRaw(rawOf(*params, rawOf(top, message, params), args));
  }
  return req;
}

namespace {

// A string token with <, >, & and U+2028, U+2029 escaped as the writer's
// escapeHtml does; its own escapes are copied as written.
void appendEscapedString(std::string& out, std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    switch (c) {
      case '\\':
        // The escaped byte can be a quotation mark or a backslash.
        out.push_back(c);
        if (i + 1 < token.size()) out.push_back(token[++i]);
        break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default: {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        const bool separator = static_cast<unsigned char>(c) == 0xE2 && i + 2 < token.size() &&
                               static_cast<unsigned char>(token[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(token[i + 2]) == 0xA8 ||
                                static_cast<unsigned char>(token[i + 2]) == 0xA9);
        if (separator) {
          out.append(static_cast<unsigned char>(token[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          i += 2;
        } else {
          out.push_back(c);
        }
      }
    }
  }
}

}  // namespace

json::Value rawValue(std::string_view compactJson) {
  std::string out;
  out.reserve(compactJson.size());
  json::rawScanner scanner(compactJson);
  for (std::string_view token = scanner.next(); !token.empty(); token = scanner.next()) {
    if (json::isStringToken(token)) {
      appendEscapedString(out, token);
    } else {
      out += token;
    }
  }
  return json::Value::raw(std::move(out));
}

// A request without an id, or one that could not be read, is answered with
// a null id.
static json::Value idValue(std::string_view id) {
  if (id.empty()) return json::Value(nullptr);
  return rawValue(id);
}

json::Value errorRPC(std::string_view id, int code, std::string_view message) {
  json::Value error = json::Value::map();
  error.set("code", code).set("message", message);
  json::Value reply = json::Value::map();
  // In ascending order, the order they are written in, so the writer need
  // not sort them.
  reply.set("error", std::move(error)).set("id", idValue(id)).set("jsonrpc", "2.0");
  return reply;
}

json::Value resultRPC(std::string_view id, json::Value result) {
  json::Value reply = json::Value::map();
  reply.set("id", idValue(id)).set("jsonrpc", "2.0").set("result", std::move(result));  // ascending, as above
  return reply;
}

std::optional<std::string> replyLine(std::string_view text, std::string_view id) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok() || !parsed->isObject()) return std::nullopt;
  const json::Members& members = parsed->members();
  if (members.size() != 3) return std::nullopt;
  const json::Value* version = nullptr;
  const json::Value* outcome = nullptr;
  std::string_view idText;
  const std::vector<std::string_view> raws = json::rawMemberValues(text);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Member& m = members[i];
    if (m.name == "jsonrpc" && version == nullptr) {
      version = &m.value;
    } else if (m.name == "id" && idText.empty() && i < raws.size()) {
      idText = raws[i];
    } else if ((m.name == "result" || m.name == "error") && outcome == nullptr) {
      outcome = &m.value;
    } else {
      return std::nullopt;
    }
  }
  if (version == nullptr || !version->isString() || version->asString() != "2.0") return std::nullopt;
  if (outcome == nullptr || !outcome->isObject()) return std::nullopt;
  // The id as resultRPC writes it back.
  const std::string expected = id.empty() ? std::string("null") : rawValue(id).rawText();
  if (idText.empty() || json::compactRaw(idText) != expected) return std::nullopt;
  return json::compactRaw(text);
}

}  // namespace tolmar::mcp
