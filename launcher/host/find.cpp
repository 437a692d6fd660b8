// A search's query from the tool's arguments, and the page's answer checked
// and shaped into the tool's value.
#include "host/find.h"

#include <algorithm>
#include <cmath>

#include "host/selection.h"

namespace tolmar {

namespace {

// Turns the raw arguments of a search into a findQuery, writes that query as JSON, and checks the
// answer to it before passing it on. fromArguments refuses unknown names first and then fills the
// query through the read helpers, which leave a field at its default when its member is absent or
// null. foundValue needs the query again, because its limit bounds the number of elements an
// answer may hold. The value it returns is built anew, so unexpected members of the answer don't
// reach the caller.
constexpr std::string_view knownArguments[] = {"kind", "text", "ids", "limit"};
constexpr std::int64_t maxPageID = (std::int64_t{1} << 53) - 1;

// Folds only the letters A to Z and compares other bytes as they are. The lengths must agree too:
// "KIND" matches "kind", "kinds" does not.
bool sameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// An optional text member: absent or null leaves it unset.
Result<void> readText(const json::Value& args, std::string_view name, std::optional<std::string>& field) {
  const json::Value* v = args.find(name);
  if (v == nullptr || v->isNull()) return success();
  if (!v->isString()) return Error("\"" + std::string(name) + "\" must be a string.");
  // An empty string is set like any other, unlike null, so toJSON then writes the member.
  field = v->asString();
  return success();
}

// Unset and empty differ: without "ids" toJSON writes no such member, with [] it writes an empty
// array. That also holds when every ID is left out below, so the query never loses its "ids" that
// way. Order and duplicates are kept.
Result<void> readIDs(const json::Value& args, std::optional<std::vector<std::int64_t>>& field) {
  const json::Value* v = args.find("ids");
  if (v == nullptr || v->isNull()) return success();
  constexpr std::string_view wrong = "\"ids\" must be an array of integer element IDs.";
  if (!v->isArray()) return Error(std::string(wrong));
  // Counts the IDs as given, including those the loop leaves out later.
  if (v->items().size() > maxSelection) {
    return Error("\"ids\" may list at most " + std::to_string(maxSelection) + " element IDs.");
  }
  std::vector<std::int64_t> ids;
  ids.reserve(v->items().size());
  for (const json::Value& item : v->items()) {
    if (!item.isNumber() || !item.isIntegerLiteral()) return Error(std::string(wrong));
    // An integer too large for 64 bits fails here and refuses the whole call, while one that fits
    // but exceeds maxPageID is only skipped.
    Result<std::int64_t> id = item.toInt64();
    if (!id) return Error(std::string(wrong));
    // The page's IDs are JavaScript numbers, exact only up to 2^53 - 1; a
    // larger one would reach it rounded onto another. No element has one,
    // so it is left out here, where the ID is still exact.
    if (*id > maxPageID || *id < -maxPageID) continue;
    ids.push_back(*id);
  }
  field = std::move(ids);
  return success();
}

Result<void> readLimit(const json::Value& args, std::size_t& field) {
  const json::Value* v = args.find("limit");
  if (v == nullptr || v->isNull()) return success();
  const std::string wrong = "\"limit\" must be an integer from 1 to " + std::to_string(maxFindLimit) + ".";
  if (!v->isNumber() || !v->isIntegerLiteral()) return Error(wrong);
  Result<std::int64_t> n = v->toInt64();
  // A limit out of range is refused, not clamped. Testing for less than 1 here also keeps a
  // negative number away from the unsigned cast below.
  if (!n || *n < 1 || *n > static_cast<std::int64_t>(maxFindLimit)) return Error(wrong);
  field = static_cast<std::size_t>(*n);
  return success();
}

// A finite JSON number of the page's answer.
std::optional<double> numberOf(const json::Value* v) {
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double d = v->toDouble();
  // JSON has no notation for infinity or NaN, and these numbers are written out again as JSON.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The pointer leads into `v` and is valid only as long as the answer itself. Null means absent or
// not a string; an empty string is accepted.
const std::string* textOf(const json::Value* v) {
  return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

// One element of the answer, rebuilt with exactly the members a caller gets.
std::optional<json::Value> elementOf(const json::Value& item) {
  if (!item.isObject()) return std::nullopt;
  const json::Value* idValue = item.find("id");
  if (idValue == nullptr || !idValue->isNumber() || !idValue->isIntegerLiteral()) return std::nullopt;
  Result<std::int64_t> id = idValue->toInt64();
  const std::string* kind = textOf(item.find("kind"));
  const std::string* name = textOf(item.find("name"));
  const std::optional<double> area = numberOf(item.find("area"));
  const json::Value* bounds = item.find("bounds");
  // `!area` asks whether there is a number, not whether it is zero, so an area of 0 passes.
  if (!id || kind == nullptr || name == nullptr || !area || bounds == nullptr || !bounds->isObject()) {
    return std::nullopt;
  }
  json::Value box = json::Value::map();
  for (std::string_view side : {"x", "y", "width", "height"}) {
    const std::optional<double> d = numberOf(bounds->find(side));
    if (!d) return std::nullopt;
    box.set(std::string(side), json::Value::number(*d));
  }
  json::Value element = json::Value::map();
  element.set("id", *id).set("kind", *kind).set("name", *name).set("bounds", std::move(box));
  element.set("area", json::Value::number(*area));
  return element;
}

}  // namespace

Result<findQuery> findQuery::fromArguments(std::string_view raw) {
  findQuery query;
  // Empty text is not valid JSON, so it has to be handled before the parser. Like null below, it
  // gives the default query.
  if (raw.empty()) return query;
  Result<json::Value> parsed = json::parse(raw);
  if (!parsed) return Error("Arguments must be a JSON object.");
  const json::Value& args = *parsed;
  if (args.isNull()) return query;
  if (!args.isObject()) return Error("Arguments must be a JSON object.");
  // Without this check a misspelt name would go unnoticed: {"txt":"door"} would run as a search
  // without any text.
  for (const json::Member& m : args.members()) {
    const bool known = std::any_of(std::begin(knownArguments), std::end(knownArguments),
                                   [&](std::string_view k) { return sameLetters(m.name, k); });
    if (!known) return Error("Unknown argument \"" + m.name + "\": use kind, text, ids and limit.");
  }
  // The first member that fails decides the message, so with several wrong ones only the earliest
  // in this order is reported.
  if (auto r = readText(args, "kind", query.kind); !r) return r.error();
  if (auto r = readText(args, "text", query.text); !r) return r.error();
  if (auto r = readIDs(args, query.ids); !r) return r.error();
  if (auto r = readLimit(args, query.limit); !r) return r.error();
  return query;
}

// Unset fields are left out instead of written as null; the limit is always written, also when it
// is the default.
json::Value findQuery::toJSON() const {
  json::Value out = json::Value::map();
  if (kind) out.set("kind", *kind);
  if (text) out.set("text", *text);
  if (ids) out.set("ids", idArray(*ids));
  out.set("limit", limit);
  return out;
}

Result<json::Value> foundValue(const json::Value* found, const findQuery& query, const std::string& document) {
  const Error unreadable("The editor's answer to the search could not be read.");
  if (found == nullptr || !found->isObject()) return unreadable;
  const std::string* title = textOf(found->find("title"));
  const std::string* units = textOf(found->find("units"));
  const json::Value* total = found->find("total");
  const json::Value* elements = found->find("elements");
  if (title == nullptr || units == nullptr || total == nullptr || !total->isNumber() ||
      !total->isIntegerLiteral() || elements == nullptr || !elements->isArray()) {
    return unreadable;
  }
  Result<std::int64_t> matched = total->toInt64();
  const std::size_t count = elements->items().size();
  // `total` counts all matches and may exceed the elements sent. With a limit of 2, a total of 7
  // with 2 elements passes, a total of 1 with 2 elements is refused, and so are 3 elements. The
  // sign is tested before the cast, which would turn -1 into a huge number.
  if (!matched || *matched < 0 || static_cast<std::uint64_t>(*matched) < count || count > query.limit) {
    return unreadable;
  }
  json::Value list = json::Value::array();
  list.items().reserve(count);
  for (const json::Value& item : elements->items()) {
    std::optional<json::Value> element = elementOf(item);
    // One bad element refuses the whole answer, since dropping it would leave a list that silently
    // lacks a match.
    if (!element) return unreadable;
    list.push(std::move(*element));
  }
  json::Value value = json::Value::map();
  // The document comes from the caller, not from the answer; title and units are copied from the
  // answer.
  value.set("document", document).set("title", *title).set("units", *units);
  value.set("total", *matched).set("elements", std::move(list));
  return value;
}

}  // namespace tolmar
