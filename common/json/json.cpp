// Values and binding of the JSON module. Reading is in reader.cpp, writing in
// writer.cpp, work on JSON text itself in raw.cpp.
#include "common/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tolmar::json {

// A count up to 9223372036854775807 is held as a 64-bit integer. One more, 9223372036854775808, is
// kept as its digits: still a number that writes in full, but toInt64() reports it out of range.
Value::Value(std::size_t n) {
  if (n <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(n);
  } else {
    v_ = NumberText{std::to_string(n)};
  }
}

namespace {

// The shortest digits that read back to `d`, laid out in plain decimal
// notation (1e20 as 100000000000000000000, not as its exact binary value).
std::string plainDecimal(double d) {
  // The longest result, such as -1.7976931348623157e+308, takes 24 characters, so the call cannot
  // run out of room and `ec` is not looked at.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  // The exponent has its sign with it, "+20" or "-06", and atoi takes both. The copy into a string
  // is needed because atoi wants a terminating null, which a string_view does not promise.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.d1d2d3... times 10^(exponent + 1).
  int point = exponent + 1;
  // `point` is where the decimal point falls, counted from the first digit. 1e-06 has digits "1"
  // and point -5: "0.", five zeros, "1". 1.5e+20 has "15" and point 21: the digits and 19 zeros.
  // 2.5e+00 has "25" and point 1: "2", ".", "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

Value Value::number(double d) {
  // JSON has no NaN or infinity, so these become null and the result is not of kind Number.
  // generic() tests for them first, to keep the original text instead.
  if (!std::isfinite(d)) return Value();
  Value v;
  double a = std::fabs(d);
  // Zero is below 1e-6 too, so without the `a != 0` test it would be laid out with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    v.v_ = NumberText{std::string(buf, end)};
  } else if (a == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells them apart. Keeping "-0" lets a parsed
    // -0 come through generic() unchanged.
    v.v_ = NumberText{std::signbit(d) ? "-0" : "0"};
  } else {
    v.v_ = NumberText{plainDecimal(d)};
  }
  return v;
}

// The literal stays text even when it would fit an integer. Since equality goes by numberText(),
// "7" given here still equals Value(7), while "7.0" does not.
Value Value::numberText(std::string text) {
  Value v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

Value Value::raw(std::string json) {
  Value v;
  v.v_ = RawText{std::move(json)};
  return v;
}

Value Value::map() {
  Value v;
  v.v_ = ObjectData{};
  return v;
}

Value Value::record() {
  Value v;
  v.v_ = ObjectData{{}, true};
  // The flag is the one difference from map(). find() treats both alike; operator== holds a record
  // and a map unequal whatever their members.
  return v;
}

Kind Value::kind() const {
  // The case numbers are the positions of the alternatives in the declaration of `v_`; adding or
  // moving one there means changing them here. Positions 2 and 3, the integer and the number text,
  // are both Kind::Number, so the index cannot simply be cast to Kind.
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3: return Kind::Number;
    case 4: return Kind::String;
    case 5: return Kind::Array;
    case 6: return Kind::Object;
    default: return Kind::Raw;
  }
}

bool Value::isRecord() const {
  auto* o = std::get_if<ObjectData>(&v_);
  return o != nullptr && o->record;
}

// On a value that is not a number std::get throws std::bad_variant_access, so callers check
// isNumber() first. The buffer is ample: the longest integer, -9223372036854775808, has 20
// characters.
std::string Value::numberText() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *i);
    return std::string(buf, end);
  }
  return std::get<NumberText>(v_).text;
}

void Value::appendNumberText(std::string& out) const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, end);
    return;
  }
  out += std::get<NumberText>(v_).text;
}

// This looks at the spelling, not the size: -0 and a 20-digit number both count, and the range is
// left to toInt64().
bool Value::isIntegerLiteral() const {
  if (std::holds_alternative<std::int64_t>(v_)) return true;
  const std::string& t = std::get<NumberText>(v_).text;
  return t.find_first_of(".eE") == std::string::npos;
}

