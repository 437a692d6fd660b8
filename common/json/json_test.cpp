/*
 * Checks reading, writing, comparing and binding of JSON values, and the helpers that work on raw
 * JSON text. Much of it runs tables of small cases through a loop that names the failing text. The
 * tests of integer lists work by comparison instead: the same text is parsed plainly and with
 * Int64Lists, and errors and bound integers must agree, so the plain reader is the reference. A
 * corpus on disk feeds two tests; without it one is skipped and the other goes on with its
 * built-in items. The tests share no state and can run in any order.
 */
#include "common/json/json.h"
#include "common/json/raw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tolmar::json {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk; text mode on Windows would change line ends,
  // and with them what the parser sees. A file that cannot be opened reads as an empty text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path corpusDir() {
  // The corpus lies beside the source directory, not in it: /w/src leads to /w/shared/testdata.
  // The macro must not end in a slash, since parent_path() would then take off just the slash.
  return fs::path(TOLMAR_SOURCE_DIR).parent_path() / "shared" / "testdata" / "json-test-suite" /
         "test_parsing";
}

// Every y_ text reads, every n_ text fails with an error, every i_ text gives
// a defined answer; a value that reads also writes and reads back the same.
TEST(JsonCorpus, AcceptsAndRejectsAsAStrictReaderMust) {
  fs::path dir = corpusDir();
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not found at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = readFile(entry.path());
    Result<Value> v = parse(text);
    ++files;
    if (name.starts_with("y_")) {
      // An assertion is needed here rather than an expectation, because the streamed message
      // belongs to a failure that ends the test. The n_ branch below goes on, so one run lists all
      // texts wrongly accepted.
      ASSERT_TRUE(v.ok()) << name << ": " << v.error().message();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.ok()) << name << " was accepted";
      if (!v.ok()) {
        // Error messages have to stay on one line whatever bytes the text held.
        EXPECT_EQ(v.error().message().find('\n'), std::string::npos) << name;
      }
    }
    // Reached by i_ texts too: whether they read is left open, but one that does has to survive
    // the round trip.
    if (v.ok()) {
      std::string written = write(*v);
      Result<Value> again = parse(written);
      ASSERT_TRUE(again.ok()) << name << " wrote " << written;
      // The two written forms are compared, not the file with the first one: writing sorts
      // members, drops replaced duplicates and removes white space, so the first pass may change
      // the text and the second must not.
      EXPECT_EQ(write(*again), written) << name;
    }
  }
  // Guards against a directory that exists but is empty or incomplete, with which the loop would
  // pass having checked little or nothing.
  EXPECT_GT(files, 300);
}

TEST(JsonRead, ReportsWhereAndWhyItStopped) {
  struct Case {
    std::string text;
    ParseError::Reason reason;
    std::size_t offset;
    std::string message;
  };
  // An offset counts the bytes before the failure: in "{} x" the x has three before it. An empty
  // message means that the wording is not checked for that case. In "[[[1]]]" the third bracket,
  // at offset 2, is the first one beyond the limit of two levels.
  const Case cases[] = {
      {"", ParseError::Reason::Incomplete, 0, "unexpected end of JSON input"},
      {"   ", ParseError::Reason::Incomplete, 3, "unexpected end of JSON input"},
      {"{", ParseError::Reason::Incomplete, 1, "unexpected end of JSON input"},
      {"{} x", ParseError::Reason::Trailing, 3,
       "invalid character 'x' after top-level value at offset 3"},
      {"[1,]", ParseError::Reason::Syntax, 3, ""},
      {"[[[1]]]", ParseError::Reason::TooDeep, 2, "JSON nested too deeply at offset 2"},
  };
  // The limit of 2 applies to all cases; the others nest one level at most, so it does not affect
  // them.
  for (const Case& c : cases) {
    ParseError detail;
    Result<Value> v = parse(c.text, ParseOptions{2}, &detail);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(detail.reason, c.reason) << c.text;
    EXPECT_EQ(detail.offset, c.offset) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message(), c.message) << c.text;
    }
  }
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"(["\udc00"])", "\xef\xbf\xbd"},
      {R"(["\uD800"])", "\xef\xbf\xbd"},
      {R"(["a\ud800b"])", "a\xef\xbf\xbd" "b"},
      {R"(["\ud800\ud800\udc00"])", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"(["\ud83d\ude00\udc00"])", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {R"(["\ud800\u0041"])", "\xef\xbf\xbd" "A"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain letters
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->items()[0].asString(), c.value) << c.text;
  }
  // Member names go through the same replacement as string values.
  Result<Value> key = parse(R"({"\udfff":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->members()[0].name, "\xef\xbf\xbd");
  // Everything else stays refused, with the original text's offsets.
  for (std::string bad : {R"(["\ud800\u12"])", R"(["\udc00\x"])", R"(\udc00)"}) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
  ParseError detail;
  EXPECT_FALSE(parse(R"(["\udc00",])", {}, &detail).ok());
  // Ten bytes of the input come before the "]". The offset must count the six characters of the
  // escape as written, not the three bytes of U+FFFD that replace them, which would give 7.
  EXPECT_EQ(detail.offset, 10u);
}

