// editorHandler and the file server on real files, without sockets.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/editor_handler.h"
#include "server/http_date.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* address = "127.0.0.1:49261";
// Modification time given to files written by put, in Unix seconds, so that tests can compute the
// exact Last-Modified date and the seconds next to it.
constexpr std::int64_t fileTime = 1700000000;

// Fixture with a real editor folder in a scratch folder, a fake API that records the paths it is
// given, and a clock the tests move by hand. Requests go straight into handle on the test's
// thread.
class EditorHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_ = root_ / "Editor";
    put("index.html", "<!doctype html><title>t</title>");
    put("app.js", "console.log(1)");
    // The explicit length keeps the zero bytes; without it the string would end before its first
    // character. The "blob" file needs it for its last byte.
    put("mod.wasm", std::string("\0asm\1\0\0\0", 8));
    put("UPPER.JS", "upper");
    put("style.css", "body{}");
    put("notes", "just words\n");
    put("blob", std::string("\x01\x02\x03\0", 4));
    put("page", "<html><body>x</body></html>");
    put("digits.txt", "0123456789");
    put("sub/index.html", "<p>sub</p>");
    put("sub/file.txt", "in sub");
    fs::create_directories(editor_ / "empty");
    // Lies beside the editor folder, not in it: the file that the path tests try to reach.
    testkit::writeFile(root_ / "secret.txt", "outside");
    activity_ = std::make_shared<std::atomic<std::int64_t>>(0);
    // The clock lambda reads now_ at each request, so a test that changes now_ sets the stamp the
    // next counted request leaves in activity_.
    handler_ = std::make_unique<editorHandler>(address, hooks(), activity_, editor_.string(), [this] { return now_; });
  }

  void put(const std::string& name, const std::string& data) {
    testkit::writeFile(editor_ / name, data);
    // Sets access and modification time alike, after the write, which would otherwise leave the
    // current time on the file.
    utimbuf t{fileTime, fileTime};
    ::utime((editor_ / name).c_str(), &t);
  }

  // Claims "/mcp" exactly and whatever starts with "/__tolmar_plugins/" (rfind from position 0 is
  // a prefix test). The third hook stays null; handle never asks it.
  editorHandler::apiHooks hooks() {
    return {[](std::string_view path) { return path == "/mcp" || path.rfind("/__tolmar_plugins/", 0) == 0; },
            [this](const ApiRequest& req, Response& res) {
              apiPaths_.push_back(req.path);
              apiTooLarge_ = req.bodyTooLarge;
              res.result(http::status::ok);
              res.body() = "{\"api\":true}\n";
              return true;
            }};
  }

  // Builds an HTTP/1.1 request and runs it through handle. Without other instructions it carries
  // the one correct Host; nullopt leaves the header out.
  Response request(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string> host = std::string(address)) {
    Request req{method, target, 11};
    if (host) req.set(http::field::host, *host);
    // insert adds a field where set would replace one, so passing a further "Host" here gives a
    // request with two.
    for (auto& [k, v] : headers) req.insert(k, v);
    Response res;
    handler_->handle(req, false, res);
    return res;
  }
  Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(http::verb::get, std::move(target), std::move(headers));
  }

  // Tells a missing header from an empty one; indexing the response gives an empty string for
  // both.
  static std::string header(const Response& res, std::string_view name) {
    auto it = res.find(name);
    return it == res.end() ? std::string("<none>") : std::string(it->value());
  }

  testkit::scratchFolder folder_{"tolmar-editor"};
  // Members are initialized in the order of declaration, so folder_ has to stay above root_, which
  // takes its path.
  fs::path root_ = folder_.path(), editor_;
  std::shared_ptr<std::atomic<std::int64_t>> activity_;
  std::int64_t now_ = 5000;
  std::unique_ptr<editorHandler> handler_;
  std::vector<std::string> apiPaths_;
  bool apiTooLarge_ = false;
};

