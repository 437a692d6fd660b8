// MCP over the standard streams: one JSON-RPC message a line in, one reply a
// line out, strictly one after the other on the calling thread, and between
// replies a notice line when the editor tools come or go.
#pragma once

#include <cstdio>

#include "catalog/catalog_store.h"
#include "common/base/result.h"

namespace tolmar {

// Serves MCP on `in` / `out` (file descriptors) until the end of input.
// While an editor window of this user allows AI agents (its discovery
// record beside the registry of `store` is usable), "tools/list" lists the
// editor tools too and their calls are forwarded to that window, the reply
// written unchanged; otherwise only the catalog is served. Once the client
// has sent notifications/initialized, the record is looked at about once a
// second, and a window coming or going since the client last listed the
// tools is told by a notifications/tools/list_changed line between replies.
// Returns an error on a read failure, a line of 1 MiB or more before its line
// feed, or a failed write.
Result<void> serveMcpStream(const catalogStore& store, int in = 0, int out = 1);

}  // namespace tolmar