TEST(JsonRead, DepthLimitCountsLevels) {
  // nested(3) is "[[[]]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit is inclusive: 127 levels read under a limit of 127, and 128 do not.
  EXPECT_TRUE(parse(nested(127), ParseOptions{127}).ok());
  ParseError detail;
  EXPECT_FALSE(parse(nested(128), ParseOptions{127}, &detail).ok());
  EXPECT_EQ(detail.reason, ParseError::Reason::TooDeep);
  // Ten thousand is the default of ParseOptions. The stack has to bear reading such a value and
  // also destroying it, as the arrays lie one inside the other.
  EXPECT_TRUE(parse(nested(10000), ParseOptions{10000}).ok());
}

TEST(JsonRead, KeepsNumberTextAndMemberOrder) {
  // Each number here would lose something as a double or an integer: the final zero of 1.50, the
  // last digits of a 20-digit number, the sign of -0, the exponent of 1e3.
  Result<Value> v = parse(R"({"b":1.50,"a":12345678901234567890,"c":-0,"d":[1e3,-7]})");
  ASSERT_TRUE(v.ok());
  const Members& m = v->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[0].value.numberText(), "1.50");
  EXPECT_EQ(m[1].value.numberText(), "12345678901234567890");
  EXPECT_EQ(m[2].value.numberText(), "-0");
  EXPECT_EQ(m[3].value.items()[0].numberText(), "1e3");
  EXPECT_EQ(*m[3].value.items()[1].toInt64(), -7);
  // 12345678901234567890 is above 9223372036854775807, so it has a text but no 64-bit value.
  EXPECT_FALSE(m[1].value.toInt64().ok());
  // 1e3 equals 1000 but is not written as an integer, and toInt64() goes by the spelling.
  EXPECT_FALSE(m[3].value.items()[0].toInt64().ok());
  EXPECT_DOUBLE_EQ(m[3].value.items()[0].toDouble(), 1000.0);
}

TEST(JsonRaw, CompactsWithoutTouchingStringsOrNumbers) {
  EXPECT_EQ(compactRaw(" { \"a b\" : [ 1.50 , \"x\\u0041 \\\" y\" ] } "),
            "{\"a b\":[1.50,\"x\\u0041 \\\" y\"]}");
  std::string text = R"( {"id" : 1.50 , "params":{"arguments" : { "x" : [ 1 ] }, "n":"}"} ,"z":null} )";
  // Three spans for three top-level members: the members of "params" are not counted among them,
  // and the "}" inside its string does not end it early.
  std::vector<std::string_view> spans = rawMemberValues(text);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], "1.50");
  EXPECT_EQ(spans[2], "null");
  // A span is itself JSON text, so the same call splits the nested object.
  std::vector<std::string_view> inner = rawMemberValues(spans[1]);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(compactRaw(inner[0]), R"({"x":[1]})");
  EXPECT_EQ(inner[1], R"("}")");
  // A text that is not an object has no member values, and gives an empty result rather than an
  // error.
  EXPECT_TRUE(rawMemberValues("[1]").empty());
}

