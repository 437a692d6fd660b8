// The pure pieces of the web server: targets, paths, content types, dates,
// byte ranges and the APIs' JSON answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/content_type.h"
#include "server/file_server.h"
#include "server/http.h"
#include "server/http_date.h"
#include "server/url_path.h"

namespace tolmar::server {
namespace {

// Decoding is all that happens to the path: dot segments are not resolved, an encoded slash
// becomes a plain one and "+" stays "+". Whoever maps the path to a file has to deal with the ".."
// elements that come out of "%2e%2e".
TEST(Target, DecodesThePathAndKeepsTheQueryRaw) {
  struct row {
    std::string target, path, query;
    std::optional<std::string> authority;
  };
  const row rows[] = {
      {"/", "/", "", std::nullopt},
      {"/a%20b/c.js?x=%41&y", "/a b/c.js", "x=%41&y", std::nullopt},
      {"/%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd", "", std::nullopt},
      {"/a%2Fb", "/a/b", "", std::nullopt},
      {"/nul%00.txt", std::string("/nul\0.txt", 9), "", std::nullopt},
      {"/back%5Cslash", "/back\\slash", "", std::nullopt},
      {"/plus+sign", "/plus+sign", "", std::nullopt},
      {"*", "*", "", std::nullopt},
      {"http://127.0.0.1:49261/x?q", "/x", "q", "127.0.0.1:49261"},
      {"http://127.0.0.1:49261", "/", "", "127.0.0.1:49261"},
  };
  for (const auto& r : rows) {
    auto t = parseTarget(r.target);
    // Stops the test here on failure, since the next lines dereference the result.
    ASSERT_TRUE(t) << r.target;
    EXPECT_EQ(t->path, r.path) << r.target;
    EXPECT_EQ(t->rawQuery, r.query) << r.target;
    EXPECT_EQ(t->authority, r.authority) << r.target;
  }
  // "%2F" is refused although it decodes to "/", because the leading slash is looked for before
  // decoding. The last three have a bad digit, one digit and no digit after the "%".
  for (std::string bad : {"", "x", "%2F", "/bad%zz", "/cut%4", "/cut%"}) {
    EXPECT_FALSE(parseTarget(bad)) << bad;
  }
}

// A dot in a directory name does not count, only the last of several dots does, and the case of
// the letters is kept.
TEST(Target, ExtensionOfTheLastElement) {
  EXPECT_EQ(extensionOf("/a/b.js"), ".js");
  EXPECT_EQ(extensionOf("/a.b/c"), "");
  EXPECT_EQ(extensionOf("/x.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf("/A.JS"), ".JS");
  EXPECT_EQ(extensionOf("/"), "");
}

// The lookup has to ignore case itself, as extensionOf() hands over ".JS" unchanged. An unknown or
// empty extension gives no type rather than a default one.
TEST(ContentType, ByExtensionIgnoringCase) {
  EXPECT_EQ(typeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(typeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(typeByExtension(".unknownext"), std::nullopt);
  EXPECT_EQ(typeByExtension(""), std::nullopt);
}

// Unlike the lookup by extension, sniffing gives a type for each of these inputs, the empty one
// included. The rows with NUL bytes carry explicit lengths, without which the strings would end at
// the first NUL.
TEST(ContentType, SniffsHTMLTextAndBinary) {
  const std::pair<std::string, std::string> rows[] = {
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},  // needs a space or ">" after the name
      {"plain words, Привет\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
  };
  for (const auto& [data, want] : rows) EXPECT_EQ(sniffContentType(data), want) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

// One instant, 1136214245, goes through every form, so the readers are checked against each other
// as well as against the writer.
TEST(HTTPDate, WritesAndReadsTheThreeForms) {
  EXPECT_EQ(formatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(parseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(parseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(parseHTTPDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  // Each of these must fail in all three forms. The last one starts with a complete valid date and
  // fails only because text is left over.
  for (std::string bad : {"", "yesterday", "Mon, 02 Jan 2006 15:04:05", "Mon, 32 Jan 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 15:04:05 GMT trailing"}) {
    EXPECT_EQ(parseHTTPDate(bad), std::nullopt) << bad;
  }
}

// The resource is 10 bytes long throughout the table. Ends in the header are inclusive while the
// result holds lengths, so "0-4" becomes start 0, length 5.
TEST(Ranges, ParsesTheForms) {
  struct row {
    std::string header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
    std::string error;
  };
  // A suffix counts from the end: "-3" starts at 10 - 3 = 7, and "-30" is cut down to the whole
  // resource. A range beyond the end is dropped as long as another one overlaps; if none does, the
  // error says so. Malformed headers get the shorter error, and an empty header is no error at
  // all.
  const row rows[] = {
      {"", {}, ""},
      {"bytes=0-4", {{0, 5}}, ""},
      {"bytes=5-", {{5, 5}}, ""},
      {"bytes=-3", {{7, 3}}, ""},
      {"bytes=-30", {{0, 10}}, ""},
      {"bytes=8-100", {{8, 2}}, ""},
      {"bytes= 0-1 , 3-4", {{0, 2}, {3, 2}}, ""},
      {"bytes=0-0,20-30", {{0, 1}}, ""},
      {"bytes=10-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=4-2", {}, "invalid range"},
      {"bytes=x-2", {}, "invalid range"},
      {"bytes=1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=-", {}, "invalid range"},
  };
  for (const auto& r : rows) {
    auto got = parseRanges(r.header, 10);
    SCOPED_TRACE(r.header);
    EXPECT_EQ(got.error, r.error);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto& g : got.ranges) ranges.emplace_back(g.start, g.length);
    EXPECT_EQ(ranges, r.ranges);
  }
  // An empty resource has no byte 0, so even the range that asks for everything fails to overlap.
  EXPECT_EQ(parseRanges("bytes=0-", 0).error, "invalid range: failed to overlap");
}

// The two headers set beforehand stand for what an earlier step may have left; writeJSON() must
// replace them, not add a second field of the same name.
TEST(JsonAnswer, WriteJsonSetsItsHeadersAndEscapesHtml) {
  server::Response res;
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::cache_control, "max-age=60");
  writeJSON(res, http::status::ok,
            json::Value::map().set("z", "<b>&\xE2\x80\xA8").set("a", json::Value::array()));
  EXPECT_EQ(res.result_int(), 200u);
  // Keys come out sorted although "z" was set first. "<", ">", "&" and U+2028 (the bytes E2 80 A8)
  // are escaped, and a newline ends the body.
  EXPECT_EQ(res.body(), "{\"a\":[],\"z\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
  EXPECT_EQ(std::distance(res.find(http::field::content_type), res.end()) > 0, true);
  EXPECT_EQ(res.count(http::field::content_type), 1u);
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res.count(http::field::cache_control), 1u);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  // The fields that frame the body are left unset here; the connection's write() sets the length
  // when it sends an answer.
  EXPECT_EQ(res.count(http::field::content_length), 0u);
  EXPECT_EQ(res.count(http::field::transfer_encoding), 0u);
}

}  // namespace
}  // namespace tolmar::server
