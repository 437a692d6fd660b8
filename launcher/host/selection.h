// The shape of a selection, shared by the snapshot checks, the page's
// replies and the MCP selection tools: the most IDs a list may hold and the
// JSON the lists are given as. Pure, any thread. The waiting side of a
// selection request is `selectElements` of pluginHost (selection.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/json/json.h"

namespace tolmar {

// The most element IDs a snapshot, a selection request or the select tool's
// arguments may carry.
inline constexpr std::size_t maxSelection = 100000;

// The IDs as a JSON array of integers, in order.
json::Value idArray(const std::vector<std::int64_t>& ids);

// {"ids": [...], "count": n}.
json::Value idSelection(const std::vector<std::int64_t>& ids);

}  // namespace tolmar