// The scanner ends on any text and keeps strings whole, escaped quotes and
// brackets inside them included.
TEST(JsonRaw, ScannerSplitsAnyTextIntoTokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // In x"y the bare run ends where the quote begins, and the unclosed string reaches to the end of
  // the text. The fourth text has a backslash as its last byte, where a scanner that steps over
  // the escaped character could run past the end.
  const Case cases[] = {
      {R"( {"a\"b" : [1.5e3,true ,"]\\"]} )", {"{", R"("a\"b")", ":", "[", "1.5e3", ",", "true", ",", R"("]\\")", "]", "}"}},
      {"\t\r\n", {}},
      {R"(x"y)", {"x", R"("y)"}},
      {R"("ends in a backslash\)", {R"("ends in a backslash\)"}},
      {"1 2", {"1", "2"}},
  };
  for (const Case& c : cases) {
    rawScanner scanner(c.text);
    std::vector<std::string> tokens;
    // An empty token marks the end of the text.
    for (std::string_view t = scanner.next(); !t.empty(); t = scanner.next()) {
      // offsetOf must lead back to the place in the text where the token was found.
      EXPECT_EQ(c.text.substr(scanner.offsetOf(t), t.size()), t);
      tokens.emplace_back(t);
    }
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST(JsonValue, RawTextIsWrittenAsItIsAndIsNoNumber) {
  Value reply = Value::record();
  // The raw text has "b" before "a" and 2.50 with its zero, so sorting or rewriting the numbers
  // would show in the output.
  reply.set("id", Value::raw(R"({"b":1,"a":[2.50]})")).set("n", Value::numberText("2.50"));
  EXPECT_EQ(write(reply), R"({"id":{"b":1,"a":[2.50]},"n":2.50})");
  EXPECT_EQ(write(reply, {.escapeHtml = false}), R"({"id":{"b":1,"a":[2.50]},"n":2.50})");
  const Value& raw = reply.members()[0].value;
  EXPECT_TRUE(raw.isRaw());
  EXPECT_FALSE(raw.isNumber());
  EXPECT_EQ(raw, Value::raw(R"({"b":1,"a":[2.50]})"));
  // The same members in another order are not equal: raw values are compared as text.
  EXPECT_FALSE(raw == Value::raw(R"({"a":[2.50],"b":1})"));
  EXPECT_FALSE(Value::raw("1") == Value::numberText("1"));
  std::int64_t field = 0;
  // The raw text here would be a valid integer, yet a raw value is not read back, so binding fails
  // and names the kind. The map is a temporary that lasts until the call has returned.
  Result<void> bound = bindInt64(Value::map().set("n", Value::raw("1")), "n", field);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), R"(json: cannot read raw JSON into "n" of type integer)");
}

TEST(JsonBind, MatchesExactlyFirstThenIgnoringCaseLaterWins) {
  // Looking up "name" has three candidates, one of them exact; "id" has two and no exact one. Both
  // passes of find() are therefore used.
  Result<Value> v = parse(R"({"Name":"x","name":"y","NAME":"z","Id":1,"ID":2})");
  ASSERT_TRUE(v.ok());
  std::string name;
  ASSERT_TRUE(bindString(*v, "name", name).ok());
  EXPECT_EQ(name, "y");  // exact match beats a later case-insensitive one
  std::int64_t id = 0;
  ASSERT_TRUE(bindInt64(*v, "id", id).ok());
  EXPECT_EQ(id, 2);  // no exact match: the later of the case-insensitive ones
}

