// Reading JSON text into Values with Boost.JSON's tokenizer.
//
// The tokenizer checks the grammar, UTF-8 and the nesting depth and reports
// byte offsets; the handler below only builds Values on two stacks (values and
// object keys), so reading is iterative whatever the depth. This is the one
// source file that compiles Boost.JSON itself.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstdio>
#include <optional>

#include "common/json/json.h"
#include "common/json/raw.h"

namespace tolmar::json {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class valueBuilder {
 public:
  explicit valueBuilder(Int64Lists* lists) : lists_(lists) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    if (capturing_) {
      keepAsValues();
    } else if (lists_ != nullptr && depth_ == 1 && topIsObject_ && !keys_.empty() &&
               equalsIgnoringCase(keys_.back(), lists_->name)) {
      capturing_ = true;
      ints_.clear();
    }
    ++depth_;
    return true;
  }
  bool on_object_begin(error_code&) {
    keepAsValues();
    if (depth_ == 0) topIsObject_ = true;
    ++depth_;
    return true;
  }

  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    if (capturing_) {
      // Every item was an integer: the vector holds them, the object a stand-in.
      capturing_ = false;
      lists_->read.emplace_back(keys_.size() - 1, std::move(ints_));
      ints_ = {};
      values_.emplace_back(Array{});
      return true;
    }
    Array items(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(n)),
                std::make_move_iterator(values_.end()));
    values_.resize(values_.size() - n);
    values_.emplace_back(std::move(items));
    return true;
  }

  bool on_object_end(std::size_t n, error_code&) {
    --depth_;
    Value object = Value::map();
    Members& members = object.members();
    members.reserve(n);
    std::size_t firstKey = keys_.size() - n;
    std::size_t firstValue = values_.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(Member{std::move(keys_[firstKey + i]), std::move(values_[firstValue + i])});
    }
    keys_.resize(firstKey);
    values_.resize(firstValue);
    values_.push_back(std::move(object));
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    keepAsValues();
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    keepAsValues();
    text_.append(s.data(), s.size());
    values_.emplace_back(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    keepAsValues();
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // Every integer literal in range is its own canonical text, except -0.
    if (number_.empty() && !(i == 0 && s.size() == 2)) {
      if (capturing_) {
        ints_.push_back(i);
      } else {
        values_.emplace_back(i);
      }
      return true;
    }
    keepAsValues();
    return pushNumberText(s);
  }
  bool on_uint64(std::uint64_t, string_view s, error_code&) {
    keepAsValues();
    return pushNumberText(s);
  }
  bool on_double(double, string_view s, error_code&) {
    keepAsValues();
    return pushNumberText(s);
  }

  bool on_bool(bool b, error_code&) {
    keepAsValues();
    values_.emplace_back(b);
    return true;
  }
  bool on_null(error_code&) {
    keepAsValues();
    values_.emplace_back();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Value take() { return std::move(values_.back()); }

 private:
  // An array being captured met an item that is not a plain int64 literal:
  // the items so far become Values, and the array is read as any other.
  void keepAsValues() {
    if (!capturing_) return;
    capturing_ = false;
    values_.reserve(values_.size() + ints_.size());
    for (std::int64_t i : ints_) values_.emplace_back(i);
    ints_.clear();
  }

  bool pushNumberText(string_view s) {
    number_.append(s.data(), s.size());
    values_.push_back(Value::numberText(std::move(number_)));
    number_.clear();
    return true;
  }

  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string number_;
  Int64Lists* lists_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  bool capturing_ = false;
  std::vector<std::int64_t> ints_;
};

std::string describeByte(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  char buf[48];
  if (c >= 0x20 && c < 0x7f) {
    if (c == '\'' || c == '\\') {
      std::snprintf(buf, sizeof buf, "invalid character '\\%c'", c);
    } else {
      std::snprintf(buf, sizeof buf, "invalid character '%c'", c);
    }
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte 0x%02x", c);
  }
  return buf;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 code unit of the \uXXXX escape at text[i], or -1 when none is there.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// The text with every escape of a lone UTF-16 surrogate turned into \ufffd,
// or nothing when there is none. Clients written in JavaScript produce such
// escapes from strings cut in the middle of a pair; the tokenizer refuses
// them, so they become the replacement character here, as invalid UTF-8 does
// when written. The escapes keep their length, so offsets stay those of the
// original text.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  rawScanner scanner(text);
  for (std::string_view token = scanner.next(); !token.empty(); token = scanner.next()) {
    if (!isStringToken(token)) continue;
    const std::size_t start = scanner.offsetOf(token);
    for (std::size_t i = start + 1; i < start + token.size(); ++i) {
      if (text[i] != '\\') continue;
      const long unit = escapedUnit(text, i);
      if (unit < 0xd800 || unit > 0xdfff) {
        ++i;  // the escaped character, whatever it is
        continue;
      }
      if (unit <= 0xdbff) {
        const long next = escapedUnit(text, i + 6);
        if (next >= 0xdc00 && next <= 0xdfff) {
          i += 11;  // a whole pair
          continue;
        }
      }
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
      i += 5;
    }
  }
  return out;
}

}  // namespace

std::string ParseError::message() const {
  if (reason == Reason::Incomplete) return "unexpected end of JSON input";
  return description + " at offset " + std::to_string(offset);
}

namespace {

Result<Value> parseInto(std::string_view text, Int64Lists* lists, const ParseOptions& options,
                        ParseError* detail) {
  boost::json::parse_options opts;
  opts.max_depth = options.maxDepth;
  const std::optional<std::string> mended = withLoneSurrogatesReplaced(text);
  const std::string_view input = mended ? std::string_view(*mended) : text;
  boost::json::basic_parser<valueBuilder> parser(opts, lists);
  boost::json::error_code ec;
  const std::size_t n = parser.write_some(false, input.data(), input.size(), ec);
  if (!ec && n == input.size()) return parser.handler().take();

  ParseError error;
  if (!ec) {
    error.reason = ParseError::Reason::Trailing;
    error.offset = n;
    error.description = describeByte(text, n) + " after top-level value";
  } else {
    error.offset = n;
    if (ec == boost::json::error::incomplete) {
      error.reason = ParseError::Reason::Incomplete;
      error.offset = text.size();
      error.description = "unexpected end of JSON input";
    } else if (ec == boost::json::error::too_deep) {
      error.reason = ParseError::Reason::TooDeep;
      error.description = "JSON nested too deeply";
    } else {
      error.reason = ParseError::Reason::Syntax;
      error.description = describeByte(text, n) + " in JSON (" + ec.message() + ")";
    }
  }
  std::string message = error.message();
  if (detail != nullptr) *detail = std::move(error);
  return Error(std::move(message));
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options, ParseError* detail) {
  return parseInto(text, nullptr, options, detail);
}

Result<Value> parse(std::string_view text, Int64Lists& lists, const ParseOptions& options,
                    ParseError* detail) {
  lists.read.clear();
  Result<Value> value = parseInto(text, &lists, options, detail);
  if (!value) lists.read.clear();
  return value;
}

}  // namespace tolmar::json
