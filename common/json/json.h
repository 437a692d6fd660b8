// The project's JSON values, reader and writer.
//
// Reading is strict (one value, white space around it only, valid UTF-8, a
// caller-given depth limit; an escape of a lone UTF-16 surrogate, which
// JavaScript writers produce, reads as U+FFFD) and keeps what the protocols need that a usual DOM
// drops: a number's original text (an id of 1.50 is echoed as 1.50, a 20-digit
// id keeps its digits), the order of object members as written, and repeated
// member names. Binding a record to a parsed object matches a member by its
// exact name first and then without regard to ASCII letter case; of repeated
// names the later one wins.
//
// A value can also carry JSON text that is written out as it is (`Value::raw`):
// an id echoed as a client wrote it, a part of a reply prepared once.
//
// Objects come in two kinds. A map (every parsed object, and objects built
// with `Value::map()`) is written with its members in ascending byte order of
// their names, a later duplicate replacing an earlier one. A record (built
// with `Value::record()`) is written in the order its members were added.
//
// Everything here is a plain value type: no shared state, safe to use from any
// thread on distinct values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/result.h"

namespace tolmar::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Members = std::vector<Member>;

enum class Kind { Null, Bool, Number, String, Array, Object, Raw };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                               // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}     // NOLINT
  Value(std::int64_t i) : v_(i) {}                       // NOLINT
  Value(std::size_t n);                                  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Value(const char* s) : v_(std::string(s)) {}           // NOLINT
  Value(Array items) : v_(std::move(items)) {}           // NOLINT

  // A number in the shortest form that reads back to the same double: plain
  // decimal from 1e-6 up to below 1e21, exponent form outside (1e+21, 1e-07).
  static Value number(double d);
  // A number from a literal that is already valid JSON number text.
  static Value numberText(std::string text);
  // Valid compact JSON text, written out unchanged; it is not read back into
  // values, and compares equal to the same text only.
  static Value raw(std::string json);
  static Value map();
  static Value record();
  static Value array() { return Value(Array{}); }

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isRaw() const { return kind() == Kind::Raw; }
  // True for an object built with record(): written in insertion order.
  bool isRecord() const;

  // Accessors; each requires the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const std::string& rawText() const { return std::get<RawText>(v_).text; }
  // The number as JSON text, exactly as read (or canonical when built).
  std::string numberText() const;
  // Appends the same text to `out`.
  void appendNumberText(std::string& out) const;
  // True when the number is written as an integer literal (no fraction, no
  // exponent).
  bool isIntegerLiteral() const;
  // The number as a signed 64-bit integer: only for an integer literal in range.
  Result<std::int64_t> toInt64() const;
  // The number as the nearest double.
  double toDouble() const;

  const Array& items() const { return std::get<Array>(v_); }
  Array& items() { return std::get<Array>(v_); }
  const Members& members() const;
  Members& members();

  // Appends to an array.
  Value& push(Value item);
  // Adds a member at the end, in constant time. In a map it replaces, when
  // written and compared, an earlier member of that name (which stays in
  // members()). Returns *this, so calls chain.
  Value& set(std::string name, Value value);

  // Binding lookup in an object: the last member with exactly this name, else
  // the last whose name equals it without regard to ASCII letter case; null
  // pointer when none (or when this is not an object).
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
  };
  struct RawText {
    std::string text;
  };
  // Its special members are defined below Member, where Member is complete.
  struct ObjectData {
    ObjectData();
    ObjectData(Members m, bool isRecord);
    ObjectData(const ObjectData&);
    ObjectData(ObjectData&&) noexcept;
    ObjectData& operator=(const ObjectData&);
    ObjectData& operator=(ObjectData&&) noexcept;
    ~ObjectData();

    Members members;
    bool record = false;
  };

  std::variant<std::monostate, bool, std::int64_t, NumberText, std::string, Array, ObjectData, RawText> v_;
};

struct Member {
  std::string name;
  Value value;
};

// The members of a map as they are written: ascending byte order of their
// names, of equal names only the last. O(n log n).
std::vector<const Member*> mapOrder(const Members& members);