TEST(JsonBind, TypedGettersReportClearErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: succeeds
  };
  // The first three succeed and leave or set `n`. The next three fail on the type, since 1.0 and
  // 1e3 are not integer literals. The last is a proper literal one above the largest 64-bit
  // integer, and gets the range message instead.
  const Case ints[] = {
      {R"({"n":1})", ""},
      {R"({"n":null})", ""},
      {R"({})", ""},
      {R"({"n":"1"})", R"(json: cannot read string into "n" of type integer)"},
      {R"({"n":1.0})", R"(json: cannot read number 1.0 into "n" of type integer)"},
      {R"({"n":1e3})", R"(json: cannot read number 1e3 into "n" of type integer)"},
      {R"({"n":9223372036854775808})",
       R"(json: number 9223372036854775808 is out of range for "n" of type 64-bit integer)"},
  };
  for (const Case& c : ints) {
    std::int64_t n = 0;
    Result<void> r = bindInt64(*parse(c.text), "n", n);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.text;
  }
  // `ids` starts without a value, so that the null case can show that binding leaves it so.
  std::optional<std::vector<std::int64_t>> ids;
  EXPECT_TRUE(bindInt64List(*parse(R"({"ids":null})"), "ids", ids).ok());
  EXPECT_FALSE(ids.has_value());
  EXPECT_TRUE(bindInt64List(*parse(R"({"ids":[-9223372036854775808,3]})"), "ids", ids).ok());
  // The smallest 64-bit integer has no positive counterpart, so a reader that negates after
  // reading the digits could fail on it.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{INT64_MIN, 3}));
  // One unsuitable item fails the whole list, and null counts as unsuitable.
  EXPECT_FALSE(bindInt64List(*parse(R"({"ids":[1,1.5]})"), "ids", ids).ok());
  EXPECT_FALSE(bindInt64List(*parse(R"({"ids":[null]})"), "ids", ids).ok());
  std::vector<std::string> args;
  EXPECT_FALSE(bindStringList(*parse(R"({"args":[1]})"), "args", args).ok());
  EXPECT_TRUE(expectObject(*parse("null"), "x").ok());
  EXPECT_EQ(expectObject(*parse("[]"), "params").error().message(),
            R"(json: cannot read array into "params" of type object)");
}

