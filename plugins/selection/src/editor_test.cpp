/*
 * Tests how the environment is read and the text helpers that this and the status line depend on,
 * without opening a connection. One parameterised test sets both variables from a table row,
 * builds an Editor and compares either its fields or the exact error text. Two tables feed it: the
 * first varies the URL, the second varies the instance behind a good URL. The remaining tests call
 * the UTF-8 and white space helpers directly.
 */
#include "editor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "env_test_util.h"
#include "utf8.h"

namespace tolmar::selection {
namespace {

using testkit::ScopedEnvironment;

// The messages are repeated here as literals, so a changed wording in the code fails the tests.
// They also show which check refused a row.
constexpr const char* kEndpoint = "Expected the TOLMAR editor's HTTP /mcp endpoint";
constexpr const char* kSyntax = "invalid socket address syntax";
constexpr const char* kLoopback = "Expected a loopback address for the running TOLMAR window";
constexpr const char* kInstance = "Invalid TOLMAR window instance";
constexpr const char* kNotFound = "environment variable not found";

struct EnvCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only
  // characters GoogleTest allows there.
  const char* label;
  // nullopt stands for a variable that is not set, which gives another error than one set to an
  // empty string.
  std::optional<std::string> url;
  std::optional<std::string> instance;
  std::string error;      // empty: success expected
  std::string hostValue;  // on success: the address as the Host header shows it
};

// Holds no state of its own; it exists so that both tables can run the same test body.
class FromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(FromEnvironment, ChecksInOrder) {
  const EnvCase& c = GetParam();
  ScopedEnvironment env;
  ScopedEnvironment::set("TOLMAR_MCP_URL", c.url);
  ScopedEnvironment::set("TOLMAR_MCP_INSTANCE", c.instance);

