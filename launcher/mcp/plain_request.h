// One pass over a JSON-RPC message in the shape clients send it, straight
// into the request, without a value tree.
//
// Almost every message is a small object of ASCII text, plain integers and
// short strings; for those, building the general reader's tree and then
// finding the raw text of "id" again was nearly all the cost of answering
// "ping" or "tools/list". This pass takes only such messages and declines
// everything else (any byte above 0x7F, a surrogate escape, an escape in the
// name of a member of the message or of its params or in a text member that
// is read, an unusual number, deep nesting, a long message, and every
// message that does not decode into a request), leaving it to the general
// reader, so the outcome on any input is decodeRequestInFull's. A pure
// function; safe on any thread.
#pragma once

#include <string_view>

#include "mcp/rpc.h"

namespace tolmar::mcp {

// True when `message` was taken: `out` (a default request) then holds what
// decodeRequestInFull would give. False when it is declined; `out` may then
// be partly filled and is to be thrown away.
bool decodePlainRequest(std::string_view message, rpcRequest& out);

}  // namespace tolmar::mcp