TEST(JsonWrite, MapsSortedRecordsInOrderLaterDuplicateWins) {
  Value map = Value::map();
  // Both "b" members stay in the object until it is written, when the later one wins. "A" comes
  // before "a" because the order is by byte value, 0x41 before 0x61.
  map.set("b", 1).set("a", "x").set("b", 2).set("A", true);
  EXPECT_EQ(write(map), R"({"A":true,"a":"x","b":2})");
  Value rec = Value::record();
  rec.set("z", 1).set("a", nullptr);
  EXPECT_EQ(write(rec), R"({"z":1,"a":null})");
  // A parsed object is a map; its repeated names collapse to the last.
  EXPECT_EQ(write(*parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
}

TEST(JsonValue, MapsCompareAsWrittenRecordsInOrder) {
  Value built = Value::map();
  // The replaced b=1 must not take part in the comparison.
  built.set("b", 1).set("a", "x").set("b", 2);
  EXPECT_EQ(built, *parse(R"({"a":"x","b":2})"));
  EXPECT_EQ(built, *parse(R"({"b":2,"a":"x"})"));
  EXPECT_FALSE(built == *parse(R"({"a":"x","b":1})"));
  // A member that is null still counts as a member.
  EXPECT_FALSE(built == *parse(R"({"a":"x","b":2,"c":null})"));
  Value rec = Value::record();
  rec.set("a", 1).set("b", 2);
  Value swapped = Value::record();
  swapped.set("b", 2).set("a", 1);
  EXPECT_FALSE(rec == swapped);
  // A record and a map differ even with the same members in the same order.
  EXPECT_FALSE(rec == *parse(R"({"a":1,"b":2})"));
}

TEST(JsonWrite, EscapesAsConfigured) {
  struct Case {
    std::string in;
    std::string html;   // the launcher's setting
    std::string plain;  // the plugin's
  };
  // Each byte that is not part of valid UTF-8 gives its own U+FFFD: three for ff c0 80, and three
  // for ed a0 80, a surrogate encoded in UTF-8. The slash and the byte 7f are written as they are,
  // and the two settings differ just in the HTML characters and U+2028, U+2029.
  const Case cases[] = {
      {"<a & b>", R"("\u003ca \u0026 b\u003e")", R"("<a & b>")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)" "\x7f\"",
       R"("\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {"bad\xff\xc0\x80!", "\"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\"",
       "\"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"Сводка \xf0\x9f\x98\x80", "\"Сводка \xf0\x9f\x98\x80\"", "\"Сводка \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.html) << c.in;
    EXPECT_EQ(write(Value(c.in), WriteOptions{false}), c.plain) << c.in;
  }
}

TEST(JsonWrite, GenericNumbersTakeTheShortestForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 123456789012345678901 has the shortest digits 12345678901234568 as a double, and four zeros
  // fill it up to its 21 places. 1e21 and 1e-7 lie just outside the range of plain notation, and
  // 0.000001 is its lower end.
  const Case cases[] = {
      {"2.0", "2"},       {"1e3", "1000"},         {"1e21", "1e+21"},
      {"1e-7", "1e-07"},  {"0.000001", "0.000001"}, {"-1.50", "-1.5"},
      {"0.1", "0.1"},     {"123456789012345678901", "123456789012345680000"},
      {"-0", "-0"},       {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(write(generic(*v)), c.out) << c.in;
    EXPECT_EQ(write(*v), c.in) << "a plain copy keeps the text";
  }
  Result<Value> doc = parse(R"({"z":[1.0,{"b":2.50,"a":true}],"a":"s"})");
  // Numbers inside nested arrays and objects are converted as well, and the members come out
  // sorted at both levels.
  EXPECT_EQ(write(generic(*doc)), R"({"a":"s","z":[1,{"a":true,"b":2.5}]})");
}

// Reads `text` plainly and with its "ids" lists read into vectors, and
// expects what a reader can see to be the same: the parse error (message,
// place, reason) or the integers bound and the binding error. True when the
// list was read into a vector.
bool expectReadsLikeThePlainReader(const std::string& text) {
  ParseError plainDetail, listDetail;
  Result<Value> plain = parse(text, {}, &plainDetail);
  Int64Lists lists("ids");
  Result<Value> fast = parse(text, lists, {}, &listDetail);
  EXPECT_EQ(plain.ok(), fast.ok()) << text;
  // When both fail, the message, offset and reason have to agree. When just one fails, the check
  // above has already reported it, and there is nothing to bind.
  if (!plain.ok() || !fast.ok()) {
    if (!plain.ok() && !fast.ok()) {
      EXPECT_EQ(plain.error().message(), fast.error().message()) << text;
      EXPECT_EQ(plainDetail.offset, listDetail.offset) << text;
      EXPECT_EQ(plainDetail.reason, listDetail.reason) << text;
    }
    // After a failed parse no integers may be left behind, even if a list before the error had
    // been read.
    EXPECT_TRUE(lists.read.empty()) << text;
    return false;
  }
  const bool captured = !lists.read.empty();
  if (!plain->isObject()) {
    // Members of an object inside an array are not top-level members, so nothing may be captured
    // here.
    EXPECT_FALSE(captured) << text;
    return false;
  }
  // Optionals are compared, so an absent list and an empty one count as different results.
  std::optional<std::vector<std::int64_t>> want, got;
  Result<void> a = bindInt64List(*plain, "ids", want);
  Result<void> b = bindInt64List(*fast, lists, got);
  EXPECT_EQ(a.ok(), b.ok()) << text;
  if (!a.ok() && !b.ok()) {
    EXPECT_EQ(a.error().message(), b.error().message()) << text;
  }
  EXPECT_EQ(want, got) << text;
  return captured;
}

// Reading long integer lists into vectors changes nothing a reader can see:
// for each text the parse errors, the binding errors and the integers bound
// are those of the plain reader, whether the list was captured or not.
TEST(JsonInt64Lists, ReadLikeThePlainReaderOnEveryInput) {
  // Several items break the text around them on purpose, such as "1," and "]", so failures are
  // compared as well as successes. 12345678 and 1234567890123456 fill one and two blocks of eight
  // digits exactly, and 123456789 goes one beyond, the edges for a reader that takes eight digits
  // at a time.
  std::vector<std::string> items = {"1", "-0", "0", "9223372036854775807", "-9223372036854775808",
                                    "9223372036854775808", "1.0", "1e2", "\"7\"", "null", "true",
                                    "[1]", "{}", "{\"ids\":[1]}", "", "01", "1,", "]",
                                    // Where a bare literal ends, and the white space around it.
                                    "12345678", "123456789", "1234567890123456", "-1234567890123456789",
                                    "12345678901234567890", "-00", "-", "--1", "+1", "1-2", "1 ", " -7",
                                    "1 , 2", "1,\t2\n", "1,,2", "1 2", "00012345678", "1.", "1E2", "\"ids\":[1]"};
  fs::path dir = corpusDir();
  // The corpus files only add to the items. The 38 built in, in seven texts each, already make 266
  // texts, well over the 100 expected below.
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) items.push_back(readFile(entry.path()));
  }
  int captured = 0;
  int texts = 0;
  for (const std::string& item : items) {
    // The item stands last in a list, as the member's value itself, under a name in other letter
    // case, in one of two same-named lists with the exact name first or second, in an object
    // inside an array, and in a nested object ahead of a plain top-level list.
    for (const std::string& text :
         {"{\"ids\":[5," + item + "]}", "{\"ids\":" + item + "}", "{\"IDs\":[" + item + "],\"x\":[2]}",
          "{\"ids\":[3],\"Ids\":[4," + item + "]}", "{\"iDS\":[9],\"ids\":[" + item + ",6]}",
          "[{\"ids\":[" + item + "]}]", "{\"a\":{\"ids\":[" + item + "]},\"ids\":[8]}"}) {
      ++texts;
      captured += expectReadsLikeThePlainReader(text) ? 1 : 0;
    }
  }
  EXPECT_GT(texts, 100);
  // The lists of plain integers went straight into vectors.
  EXPECT_GT(captured, 20);
}

// Long lists, as the editor page sends them and with one flaw each at some
// place: the same outcome, error and integers as the plain reader.
TEST(JsonInt64Lists, LongListsReadLikeThePlainReader) {
  // The fixed seed gives the same lists in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  auto item = [&] {
    switch (rng() % 6) {
      case 0: return std::string("9223372036854775807");
      case 1: return std::string("-9223372036854775808");
      case 2: return std::string("0");
      // The shift spreads the lengths: by 0 the number keeps up to 19 digits, by 60 it falls
      // between -8 and 7. Unshifted random numbers would nearly all be long.
      default: return std::to_string(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    }
  };
  // Not all of these spoil the list: " 3", "4 " and the 5 between white space are valid and have
  // to be read as numbers. The empty one makes the list [] when it is the only item.
  const std::vector<std::string> flaws = {
      "", "01", "-0", "1.5", "2e3", "9223372036854775808", "-9223372036854775809", "123456789012345678901",
      " 3", "4 ", "\t5\r\n", "", "\"6\"", "[7]", "-", "8,", "x"};
  for (std::size_t flaw = 0; flaw < flaws.size(); ++flaw) {
    // With length 1 the flaw is the whole list; with 200 there are usually many good integers
    // before it, which must not show in the result when the list is declined.
    for (int length : {1, 2, 9, 200}) {
      std::vector<std::string> items;
      for (int i = 0; i < length; ++i) items.push_back(item());
      items[rng() % items.size()] = flaws[flaw];
      std::string list;
      for (const std::string& i : items) list += (list.empty() ? "" : ",") + i;
      // The second text stops right after the list, so the object is never closed and parsing must
      // fail although the list may be sound. The third has a nested "ids" after it, which must not
      // be taken for the member.
      for (const std::string& text : {R"({"page":"tab","ids":[)" + list + "]}", R"({"ids":[)" + list + "]",
                                      R"({"ids":[)" + list + R"(],"summary":{"ids":[1]}})"}) {
        // Whether the list was captured depends on the flaw, so the returned value is not checked.
        expectReadsLikeThePlainReader(text);
      }
    }
  }
}

// Errors before, inside and after a list, including those the tokenizer
// would report at another place if its input were cut (an escape cut short).
TEST(JsonInt64Lists, ErrorsAreThePlainReadersWhereverTheyLie) {
  // In the first three texts the name and bracket of a list follow an unfinished escape or
  // literal. The error belongs to that earlier place, and a reader that jumps ahead to the list
  // must not move it. The fourth has a sound list before trailing text, and the sixth ends inside
  // its list.
  for (const std::string text : {R"(["\ud"ids":[1,2]])", R"({"a":"\u12"ids":[12345678,1]})",
                                 R"({"a":tru"ids":[1]})", R"({"ids":[1]} x"ids":[2])", R"({"ids":[1,2],"b":"\x"})",
                                 R"({"ids":[12345678,123456789,)", R"({"ids":[1,2]] )"}) {
    ParseError plainDetail, listDetail;
    Result<Value> plain = parse(text, {}, &plainDetail);
    Int64Lists lists("ids");
    Result<Value> fast = parse(text, lists, {}, &listDetail);
    ASSERT_FALSE(plain.ok()) << text;
    ASSERT_FALSE(fast.ok()) << text;
    EXPECT_EQ(plain.error().message(), fast.error().message()) << text;
    EXPECT_EQ(plainDetail.offset, listDetail.offset) << text;
    // This holds also for {"ids":[1,2],"b":"\x"}, where the list itself is sound and the error
    // comes after it.
    EXPECT_TRUE(lists.read.empty()) << text;
  }
}

TEST(JsonInt64Lists, CapturesOnlyTopLevelMembersOfPlainIntegers) {
  struct Case {
    std::string text;
    std::vector<std::size_t> positions;  // members whose items went into vectors
  };
  // Positions count members from 0. Both "IDS" and "ids" are captured, the empty list included;
  // choosing between them is left to binding. A single 2.5, -0 or nested array declines the whole
  // list, even after good items. A name inside a string, in a nested object, or with a space at
  // its end does not match.
  for (const Case& c : std::vector<Case>{
           {R"({"ids":[1,-2,9223372036854775807]})", {0}},
           {R"({"x":1,"IDS":[],"ids":[3]})", {1, 2}},
           {R"({"ids":[1,2.5]})", {}},
           {R"({"ids":[1,-0]})", {}},
           {R"({"ids":[12345678,-0,12345678,12345678]})", {}},
           {R"({"ids":[1,[2]]})", {}},
           {R"({"idss":[1]})", {}},
           {R"({"a":{"ids":[1]}})", {}},
           {R"([["ids"],[1]])", {}},
           {R"({"a":"\"ids\":[1]","ids":[2]})", {1}},
           {R"({"ids ":[1],"ids":[ 3 , 4 ]})", {1}},
       }) {
    Int64Lists lists("ids");
    Result<Value> v = parse(c.text, lists);
    ASSERT_TRUE(v.ok()) << c.text;
    std::vector<std::size_t> positions;
    for (const auto& [position, ints] : lists.read) positions.push_back(position);
    // The order is compared too: captured members are listed as they stand in the text.
    EXPECT_EQ(positions, c.positions) << c.text;
  }
}

}  // namespace
}  // namespace tolmar::json
