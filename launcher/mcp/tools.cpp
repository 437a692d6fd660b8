// The MCP tools and the plugin SDK resource.
#include "mcp/tools.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/find.h"
#include "host/plugin_host.h"
#include "host/selection.h"

namespace tolmar::mcp {
namespace {

// Answers the tool and resource requests of MCP. One table, kTools, drives both the advertised
// lists and the dispatch in callTool, so a tool's name, schema and need for an editor come from
// the same row. callTool finds the row, refuses an editor tool when the instance is empty, then
// gets a value from the host or its store and wraps it as a tool success or tool failure inside
// resultRPC. Errors in the call itself go out through errorRPC instead. The list builders return
// only the bare result, while callTool and readResource return whole replies carrying the
// request's id.
constexpr std::string_view kSDKURI = "tolmar://plugins/sdk";

// A new kind needs a row in kTools, a case in callTool and, unless it takes no arguments, its own
// branch in inputSchema.
enum class toolKind { sdk, listPlugins, status, getSelection, selectElements, findElements };

struct toolSpec {
  std::string_view name;
  std::string_view description;
  toolKind kind;
  // Has two effects that must agree: the tool is left out of the list built without an editor, and
  // callTool refuses it when the instance is empty.
  bool needsEditor;
};

// In the order "tools/list" gives them.
constexpr toolSpec kTools[] = {
    {"tolmar_plugin_sdk", "Discover the Rust plugin SDK and package contract.", toolKind::sdk, false},
    {"tolmar_list_plugins", "List installed TOLMAR plugin commands.", toolKind::listPlugins, false},
    {"tolmar_status", "Read the open editor model summary.", toolKind::status, true},
    {"tolmar_get_selection", "Read the open editor selection.", toolKind::getSelection, true},
    {"tolmar_select_elements",
     "Select existing element IDs in the open editor. An empty array clears the selection.",
     toolKind::selectElements, true},
    {"tolmar_find_elements",
     "Find elements of the model open in the editor: those of a kind, whose name contains a text (any letter "
     "case) and whose ID is among ids; each filter given must hold, and none given matches every element. "
     "Gives each element's ID, kind, name, bounds and area in the model's units, in the editor's order, at "
     "most limit of them, and the total number that match.",
     toolKind::findElements, true},
};

json::Value typed(std::string_view type) { return json::Value::map().set("type", type); }

// There is no "required" member, so a call may leave out every filter. The bounds come from shared
// constants rather than literals, so the advertised limits follow them.
json::Value findSchema() {
  json::Value ids = typed("array");
  ids.set("items", typed("integer")).set("maxItems", maxSelection);
  json::Value limit = typed("integer");
  limit.set("minimum", 1).set("maximum", maxFindLimit).set("default", defaultFindLimit);
  json::Value properties = json::Value::map();
  properties.set("kind", typed("string")).set("text", typed("string")).set("ids", std::move(ids));
  properties.set("limit", std::move(limit));
  return typed("object").set("properties", std::move(properties)).set("additionalProperties", false);
}

json::Value inputSchema(toolKind kind) {
  if (kind == toolKind::findElements) return findSchema();
  json::Value schema = json::Value::map();
  schema.set("type", "object").set("additionalProperties", false);
  // Tools without arguments still get an explicit empty "properties" object; together with
  // additionalProperties false it says that only {} fits.
  if (kind != toolKind::selectElements) {
    schema.set("properties", json::Value::map());
    return schema;
  }
  json::Value items = json::Value::map();
  items.set("type", "integer");
  json::Value ids = json::Value::map();
  ids.set("type", "array").set("items", std::move(items)).set("maxItems", maxSelection);
  json::Value properties = json::Value::map();
  properties.set("ids", std::move(ids));
  json::Value required = json::Value::array();
  required.push("ids");
  schema.set("properties", std::move(properties)).set("required", std::move(required));
  return schema;
}

json::Value textContent(std::string text) {
  json::Value item = json::Value::map();
  item.set("type", "text").set("text", std::move(text));
  json::Value content = json::Value::array();
  content.push(std::move(item));
  return content;
}

// The success form: the same value as structured content and as its compact
// text, so a client may read either.
json::Value toolValue(json::Value value) {
  json::Value result = json::Value::map();
  // The text must be written before the value is moved into structuredContent; the chained calls
  // run left to right, so swapping these two would write out a moved-from value.
  result.set("content", textContent(json::write(value, {.escapeHtml = true})))
      .set("structuredContent", std::move(value))
      .set("isError", false);
  return result;
}

// Still a successful JSON-RPC reply: the failure shows only in isError, and there is no
// structuredContent.
json::Value toolFailure(std::string_view message) {
  json::Value result = json::Value::map();
  result.set("content", textContent(std::string(message))).set("isError", true);
  return result;
}

json::Value toolOutcome(const Result<json::Value>& outcome) {
  return outcome.ok() ? toolValue(outcome.value()) : toolFailure(outcome.error().message());
}

// The last snapshot when the caller's command is the running one, the tab
// still shows the command's document, and the snapshot is at most the
// recent limit old; nothing otherwise.
// A read that an AI agent made is noted for the page's log under the tool's
// name.
std::optional<snapshot> recentSnapshot(pluginHost& host, std::string_view instance, std::string_view tool) {
  // Every check below reads this one view, and the snapshot returned is taken from it too, so the
  // host is not asked a second time between checking and returning.
  pluginHost::editorView view = host.viewFor(instance);
  // The test of view.seen has to come before the next line, which dereferences it.
  if (!view.instanceMatches || !view.documentMatches || !view.seen) return std::nullopt;
  // An age exactly equal to the limit still passes; only a greater one is refused.
  if (host.timings.steadyNow() - *view.seen > host.timings.snapshotRecent) return std::nullopt;
  // Noted only after all checks have passed, so a refused read leaves no entry.
  if (view.agent) host.noteAgentCall(tool);
  // The snapshot is a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(view.latest);
}

constexpr std::string_view kNoSnapshot = "The editor has no recent selection snapshot.";

json::Value statusValue(const snapshot& s) {
  json::Value value = json::Value::map();
  bool hasName = false;
  if (s.Summary && s.Summary->isObject()) {
    // Two extra places, for the fallback name and selection_count.
    value.members().reserve(s.Summary->members().size() + 2);
    for (const json::Member& m : s.Summary->members()) {
      value.set(m.name, json::generic(m.value));
      hasName = hasName || m.name == "name";
    }
  }
  // The summary's own "name" takes precedence, even when its value is null or empty; the
  // snapshot's name only fills in when that member is absent.
  if (!hasName) value.set("name", s.Name);
  value.set("selection_count", s.IDs ? s.IDs->size() : std::size_t{0});
  return value;
}

json::Value selectionValue(const snapshot& s) {
  // Gives the reference below something to bind to when the snapshot has no id list, so an absent
  // list reads as an empty selection and an existing one is not copied.
  const std::vector<std::int64_t> none;
  const std::vector<std::int64_t>& ids = s.IDs ? *s.IDs : none;
  return idSelection(ids);
}

// The "ids" of the select tool's arguments. The outer nothing means the
// arguments cannot be read; an inner nothing, that they give no list at all
// (null arguments, no "ids", or "ids": null), which selectElements refuses.
std::optional<std::optional<std::vector<std::int64_t>>> selectArguments(std::string_view raw) {
  using idList = std::optional<std::vector<std::int64_t>>;
  // Raw text is empty only when "arguments" was absent; an explicit null arrives as the text
  // "null" and goes on to the inner nothing below.
  if (raw.empty()) return std::nullopt;
  Result<json::Value> parsed = json::parse(raw);
  if (!parsed.ok()) return std::nullopt;
  const json::Value& args = parsed.value();
  if (args.isNull()) return idList{};
  if (!args.isObject()) return std::nullopt;
  const json::Value* ids = args.find("ids");
  if (ids == nullptr || ids->isNull()) return idList{};
  if (!ids->isArray()) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(ids->items().size());
  for (const json::Value& item : ids->items()) {
    // One unsuitable item refuses the whole list: [5, "6"] gives the outer nothing, not a
    // selection of 5 alone.
    if (!item.isNumber() || !item.isIntegerLiteral()) return std::nullopt;
    Result<std::int64_t> n = item.toInt64();
    if (!n.ok()) return std::nullopt;
    out.push_back(n.value());
  }
  // An empty array yields a present, empty list, which must stay distinct from idList{}: the first
  // clears the selection, the second is refused.
  return idList{std::move(out)};
}

// Keeps the table's order. Without an editor two tools remain, the SDK and the plugin listing;
// with one, all six.
json::Value buildToolsList(bool withEditor) {
  json::Value tools = json::Value::array();
  for (const toolSpec& tool : kTools) {
    if (tool.needsEditor && !withEditor) continue;
    json::Value entry = json::Value::map();
    entry.set("name", tool.name).set("description", tool.description).set("inputSchema", inputSchema(tool.kind));
    tools.push(std::move(entry));
  }
  json::Value result = json::Value::map();
  result.set("tools", std::move(tools));
  return result;
}

}  // namespace

json::Value toolsList(bool withEditor) {
  // The lists never change, so they are written once, with escapeHtml as the
  // reply around them is.
  static const std::string catalogTools = json::write(buildToolsList(false), {.escapeHtml = true});
  // Both texts are built on the first call, whichever is asked for. Initialization of local
  // statics is thread-safe, and neither string changes afterwards.
  static const std::string allTools = json::write(buildToolsList(true), {.escapeHtml = true});
  return json::Value::raw(withEditor ? allTools : catalogTools);
}

bool editorTool(std::string_view name) {
  for (const toolSpec& tool : kTools) {
    if (tool.name == name) return tool.needsEditor;
  }
  // An unknown name gives the same answer as a tool that needs no editor; callTool is what reports
  // it as unknown.
  return false;
}

json::Value callTool(pluginHost& host, const rpcRequest& req, std::string_view instance) {
  const toolSpec* tool = nullptr;
  for (const toolSpec& candidate : kTools) {
    if (candidate.name == req.name) tool = &candidate;
  }
  // A request without params.name has an empty name, matches no row and ends here too.
  if (tool == nullptr) return errorRPC(req.id, kInvalidParams, "Unknown tool. Use tools/list.");
  // Checked before anything else about the call, its arguments included.
  if (tool->needsEditor && instance.empty()) {
    return errorRPC(req.id, kInvalidParams, "This tool requires a running editor window.");
  }

  switch (tool->kind) {
    case toolKind::sdk:
      return resultRPC(req.id, toolOutcome(host.store.descriptor()));
    case toolKind::listPlugins:
      return resultRPC(req.id, toolOutcome(host.store.list()));
    case toolKind::status: {
      std::optional<snapshot> s = recentSnapshot(host, instance, tool->name);
      return resultRPC(req.id, s ? toolValue(statusValue(*s)) : toolFailure(kNoSnapshot));
    }
    case toolKind::getSelection: {
      std::optional<snapshot> s = recentSnapshot(host, instance, tool->name);
      return resultRPC(req.id, s ? toolValue(selectionValue(*s)) : toolFailure(kNoSnapshot));
    }
    case toolKind::selectElements: {
      auto ids = selectArguments(req.arguments);
      // Tests the outer optional only. {"ids":"x"} stops here as a protocol error, while {} passes
      // an inner nothing on to selectElements, whose refusal becomes a tool failure.
      if (!ids) return errorRPC(req.id, kInvalidParams, "Expected ids array");
      return resultRPC(req.id, toolOutcome(host.selectElements(std::move(*ids), instance)));
    }
    case toolKind::findElements: {
      // A wrong argument is the tool's failure, not a protocol error, so
      // that the agent reads what to change.
      Result<findQuery> query = findQuery::fromArguments(req.arguments);
      if (!query) return resultRPC(req.id, toolFailure(query.error().message()));
      return resultRPC(req.id, toolOutcome(host.findElements(std::move(*query), instance)));
    }
  }
  // Each kind returns inside the switch; this covers the path the compiler still sees after it.
  return errorRPC(req.id, kInvalidParams, "Unknown tool. Use tools/list.");
}

json::Value resourcesList() {
  json::Value resource = json::Value::map();
  resource.set("uri", kSDKURI).set("name", "TOLMAR macOS Plugin SDK").set("mimeType", "application/json");
  json::Value resources = json::Value::array();
  resources.push(std::move(resource));
  json::Value result = json::Value::map();
  result.set("resources", std::move(resources));
  return result;
}

// No templates are offered, which is answered with an empty array rather than an error.
json::Value resourceTemplatesList() {
  json::Value result = json::Value::map();
  result.set("resourceTemplates", json::Value::array());
  return result;
}

json::Value readResource(const pluginHost& host, const rpcRequest& req) {
  if (req.uri != kSDKURI) return errorRPC(req.id, kResourceNotFound, "Unknown resource");
  Result<json::Value> descriptor = host.store.descriptor();
  // The same failure of the descriptor is a protocol error here but an isError result when it
  // comes through the SDK tool, since a resource read has no such form.
  if (!descriptor.ok()) return errorRPC(req.id, kInternalError, descriptor.error().message());
  json::Value content = json::Value::map();
  // "text" is a string holding JSON, so a client parses it a second time to reach the descriptor.
  content.set("uri", kSDKURI)
      .set("mimeType", "application/json")
      .set("text", json::write(descriptor.value(), {.escapeHtml = true}));
  json::Value contents = json::Value::array();
  contents.push(std::move(content));
  json::Value result = json::Value::map();
  result.set("contents", std::move(contents));
  return resultRPC(req.id, std::move(result));
}

}  // namespace tolmar::mcp