// Checks an error made by plainText, which ends the message with a newline. It sets nosniff
// itself: the header is expected even on a wrong Host, which is refused before route adds its own.
void expectPlain(const Response& res, unsigned status, const std::string& message) {
  EXPECT_EQ(res.result_int(), status);
  EXPECT_EQ(res.body(), message + "\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST_F(EditorHandler, WrongHostIsRefusedBeforeAnythingElseWithoutSecurityHeaders) {
  // A wrong name, a missing port, a wrong port and no Host at all; the match with the address is
  // exact.
  for (auto host : std::vector<std::optional<std::string>>{std::string("localhost:49261"), std::string("127.0.0.1"),
                                                           std::string("127.0.0.1:49262"), std::nullopt}) {
    // POST to these targets would otherwise give a 405 or reach the API, so a 400 shows that the
    // Host check comes first.
    for (std::string target : {"/", "/mcp", "/__tolmar_plugins/run", "/__tolmar_active"}) {
      auto res = request(http::verb::post, target, {}, host);
      expectPlain(res, 400, "Invalid host");
      EXPECT_EQ(header(res, "Referrer-Policy"), "<none>");
      EXPECT_EQ(header(res, "X-Frame-Options"), "<none>");
    }
  }
  // Two Host headers are no exact match either.
  auto res = request(http::verb::get, "/", {{"Host", address}});
  // Both values are the right address, yet requestHost names no host when there is more than one
  // header.
  expectPlain(res, 400, "Invalid host");
  EXPECT_TRUE(apiPaths_.empty());
  EXPECT_EQ(activity_->load(), 0);
}

// Only serveEditorFiles checks the method and writes the activity stamp. Claimed paths do not get
// there while the API answers, so even DELETE arrives at the fake and the stamp stays 0.
TEST_F(EditorHandler, APIPathsGoToTheAPIWithSecurityHeadersAndDoNotCountAsActivity) {
  for (auto method : {http::verb::post, http::verb::get, http::verb::delete_}) {
    auto res = request(method, "/mcp");
    EXPECT_EQ(res.body(), "{\"api\":true}\n");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
  }
  // The path is decoded and its query cut off before claims sees it: "%72" is "r", so the API
  // records "/__tolmar_plugins/run".
  request(http::verb::post, "/__tolmar_plugins/%72un?x=1");
  EXPECT_THAT(apiPaths_, ::testing::ElementsAre("/mcp", "/mcp", "/mcp", "/__tolmar_plugins/run"));
  EXPECT_EQ(activity_->load(), 0);
}

// The method check stands before the stamp is written, while the frame header was already set by
// route.
TEST_F(EditorHandler, OtherMethodsAre405AndDoNotCount) {
  for (auto method : {http::verb::post, http::verb::put, http::verb::options}) {
    for (std::string target : {"/", "/__tolmar_active", "/app.js"}) {
      auto res = request(method, target);
      expectPlain(res, 405, "Method not allowed");
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
      EXPECT_EQ(res["X-Frame-Options"], "DENY");
    }
  }
  EXPECT_EQ(activity_->load(), 0);
}

TEST_F(EditorHandler, CrossSiteGetsAre403AndDoNotCountOtherSitesPass) {
  auto res = get("/__tolmar_active", {{"Sec-Fetch-Site", "cross-site"}});
  expectPlain(res, 403, "Cross-site request");
  EXPECT_EQ(activity_->load(), 0);
  // The comparison minds letter case, so "Cross-Site" is not taken for "cross-site" and passes.
  for (std::string site : {"same-origin", "same-site", "none", "Cross-Site"}) {
    // Moving the clock each time gives every pass a stamp of its own; one left by the pass before
    // would not satisfy the check.
    now_ += 1;
    EXPECT_EQ(get("/__tolmar_active", {{"Sec-Fetch-Site", site}}).result_int(), 204) << site;
    EXPECT_EQ(activity_->load(), now_);
  }
}

// Each refused row departs from the accepted form in method, path, mode or destination, as
// entryNavigation needs all four to match exactly.
TEST_F(EditorHandler, OnlyTheTopLevelNavigationToTheEntryDocumentPassesFromAnotherSite) {
  // What a navigation from the window's private file:// page sends.
  struct row {
    http::verb method;
    std::string target;
    std::string mode, dest;
    unsigned status;
  };
  // The query is not part of the path, so "/?desktop=1" counts as "/", but "//" and "/index.html"
  // do not. An empty mode or dest means that the header is not sent.
  const row rows[] = {
      {http::verb::get, "/?desktop=1", "navigate", "document", 200},
      {http::verb::get, "/", "navigate", "document", 200},
      {http::verb::get, "/?desktop=1&x=2", "navigate", "document", 200},
      {http::verb::head, "/?desktop=1", "navigate", "document", 403},
      {http::verb::get, "/?desktop=1", "navigate", "iframe", 403},
      {http::verb::get, "/?desktop=1", "navigate", "frame", 403},
      {http::verb::get, "/?desktop=1", "no-cors", "document", 403},
      {http::verb::get, "/?desktop=1", "cors", "empty", 403},
      {http::verb::get, "/?desktop=1", "", "document", 403},
      {http::verb::get, "/?desktop=1", "navigate", "", 403},
      {http::verb::get, "/?desktop=1", "Navigate", "document", 403},
      {http::verb::get, "/index.html", "navigate", "document", 403},
      {http::verb::get, "//", "navigate", "document", 403},
      {http::verb::get, "/app.js", "navigate", "document", 403},
      {http::verb::get, "/app.js", "no-cors", "script", 403},
      {http::verb::get, "/__tolmar_active", "navigate", "document", 403},
      {http::verb::get, "/__tolmar_active", "cors", "empty", 403},
      {http::verb::get, "/sub/", "navigate", "document", 403},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(http::to_string(r.method)) + " " + r.target + " " + r.mode + "/" + r.dest);
    std::vector<std::pair<std::string, std::string>> headers{{"Sec-Fetch-Site", "cross-site"}};
    if (!r.mode.empty()) headers.emplace_back("Sec-Fetch-Mode", r.mode);
    if (!r.dest.empty()) headers.emplace_back("Sec-Fetch-Dest", r.dest);
    now_ += 1;
    auto res = request(r.method, r.target, headers);
    if (r.status == 403) {
      expectPlain(res, 403, "Cross-site request");
      // Accepted rows have left earlier stamps, so the test is not for 0 but for the current time,
      // which a counted request would have stored.
      EXPECT_NE(activity_->load(), now_);
    } else {
      EXPECT_EQ(res.result_int(), r.status);
      EXPECT_EQ(res.body(), "<!doctype html><title>t</title>");
      // Still never in a frame, and counted like any page load.
      EXPECT_EQ(header(res, "X-Frame-Options"), "DENY");
      EXPECT_EQ(activity_->load(), now_);
    }
  }
  // The API keeps its own gates whatever the fetch metadata says.
  auto api = request(http::verb::get, "/__tolmar_plugins/list",
                     {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}});
  // route offers the path to the API before the cross-site check, which belongs to the file rules
  // alone.
  EXPECT_EQ(api.body(), "{\"api\":true}\n");
}