inline Value::ObjectData::ObjectData() = default;
inline Value::ObjectData::ObjectData(Members m, bool isRecord)
    : members(std::move(m)), record(isRecord) {}
inline Value::ObjectData::ObjectData(const ObjectData&) = default;
inline Value::ObjectData::ObjectData(ObjectData&&) noexcept = default;
inline Value::ObjectData& Value::ObjectData::operator=(const ObjectData&) = default;
inline Value::ObjectData& Value::ObjectData::operator=(ObjectData&&) noexcept = default;
inline Value::ObjectData::~ObjectData() = default;

// ---- Reading ---------------------------------------------------------------

struct ParseOptions {
  // Levels of nested arrays and objects allowed; one more fails.
  std::size_t maxDepth = 10000;
};

// Why a text could not be read, and where.
struct ParseError {
  enum class Reason {
    Incomplete,  // the text ended inside a value (or held none)
    Syntax,      // a byte that cannot stand where it does
    Trailing,    // something other than white space after the value
    TooDeep,     // nesting beyond ParseOptions::maxDepth
  };
  Reason reason = Reason::Syntax;
  std::string description;  // one line, without the position
  std::size_t offset = 0;   // bytes of the input before the failure point

  // The launcher's message: "unexpected end of JSON input" for a text that
  // ended too early, else the description and the byte offset.
  std::string message() const;
};

// Reads exactly one value surrounded by white space only. On failure the
// error's message is ParseError::message(); `detail`, when given, receives the
// whole ParseError.
Result<Value> parse(std::string_view text, const ParseOptions& options = {},
                    ParseError* detail = nullptr);

// Long lists of integers without a Value per item. Read with this overload,
// each member of a top-level object whose name equals `name` without regard
// to ASCII letter case, and whose value is an array of integer literals that
// all fit a signed 64-bit integer (-0 aside), has its integers put straight
// into `read` under the member's position; the parsed object holds an empty
// array in its place. bindInt64List given the same lists reads such a member
// from there. The result and every error are those of the plain overload.
struct Int64Lists {
  explicit Int64Lists(std::string_view memberName) : name(memberName) {}
  std::string_view name;
  std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> read;  // member position, items
};
Result<Value> parse(std::string_view text, Int64Lists& lists, const ParseOptions& options = {},
                    ParseError* detail = nullptr);

// ---- Binding ---------------------------------------------------------------
//
// Helpers that read one member of a parsed object into a record field. An
// absent member, or null, leaves the field as it is; a member of another type
// is an error naming the member.

Result<void> expectObject(const Value& value, std::string_view what);
Result<void> bindString(const Value& object, std::string_view name, std::string& field);
Result<void> bindInt64(const Value& object, std::string_view name, std::int64_t& field);
Result<void> bindStringList(const Value& object, std::string_view name,
                            std::vector<std::string>& field);
// An absent member or null leaves `field` empty (no list at all).
Result<void> bindInt64List(const Value& object, std::string_view name,
                           std::optional<std::vector<std::int64_t>>& field);
// The same for an object read with `lists`, its member named `lists.name`.
Result<void> bindInt64List(const Value& object, Int64Lists& lists,
                           std::optional<std::vector<std::int64_t>>& field);
// A value as a signed 64-bit integer literal; `what` names it in the error.
Result<std::int64_t> int64Of(const Value& value, std::string_view what);

// ---- Writing ---------------------------------------------------------------

struct WriteOptions {
  // Write <, >, & and U+2028, U+2029 as \u escapes (the launcher's setting).
  bool escapeHtml = true;
};

// One compact line, without a final line feed. Invalid UTF-8 in strings is
// written as U+FFFD; control characters as \b \f \n \r \t or \u00XX.
std::string write(const Value& value, const WriteOptions& options = {});
void appendValue(std::string& out, const Value& value, const WriteOptions& options = {});
void appendString(std::string& out, std::string_view text, const WriteOptions& options = {});

// A copy for re-emitting a parsed document as generic data: every number is
// turned into a double and written in its shortest form (2.0 becomes 2).
Value generic(const Value& value);

}  // namespace tolmar::json