Result<std::int64_t> Value::toInt64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  const std::string& t = std::get<NumberText>(v_).text;
  if (!isIntegerLiteral()) return Error("number " + t + " is not an integer");
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars reports 12345678901234567890 as out of range; the test of `end` also refuses a text
  // that was read only in part. "-0" passes and gives 0.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Error("number " + t + " is out of range of a 64-bit integer");
  }
  return out;
}

double Value::toDouble() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  // A literal beyond the range of a double, such as 1e400, comes back as infinity, which generic()
  // relies on to notice it.
  return std::strtod(std::get<NumberText>(v_).text.c_str(), nullptr);
}

const Members& Value::members() const { return std::get<ObjectData>(v_).members; }
Members& Value::members() { return std::get<ObjectData>(v_).members; }

Value& Value::push(Value item) {
  items().push_back(std::move(item));
  return *this;
}

Value& Value::set(std::string name, Value value) {
  // No search for an earlier member of the same name: objects are built from
  // input of any size, and a search per member would make that quadratic.
  // A map's later duplicate wins when it is written and compared.
  std::get<ObjectData>(v_).members.push_back(Member{std::move(name), std::move(value)});
  return *this;
}

namespace {

// Only the bytes A to Z are folded. Bytes of multi-byte UTF-8 characters must match exactly, so
// "É" and "é" stay different. Comparing the sizes first keeps b[i] within range.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Value* Value::find(std::string_view name) const {
  auto* o = std::get_if<ObjectData>(&v_);
  if (o == nullptr) return nullptr;
  // Going backwards makes the first hit the latest member of that name. The whole list is searched
  // for an exact match before case is ignored, so in {"name":1,"NAME":2} "name" finds 1 and "Name"
  // finds 2. The pointer leads into this object's member vector, and a later set() may invalidate
  // it.
  for (auto it = o->members.rbegin(); it != o->members.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  for (auto it = o->members.rbegin(); it != o->members.rend(); ++it) {
    if (equalsIgnoringAsciiCase(it->name, name)) return &it->value;
  }
  return nullptr;
}

std::vector<const Member*> mapOrder(const Members& members) {
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  // The sort has to be stable: equal names keep the order they were added in, so the last of a run
  // is the latest. The pointers refer to `members`, which must outlive the result.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  std::vector<const Member*> out;
  out.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Passes over a member that has a later one of the same name. b=1, a, b=2 sorts to a, b=1,
    // b=2, and a, b=2 remain.
    if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
    out.push_back(order[i]);
  }
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.asBool() == b.asBool();
    // Numbers are equal when their texts are: 1.0 differs from 1, and 1e3 from 1000.
    case Kind::Number: return a.numberText() == b.numberText();
    case Kind::String: return a.asString() == b.asString();
    case Kind::Raw: return a.rawText() == b.rawText();
    case Kind::Array: return a.items() == b.items();
    case Kind::Object: {
      if (a.isRecord() != b.isRecord()) return false;
      if (!a.isRecord()) {
        // mapOrder drops replaced duplicates, so {"b":1,"a":"x","b":2} equals {"a":"x","b":2}. The
        // comparison function is needed because the elements are pointers, which would otherwise
        // be compared by address.
        return std::ranges::equal(mapOrder(a.members()), mapOrder(b.members()),
                                  [](const Member* x, const Member* y) {
                                    return x->name == y->name && x->value == y->value;
                                  });
      }
      const Members& x = a.members();
      const Members& y = b.members();
      // Records go place by place, so both the order and repeated names count.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Binding -----------------------------------------------------------------

namespace {

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Raw: return "raw JSON";
  }
  return "value";
}

// Only a number is quoted in the message, as in: json: cannot read number 1.5 into "n" of type
// integer. For other kinds the kind's name stands alone, so a long string or array does not end up
// in an error.
Error typeError(const Value& v, std::string_view what, std::string_view type) {
  std::string m = "json: cannot read ";
  m += kindName(v);
  if (v.isNumber()) m += " " + v.numberText();
  m += " into \"";
  m += what;
  m += "\" of type ";
  m += type;
  return Error(std::move(m));
}

}  // namespace

