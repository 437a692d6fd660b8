// The shape of a search of the open model: the query an agent or a plugin
// command gives (read and checked from the tool's arguments), its JSON for the
// page, and the page's answer turned into the tool's value. Pure, any thread.
// The waiting side of a search is `findElements` of pluginHost
// (selection.cpp), which asks the page the way a selection request does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"

namespace tolmar {

inline constexpr std::size_t defaultFindLimit = 100;
inline constexpr std::size_t maxFindLimit = 1000;

// What the page looks for. Every filter given must hold; none given matches
// every element. The page applies them: it holds the names, and its letters'
// case rules (Cyrillic as well as Latin) are the ones the person sees.
struct findQuery {
  std::optional<std::string> kind;               // the element's kind, exactly
  std::optional<std::string> text;               // a part of its name, any letter case
  // Only these elements. IDs beyond ±(2^53 - 1), which no element of the
  // page has, are left out when read; given only such IDs, the list is empty
  // and matches nothing.
  std::optional<std::vector<std::int64_t>> ids;
  std::size_t limit = defaultFindLimit;          // elements returned at most

  // Reads the tool's raw arguments (JSON text; empty or null: no filter).
  // Every member is checked; the error's message tells the caller what to
  // change.
  static Result<findQuery> fromArguments(std::string_view raw);

  // The query as the page receives it: {"limit"} and the filters given.
  json::Value toJSON() const;
};

// The tool's value from the page's answer "found" to `query` in `document`:
// {"document", "title", "units", "total", "elements": [{"id", "kind",
// "name", "bounds": {"x", "y", "width", "height"}, "area"}]}, the elements
// in the page's order. Fails when the answer does not have that shape or
// returns more elements than the limit.
Result<json::Value> foundValue(const json::Value* found, const findQuery& query, const std::string& document);

}  // namespace tolmar
