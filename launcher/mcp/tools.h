// The working methods of the MCP endpoint: the six tools and the plugin SDK
// resource.
//
// Each function builds the whole reply for one decoded request. The catalog
// tools and the resource read the file system afresh on every call, without
// any lock. The status and selection tools copy the host's view under its
// read lock (inside pluginHost::viewFor) and build their value from the copy;
// the select and find tools block their thread in pluginHost::selectElements
// and findElements for up to about 8 seconds, holding no lock. Safe to call from several threads at once.
#pragma once

#include <string_view>

#include "common/json/json.h"
#include "mcp/rpc.h"

namespace tolmar {
class pluginHost;
}

namespace tolmar::mcp {

// {"tools": [...]}: the two catalog tools, plus the four editor tools when
// the caller came with an editor instance. The value is prebuilt JSON text
// (written with escapeHtml), meant for a reply and not for reading.
json::Value toolsList(bool withEditor);

// True for the four tools that need the editor window.
bool editorTool(std::string_view name);

// The reply to "tools/call": a tool result, or an error reply for an unknown
// tool, an editor tool without an instance, or unreadable select arguments.
json::Value callTool(pluginHost& host, const rpcRequest& req, std::string_view instance);

// {"resources": [the SDK resource]}.
json::Value resourcesList();

// {"resourceTemplates": []}.
json::Value resourceTemplatesList();

// The reply to "resources/read".
json::Value readResource(const pluginHost& host, const rpcRequest& req);

}  // namespace tolmar::mcp