// The ping is answered from its path alone, without a file. It passes the same method and
// cross-site checks as files do, and the stamp is written before the answer is chosen.
TEST_F(EditorHandler, ActivityPingIs204NoStoreAndCounts) {
  for (auto method : {http::verb::get, http::verb::head}) {
    now_ += 10;
    auto res = request(method, "/__tolmar_active");
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res["Cross-Origin-Resource-Policy"], "same-origin");
    EXPECT_EQ(activity_->load(), now_);
  }
}

// The stamp is written before the file is looked up, so the result of the lookup cannot change it.
TEST_F(EditorHandler, MissingFilesAre404ButStillCount) {
  now_ = 7777;
  expectPlain(get("/missing.png"), 404, "404 page not found");
  EXPECT_EQ(activity_->load(), 7777);
  // The .js override does not survive a missing file.
  expectPlain(get("/missing.js"), 404, "404 page not found");
}

// "/sub/" has an index.html and is still a 404, because the handler makes its file server with
// onlyRootIndex; "/" alone gets its index. Empty folders and other spellings of the path end the
// same way.
TEST_F(EditorHandler, FoldersAreNeverListed) {
  for (std::string target : {"/sub", "/sub/", "/empty", "/empty/", "/sub/.", "//sub"}) {
    expectPlain(get(target), 404, "404 page not found");
  }
  auto root = get("/");
  EXPECT_EQ(root.result_int(), 200);
  EXPECT_EQ(root.body(), "<!doctype html><title>t</title>");
  EXPECT_EQ(root[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get("/sub/file.txt").body(), "in sub");
}

// serveEditorFiles presets the type for exactly ".js" and ".wasm". For ".JS" it sets nothing and
// leaves the choice to the file server.
TEST_F(EditorHandler, ScriptAndWasmOverridesAreCaseSensitive) {
  EXPECT_EQ(get("/app.js")[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/mod.wasm")[http::field::content_type], "application/wasm");
  auto upper = get("/UPPER.JS");
  EXPECT_EQ(upper.result_int(), 200);
  // The file server's own table (which ignores case) chooses here.
  EXPECT_EQ(upper[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/style.css")[http::field::content_type], "text/css; charset=utf-8");
}

// These names have no extension, so the bytes decide: "notes" holds only text, "blob" starts with
// 0x01, which is binary, and "page" starts with "<html>".
TEST_F(EditorHandler, ContentTypeFromTheFirstBytesWithoutAKnownExtension) {
  EXPECT_EQ(get("/notes")[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(get("/blob")[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(get("/page")[http::field::content_type], "text/html; charset=utf-8");
}

// Tries to climb out with plain dots and with escapes: %2e is a dot, %2f a slash, %5c a backslash
// and %00 a zero byte. The answer must be a 404 that does not show the outside file's text.
TEST_F(EditorHandler, PathsNeverLeaveTheEditorFolder) {
  for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/sub/../../secret.txt",
                             "/..%5csecret.txt", "/%2e%2e%5csecret.txt", "/secret.txt%00", "/%00/../secret.txt",
                             "/./../../../../../../../../etc/passwd"}) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_THAT(res.body(), ::testing::Not(HasSubstr("outside"))) << target;
  }
  // Dots that stay inside are fine.
  EXPECT_EQ(get("/sub/../digits.txt").body(), "0123456789");
  // "%zz" is no valid escape, so the target fails to parse and route answers before it looks at
  // the Host.
  expectPlain(get("/bad%zz"), 400, "400 Bad Request");
}

// "/nothere/index.html" redirects although no such folder exists, so the name alone decides, not
// what is on disk.
TEST_F(EditorHandler, IndexFileRequestsRedirectToTheirFolder) {
  for (std::string target : {"/index.html", "/sub/index.html", "/nothere/index.html"}) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 301) << target;
    EXPECT_EQ(res[http::field::location], "./");
  }
  // The query moves along to the new location.
  EXPECT_EQ(get("/index.html?a=1")[http::field::location], "./?a=1");
  // A path that looks like another host still redirects relatively.
  EXPECT_EQ(get("//evil.example/index.html")[http::field::location], "./");
}

// The length is that of the ten bytes a GET would return, although the body is empty.
TEST_F(EditorHandler, HeadHasHeadersAndLengthButNoBody) {
  auto res = request(http::verb::head, "/digits.txt");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[http::field::content_length], "10");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

// HTTP dates count whole seconds, so one second either way is the smallest step that can change an
// answer.
TEST_F(EditorHandler, ConditionalRequestsOnLastModified) {
  const std::string at = formatHTTPDate(fileTime);
  const std::string before = formatHTTPDate(fileTime - 1);
  const std::string after = formatHTTPDate(fileTime + 1);
  EXPECT_EQ(get("/digits.txt")[http::field::last_modified], at);

  struct row {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // An equal date means unmodified, and an unreadable one is ignored. If-Unmodified-Since goes
  // before If-Modified-Since, giving 412 over 304. If-None-Match puts If-Modified-Since out of
  // force: "x" does not match, so the file is sent though the date alone would give 304.
  const row rows[] = {
      {{{"If-Modified-Since", at}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "garbage"}}, 200},
      {{{"If-Unmodified-Since", at}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", before}, {"If-Modified-Since", at}}, 412},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"x\""}}, 412},
  };
  for (const auto& r : rows) {
    auto res = get("/digits.txt", r.headers);
    SCOPED_TRACE(::testing::PrintToString(r.headers));
    EXPECT_EQ(res.result_int(), r.status);
    if (r.status != 200) {
      EXPECT_EQ(res.body(), "");
    }
    if (r.status == 304) {
      // A 304 has no body to describe, so it drops the type but keeps the date.
      EXPECT_EQ(header(res, "Content-Type"), "<none>");
      EXPECT_EQ(res[http::field::last_modified], at);
    }
  }
  // A 304 for a script drops the override's Content-Type too.
  EXPECT_EQ(header(get("/app.js", {{"If-Modified-Since", at}}), "Content-Type"), "<none>");
}

TEST_F(EditorHandler, SingleAndMultipleRanges) {
  // Both ends are included: 2-4 is three bytes.
  auto one = get("/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.result_int(), 206);
  EXPECT_EQ(one.body(), "234");
  EXPECT_EQ(one[http::field::content_range], "bytes 2-4/10");
  EXPECT_EQ(one[http::field::content_length], "3");
  EXPECT_EQ(one[http::field::accept_ranges], "bytes");

  // Without a start, the number counts from the end: the last two of ten bytes, offsets 8 and 9.
  auto suffix = get("/digits.txt", {{"Range", "bytes=-2"}});
  EXPECT_EQ(suffix.body(), "89");

  // The open range "8-" runs to the last byte, so its part is labelled 8-9.
  auto many = get("/digits.txt", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(many.result_int(), 206);
  std::string type(many[http::field::content_type]);
  ASSERT_THAT(type, ::testing::StartsWith("multipart/byteranges; boundary="));
  // The boundary is taken from the header, so the test accepts whatever value is chosen but
  // requires the body to use that same one.
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(many.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                         "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                         "\r\n--" + b + "--\r\n");
  EXPECT_EQ(many[http::field::content_length], std::to_string(many.body().size()));

  auto none = get("/digits.txt", {{"Range", "bytes=20-30"}});
  expectPlain(none, 416, "invalid range: failed to overlap");
  EXPECT_EQ(none[http::field::content_range], "bytes */10");
  expectPlain(get("/digits.txt", {{"Range", "bytes=5-2"}}), 416, "invalid range");

  // Overlapping ranges larger than the file get the whole file.
  auto overlap = get("/digits.txt", {{"Range", "bytes=0-8,1-9"}});
  // 0-8 and 1-9 are nine bytes each, 18 together against a file of 10.
  EXPECT_EQ(overlap.result_int(), 200);
  EXPECT_EQ(overlap.body(), "0123456789");

  // If-Range with the file's date keeps the range; any other drops it.
  EXPECT_EQ(get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", formatHTTPDate(fileTime)}}).result_int(), 206);
  // The date is not the file's, so the Range header is ignored and a plain 200 carries the whole
  // file.
  auto stale = get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", formatHTTPDate(fileTime - 5)}});
  EXPECT_EQ(stale.result_int(), 200);
  EXPECT_EQ(stale.body(), "0123456789");

  auto headRange = request(http::verb::head, "/digits.txt", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(headRange.result_int(), 206);
  EXPECT_EQ(headRange.body(), "");
  // The body is empty, but the length must still be that of the multipart answer and not of the
  // empty body.
  EXPECT_NE(headRange[http::field::content_length], "0");
}

TEST_F(EditorHandler, UnreadableFilesAre403) {
  // Root is not bound by permission bits, so the file would be served and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(editor_ / "notes", fs::perms::none);
  expectPlain(get("/notes"), 403, "403 Forbidden");
}

// The API claims every path and then answers none, so answerAPI has to go on to the file rules
// with the target that route parsed.
TEST_F(EditorHandler, TheAPIDecliningFallsBackToTheFileRules) {
  editorHandler::apiHooks declining{[](std::string_view) { return true; },
                                    [](const ApiRequest&, Response&) { return false; }};
  // A handler of its own, because the fixture's was made with hooks that answer.
  editorHandler h(address, declining, activity_, editor_.string(), [] { return 1; });
  Request req{http::verb::get, "/digits.txt", 11};
  req.set(http::field::host, address);
  Response res;
  h.handle(req, false, res);
  EXPECT_EQ(res.body(), "0123456789");
}

}  // namespace
}  // namespace tolmar::server