Result<std::int64_t> int64Of(const Value& value, std::string_view what) {
  // With the literal check done first, 1.0 and 1e3 are reported as a wrong type, and a failure of
  // toInt64() below can only mean the range. Null is refused here; bindInt64 lets it pass before
  // calling.
  if (!value.isNumber() || !value.isIntegerLiteral()) return typeError(value, what, "integer");
  Result<std::int64_t> i = value.toInt64();
  if (!i) {
    return Error("json: number " + value.numberText() + " is out of range for \"" +
                 std::string(what) + "\" of type 64-bit integer");
  }
  return i;
}

Result<void> expectObject(const Value& value, std::string_view what) {
  // Null passes as an object without members: find() returns a null pointer for it, so the binders
  // then leave their fields alone.
  if (value.isObject() || value.isNull()) return success();
  return typeError(value, what, "object");
}

Result<void> bindString(const Value& object, std::string_view name, std::string& field) {
  const Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return success();
  if (!v->isString()) return typeError(*v, name, "string");
  field = v->asString();
  return success();
}

Result<void> bindInt64(const Value& object, std::string_view name, std::int64_t& field) {
  const Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return success();
  Result<std::int64_t> i = int64Of(*v, name);
  if (!i) return i.error();
  field = *i;
  return success();
}

Result<void> bindStringList(const Value& object, std::string_view name,
                            std::vector<std::string>& field) {
  const Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return success();
  if (!v->isArray()) return typeError(*v, name, "array of strings");
  // The list is built aside and moved into `field` at the end, so an error at a later item leaves
  // the field as it was.
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const Value& item : v->items()) {
    // A null item keeps its place as an empty string: ["a",null] gives "a" and "". In
    // bindInt64List a null item is an error.
    if (item.isNull()) {
      out.emplace_back();
    } else if (item.isString()) {
      out.push_back(item.asString());
    } else {
      return typeError(item, name, "string");
    }
  }
  field = std::move(out);
  return success();
}

Result<void> bindInt64List(const Value& object, std::string_view name,
                           std::optional<std::vector<std::int64_t>>& field) {
  const Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return success();
  if (!v->isArray()) return typeError(*v, name, "array of integers");
  std::vector<std::int64_t> out;
  out.reserve(v->items().size());
  for (const Value& item : v->items()) {
    Result<std::int64_t> i = int64Of(item, name);
    if (!i) return i.error();
    out.push_back(*i);
  }
  // An empty array gives an optional that holds an empty vector, which callers can tell from an
  // absent member.
  field = std::move(out);
  return success();
}

Result<void> bindInt64List(const Value& object, Int64Lists& lists,
                           std::optional<std::vector<std::int64_t>>& field) {
  const Value* v = object.find(lists.name);
  if (v != nullptr) {
    const Members& members = object.members();
    for (auto& [position, items] : lists.read) {
      // find() settles which of several same-named members counts; comparing addresses then tells
      // whether that very member was read into a vector. Without it, {"ids":[3],"IDS":[4]} could
      // yield the wrong list.
      if (position < members.size() && &members[position].value == v) {
        // The integers are moved out of `lists`, so one reading serves one binding.
        field = std::move(items);
        return success();
      }
    }
  }
  // A member that was not captured, such as [1,2.5], still has its items in the parsed object, and
  // the ordinary binder reads them or reports the error.
  return bindInt64List(object, lists.name, field);
}

// ---- Generic data ------------------------------------------------------------

Value generic(const Value& value) {
  switch (value.kind()) {
    case Kind::Number: {
      double d = value.toDouble();
      // 1e400 becomes infinity as a double, and Value::number would turn that into null; the
      // original number is kept instead.
      return std::isfinite(d) ? Value::number(d) : value;
    }
    case Kind::Array: {
      Array items;
      items.reserve(value.items().size());
      for (const Value& item : value.items()) items.push_back(generic(item));
      return Value(std::move(items));
    }
    case Kind::Object: {
      // The result is a map even when `value` is a record, so it is written in name order.
      // Repeated names are copied along and dropped on writing.
      Value out = Value::map();
      out.members().reserve(value.members().size());
      for (const Member& m : value.members()) {
        out.members().push_back(Member{m.name, generic(m.value)});
      }
      return out;
    }
    // Raw text is copied as it stands, so numbers inside it keep their spelling.
    default: return value;
  }
}

}  // namespace tolmar::json