  auto editor = Editor::from_environment();
  if (c.error.empty()) {
    // ASSERT stops the test here, since the lines below read the editor and a failed result has
    // none.
    ASSERT_TRUE(editor.ok()) << editor.error().message();
    EXPECT_EQ(editor->address.text(), c.hostValue);
    // A row that expects success must therefore supply an instance.
    EXPECT_EQ(editor->instance, *c.instance);
  } else {
    ASSERT_FALSE(editor.ok()) << "accepted as " << editor->address.text();
    EXPECT_EQ(editor.error().message(), c.error);
  }
}

// A well-formed instance, so that rows using it can fail only because of their URL.
const std::string kToken = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Url, FromEnvironment,
    ::testing::Values(
        EnvCase{"usual", "http://127.0.0.1:49261/mcp", kToken, "", "127.0.0.1:49261"},
        EnvCase{"whole127block", "http://127.4.5.6:8080/mcp", kToken, "", "127.4.5.6:8080"},
        EnvCase{"ipv6", "http://[::1]:49261/mcp", kToken, "", "[::1]:49261"},
        EnvCase{"ipv6long", "http://[0:0:0:0:0:0:0:1]:80/mcp", kToken, "", "[::1]:80"},
        EnvCase{"highestPort", "http://127.0.0.1:65535/mcp", kToken, "", "127.0.0.1:65535"},
        EnvCase{"missing", std::nullopt, kToken, kNotFound, ""},
        EnvCase{"notUtf8", std::string("http://127.0.0.1:1/mcp\xff"), kToken,
                "environment variable was not valid unicode: \"http://127.0.0.1:1/mcp\\xFF\"", ""},
        EnvCase{"hostName", "http://localhost:49261/mcp", kToken, kSyntax, ""},
        EnvCase{"noPort", "http://127.0.0.1/mcp", kToken, kSyntax, ""},
        EnvCase{"emptyPort", "http://127.0.0.1:/mcp", kToken, kSyntax, ""},
        EnvCase{"nothingBetween", "http:///mcp", kToken, kSyntax, ""},
        EnvCase{"portTooLarge", "http://127.0.0.1:65536/mcp", kToken, kSyntax, ""},
        EnvCase{"portSigned", "http://127.0.0.1:+80/mcp", kToken, kSyntax, ""},
        EnvCase{"octetLeadingZero", "http://127.0.0.01:80/mcp", kToken, kSyntax, ""},
        EnvCase{"octetTooLarge", "http://127.0.0.256:80/mcp", kToken, kSyntax, ""},
        EnvCase{"threeOctets", "http://127.0.1:80/mcp", kToken, kSyntax, ""},
        EnvCase{"ipv6NoBrackets", "http://::1:80/mcp", kToken, kSyntax, ""},
        EnvCase{"ipv6NoPort", "http://[::1]/mcp", kToken, kSyntax, ""},
        EnvCase{"blankInside", "http://127.0.0.1 :80/mcp", kToken, kSyntax, ""},
        EnvCase{"userInfo", "http://me@127.0.0.1:80/mcp", kToken, kSyntax, ""},
        EnvCase{"schemeAndMcpOnly", "http://mcp", kToken, kEndpoint, ""},
        EnvCase{"trailingSlash", "http://127.0.0.1:80/mcp/", kToken, kEndpoint, ""},
        EnvCase{"upperPath", "http://127.0.0.1:80/MCP", kToken, kEndpoint, ""},
        EnvCase{"https", "https://127.0.0.1:80/mcp", kToken, kEndpoint, ""},
        EnvCase{"upperScheme", "HTTP://127.0.0.1:80/mcp", kToken, kEndpoint, ""},
        EnvCase{"leadingBlank", " http://127.0.0.1:80/mcp", kToken, kEndpoint, ""},
        EnvCase{"query", "http://127.0.0.1:80/mcp?x=1", kToken, kEndpoint, ""},
        EnvCase{"empty", "", kToken, kEndpoint, ""},
        EnvCase{"portZero", "http://127.0.0.1:0/mcp", kToken, kLoopback, ""},
        EnvCase{"anyAddress", "http://0.0.0.0:80/mcp", kToken, kLoopback, ""},
        EnvCase{"privateNetwork", "http://192.168.1.10:80/mcp", kToken, kLoopback, ""},
        EnvCase{"mappedLoopback", "http://[::ffff:127.0.0.1]:80/mcp", kToken, kLoopback, ""},
        EnvCase{"ipv6Any", "http://[::]:80/mcp", kToken, kLoopback, ""},
        // A bad URL is reported even when the instance is bad or missing.
        EnvCase{"badUrlBeforeInstance", "http://localhost:80/mcp", std::nullopt, kSyntax, ""},
        EnvCase{"badUrlBeforeBadInstance", "https://x/mcp", "a b", kEndpoint, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The two non-ASCII rows fail at different steps: a lone 0xC3 is broken UTF-8 and is refused while
// reading the variable, whereas "é" is valid UTF-8 and is refused by the character check. The line
// break row would otherwise add a header to the request. The row of 8192 letters shows that such a
// length is accepted.
INSTANTIATE_TEST_SUITE_P(
    Instance, FromEnvironment,
    ::testing::Values(
        EnvCase{"hexWithHyphenAndCapitals", "http://127.0.0.1:1/mcp", "0a1B-ff-XYZ", "", "127.0.0.1:1"},
        EnvCase{"severalKilobytes", "http://127.0.0.1:1/mcp", std::string(8192, 'q'), "", "127.0.0.1:1"},
        EnvCase{"missing", "http://127.0.0.1:1/mcp", std::nullopt, kNotFound, ""},
        EnvCase{"notUtf8", "http://127.0.0.1:1/mcp", std::string("ab\xc3"),
                "environment variable was not valid unicode: \"ab\\xC3\"", ""},
        EnvCase{"empty", "http://127.0.0.1:1/mcp", "", kInstance, ""},
        EnvCase{"underscore", "http://127.0.0.1:1/mcp", "ab_cd", kInstance, ""},
        EnvCase{"blank", "http://127.0.0.1:1/mcp", "ab cd", kInstance, ""},
        EnvCase{"fullStop", "http://127.0.0.1:1/mcp", "ab.cd", kInstance, ""},
        EnvCase{"lineBreak", "http://127.0.0.1:1/mcp", "abcd\r\nX-Other: 1", kInstance, ""},
        EnvCase{"nonAsciiLetter", "http://127.0.0.1:1/mcp", "abcé", kInstance, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(QuoteEscaped, EscapesOnlyWhatCannotStandInOneLine) {
  EXPECT_EQ(quoteEscaped("plain"), "\"plain\"");
  EXPECT_EQ(quoteEscaped("q\"b\\n\nt\tr\r\x01z\x7f"),
            "\"q\\\"b\\\\n\\nt\\tr\\r\\u{1}z\\u{7f}\"");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(quoteEscaped(std::string("a\0b", 3)), "\"a\\0b\"");
  // Valid non-ASCII stays; each byte of a broken sequence is shown on its own.
  EXPECT_EQ(quoteEscaped("Выбор \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80"),
            "\"Выбор \\xE2\\x82 \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80\"");
}

TEST(ValidUtf8, RefusesOverlongSurrogatesAndCutSequences) {
  EXPECT_TRUE(validUtf8(""));
  // Covers sequences of two, three and four bytes: Cyrillic letters, the ellipsis and an emoji.
  EXPECT_TRUE(validUtf8("Сводка … \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));          // overlong "/"
  // The same 0x2F as above, this time stretched over three bytes.
  EXPECT_FALSE(validUtf8("\xe0\x80\xaf"));      // overlong "/"
  // These bytes would decode to U+D800, the first surrogate.
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));      // surrogate
  // Decodes to U+110000, one past the last code point.
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // 0xE2 announces three bytes but only two are there.
  EXPECT_FALSE(validUtf8("ab\xe2\x82"));        // cut short
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(validUtf8("\x80"));
}

TEST(SplitWhiteSpace, UsesUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  // A run of blanks separates once and the ends yield no empty fields, so the status code stays at
  // index 1, where call_tool looks for it.
  EXPECT_EQ(splitWhiteSpace("  HTTP/1.1 \t 200  OK\r\n"), (V{"HTTP/1.1", "200", "OK"}));
  // The separators are U+00A0 and U+3000. The literal is broken before "200" because a hex escape
  // takes in every hex digit that follows.
  EXPECT_EQ(splitWhiteSpace("HTTP/1.1\xc2\xa0" "200\xe3\x80\x80OK"), (V{"HTTP/1.1", "200", "OK"}));
  // No fields at all, the case for which call_tool checks the count before indexing.
  EXPECT_EQ(splitWhiteSpace(" \r\n"), V{});
  // U+0085 takes two bytes and is removed whole, while blanks inside the text stay.
  EXPECT_EQ(trimEndWhiteSpace("HTTP/1.1 202 Accepted \xc2\x85\r\n"), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(trimEndWhiteSpace(" \r\n"), "");
}

}  // namespace
}  // namespace tolmar::selection
