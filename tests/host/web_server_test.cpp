// The web server in this process over real sockets, with an API fake that
// can block, echo or throw, and shortened time-outs where a test waits for
// one.
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/http_date.h"
#include "server/web_server.h"
#include "support/harness.h"

namespace tolmar::testkit {
namespace {

using server::ApiRequest;
using server::Response;
namespace http = server::http;
using ::testing::HasSubstr;

// A gate the blocking API waits on.
struct gate {
  // Guards `open` and `waiting`; both are read and written only with it held.
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to false, so the gate works once: after release() each later pass() returns
  // without blocking.
  bool open = false;
  // Counts arrivals and is never lowered, so waitForWaiter() also succeeds when the waiter has
  // already gone through.
  int waiting = 0;
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    // One condition variable serves both the threads held in pass() and a test in waitForWaiter(),
    // so all are woken and each checks its own predicate.
    cv.notify_all();
  }
  // Announces the caller before blocking, which lets a test know that a request is really held
  // inside the API before it goes on.
  void pass() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  // Returns false if nobody has reached pass() within `d`. An arrival before the call counts too,
  // because the predicate is checked before waiting.
  bool waitForWaiter(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [this] { return waiting > 0; });
  }
};

// Fixture that runs one server per test on its own thread, with the test body as the client. A
// test calls start() itself, so that it can pass its own settings; TearDown() stops whatever
// start() brought up.
class WebServer : public ::testing::Test {
 protected:
  // Writes the served files first, then listens, then serves on a second thread. A failed ASSERT
  // here returns from start() only, leaving `server_` null, which TearDown() checks.
  void start(server::serverSettings settings = {}) {
    writeFile(editor_ / "index.html", "<!doctype html><p>editor</p>");
    writeFile(editor_ / "small.txt", "hello");
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // chosen number is read back into `port_` for the clients.
    auto listener = server::loopbackListener::listen(0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    port_ = listener->port();
    // The hooks are given by position: which paths belong to the API, what answers them, and what
    // may refuse a request beforehand. "/mcp" must match exactly, while the plugin path matches as
    // a prefix, since rfind with position 0 can only find it at the start.
    server::editorHandler::apiHooks hooks{
        [](std::string_view path) { return path == "/mcp" || path.rfind("/__tolmar_plugins/", 0) == 0; },
        [this](const ApiRequest& req, Response& res) { return api(req, res); },
        [](const ApiRequest& req, Response& res) {
          // False leaves the response untouched and lets the request go on; true means that the
          // refusal in `res` is the answer.
          if (req.message.find("X-Refuse") == req.message.end()) return false;
          server::plainText(res, http::status::forbidden, "refused");
          return true;
        }};
    auto handler = std::make_shared<const server::editorHandler>(listener->address(), hooks, activity_,
                                                                 editor_.string());
    server_ = std::make_unique<server::webServer>(std::move(*listener), handler, settings);
    // serve() blocks until the server is closed, so it needs its own thread. The future carries
    // its result, or an exception, back to whoever calls get().
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  // The order matters: the gate opens first so that no API call stays blocked, close() then makes
  // serve() return, and only after get() has seen it return is the server destroyed. A test that
  // has already taken the result must reset `server_` itself, because get() works only once on a
  // future.
  void TearDown() override {
    if (server_) {
      gate_.release();
      server_->close();
      auto r = serving_.get();
      EXPECT_TRUE(r.ok()) << r.error().message();
      server_.reset();
    }
  }

  // The fake API, called from the server's threads and so possibly several times at once; apart
  // from the locked gate it touches no fixture state. It answers each request it does not throw
  // on, hence the constant true.
  bool api(const ApiRequest& req, Response& res) {
    // A blocked request is answered like any other once the gate opens: with the body "{}" it
    // gives "body 2".
    if (req.path == "/__tolmar_plugins/block") gate_.pass();
    if (req.path == "/__tolmar_plugins/throw") throw std::runtime_error("boom");
    // The limit is only flagged by the server here; turning the flag into a 413 is up to the API.
    if (req.bodyTooLarge) {
      server::plainText(res, http::status::payload_too_large, "too large");
      return true;
    }
    if (req.path == "/__tolmar_plugins/big") {
      res.result(http::status::ok);
      res.body() = std::string(200'000, 'x');
      return true;
    }
    res.result(http::status::ok);
    // Reports the size of the body as the API sees it, after chunk framing has been removed:
    // chunks of 3 and 2 bytes give "body 5".
    res.body() = "body " + std::to_string(req.message.body().size());
    return true;
  }

  scratchFolder folder_;
  // Built from `folder_`, so it must stay declared after it.
  fs::path editor_ = folder_ / "Editor";
  std::shared_ptr<std::atomic<std::int64_t>> activity_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<server::webServer> server_;
  std::future<Result<void>> serving_;
  // Zero until start() has run; clients and Host headers must be made after that.
  int port_ = 0;
  gate gate_;
};

TEST_F(WebServer, KeepsConnectionsAliveAndAnswersWithContentLength) {
  start();
  httpConnection c(port_);
  for (int i = 0; i < 3; ++i) {
    auto r = c.request("GET", "/small.txt");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("Content-Length"), "5");
    // std::nullopt means that the header is absent. Connections persist by default in HTTP/1.1, so
    // an answer that keeps one open needs no Connection header either.
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(r.header("Connection"), std::nullopt);
  }
  auto big = c.request("POST", "/__tolmar_plugins/big");
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(big.header("Content-Length"), "200000");
  EXPECT_EQ(big.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(big.body.size(), 200'000u);
  EXPECT_FALSE(c.closedByPeer(100ms));
}

TEST_F(WebServer, ConnectionCloseIsHonoured) {
  start();
  httpConnection c(port_);
  auto r = c.request("GET", "/small.txt", {{"Connection", "close"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer(2s));
  // The plugin's way: read everything up to the close.
  auto raw = rawExchange(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Matching the end of the raw bytes also shows that nothing follows the three-byte body's
  // answer.
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\nbody 3"));
}

TEST_F(WebServer, PipelinedRequestsAreAnsweredInOrder) {
  start();
  httpConnection c(port_);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // All three requests go out in one send, before any answer is read. Their differing results, 200
  // with a body, 301 and 204, reveal a swapped order.
  ASSERT_TRUE(c.send("GET /small.txt HTTP/1.1\r\n" + host + "\r\nHEAD /index.html HTTP/1.1\r\n" + host +
                     "\r\nGET /__tolmar_active HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(c.read().body, "hello");
  // The argument is passed for the HEAD request, whose answer has no body. Any body bytes sent by
  // mistake would be taken for the start of the next answer and spoil the read that follows.
  EXPECT_EQ(c.read(true).status, 301);
  EXPECT_EQ(c.read().status, 204);
}

TEST_F(WebServer, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWholeBeforeTheNext) {
  start();
  // Far more than the send and receive buffers of a loopback connection
  // hold, so most of it waits for the reader; varied bytes, so that a piece
  // sent twice or skipped shows.
  std::string large(16u << 20, '\0');
  // A fixed seed makes the bytes the same on each run. The unsigned arithmetic wraps modulo 2^32,
  // and the top byte is taken because the low bits of such a generator repeat after short periods.
  // The first step gives 3554416254, so the first byte is 0xD3.
  std::uint32_t x = 12345;
  for (char& ch : large) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  writeFile(editor_ / "large.bin", large);
  httpConnection c(port_);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The second request is sent along with the first, so it can be pending while the large answer
  // is still being written; its answer must not cut into those bytes.
  ASSERT_TRUE(c.send("GET /large.bin HTTP/1.1\r\n" + host + "\r\nGET /small.txt HTTP/1.1\r\n" + host + "\r\n"));
  auto first = c.read();
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.header("Content-Length"), std::to_string(large.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two 16 MiB
  // strings.
  EXPECT_TRUE(first.body == large) << "the body differs from the file";
  auto second = c.read();
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.body, "hello");
}

TEST_F(WebServer, ALongPipelinedBurstIsAnsweredWholeAndInOrder) {
  start();
  httpConnection c(port_);
  // Once the connection idles, the whole burst arrives in one read.
  ASSERT_TRUE(c.request("GET", "/small.txt").ok());
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string burst;
  const int count = 50;
  for (int i = 0; i < count; ++i) {
    // Even requests give 200 and odd ones 204, so an answer that is lost or swapped with its
    // neighbour breaks the alternation checked below.
    burst += std::string(i % 2 == 0 ? "GET /small.txt" : "GET /__tolmar_active") + " HTTP/1.1\r\n" + host + "\r\n";
  }
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < count; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r.ok()) << "answer " << i << ": " << r.error;
    EXPECT_EQ(r.status, i % 2 == 0 ? 200 : 204) << "answer " << i;
  }
  EXPECT_FALSE(c.closedByPeer(100ms));
}

// Nothing of a file outlives its answer: a kept-alive connection sees every
// change of it.
TEST_F(WebServer, AKeptAliveConnectionIsServedEveryChangeOfAFile) {
  start();
  httpConnection c(port_);
  EXPECT_EQ(c.request("GET", "/small.txt").body, "hello");
  writeFile(editor_ / "small.txt", "HELLO");
  EXPECT_EQ(c.request("GET", "/small.txt").body, "HELLO");
  writeFile(editor_ / "new.txt", "bye!!");
  fs::rename(editor_ / "new.txt", editor_ / "small.txt");
  EXPECT_EQ(c.request("GET", "/small.txt").body, "bye!!");
  fs::create_directory(editor_ / "folder");
  fs::remove(editor_ / "small.txt");
  fs::create_symlink("folder", editor_ / "small.txt");
  auto folder = c.request("GET", "/small.txt");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body, "404 page not found\n");
}

// Every kind of answer, byte for byte as it leaves the server (the Date
// value aside, which is checked for its form): the status line, the header
// fields in their order and the body, on one kept-alive connection.
TEST_F(WebServer, AnswersKeepTheirExactBytes) {
  start();
  utimbuf t{1700000000, 1700000000};
  ASSERT_EQ(::utime((editor_ / "small.txt").c_str(), &t), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string requests[] = {
      "GET /small.txt HTTP/1.1\r\n" + host + "\r\n",
      "HEAD /small.txt HTTP/1.1\r\n" + host + "\r\n",
      "GET /small.txt HTTP/1.1\r\n" + host + "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
      "GET /small.txt HTTP/1.1\r\n" + host + "Range: bytes=1-2\r\n\r\n",
      "GET /small.txt HTTP/1.1\r\n" + host + "Range: bytes=9-\r\n\r\n",
      "GET /__tolmar_active HTTP/1.1\r\n" + host + "\r\n",
      "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
      "GET /missing.txt HTTP/1.1\r\n" + host + "\r\n",
      "GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
      "GET /small.txt HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
  };
  std::string sent;
  for (const auto& r : requests) sent += r;
  std::string got = rawExchange(port_, sent);

  // Each Date field is a valid date close to now; then it is masked.
  std::size_t at = 0, dates = 0;
  while ((at = got.find("\r\nDate: ", at)) != std::string::npos) {
    const std::size_t from = at + 8, to = got.find("\r\n", from);
    ASSERT_NE(to, std::string::npos);
    auto when = server::parseHTTPDate(std::string_view(got).substr(from, to - from));
    ASSERT_TRUE(when.has_value()) << got.substr(from, to - from);
    EXPECT_LE(std::abs(*when - static_cast<std::int64_t>(::time(nullptr))), 60);
    got.replace(from, to - from, "*");
    at = from;
    ++dates;
  }
  EXPECT_EQ(dates, std::size(requests));

  // A header set again moves to the end, so X-Content-Type-Options, which the
  // page's files and the plain-text answers set once more, comes later there.
  const std::string fileHeads =
      "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin\r\n"
      "X-Content-Type-Options: nosniff\r\n";
  const std::string modified = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
  const std::string fileType = "Accept-Ranges: bytes\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  const std::string expected =
      // GET, HEAD, not modified
      "HTTP/1.1 200 OK\r\n" + fileHeads + modified + fileType + "Content-Length: 5\r\nDate: *\r\n\r\nhello" +
      "HTTP/1.1 200 OK\r\n" + fileHeads + modified + fileType + "Content-Length: 5\r\nDate: *\r\n\r\n" +
      "HTTP/1.1 304 Not Modified\r\n" + fileHeads + modified + "Date: *\r\n\r\n" +
      // a range, and one past the end
      "HTTP/1.1 206 Partial Content\r\n" + fileHeads + modified + fileType +
      "Content-Range: bytes 1-2/5\r\nContent-Length: 2\r\nDate: *\r\n\r\nel" +
      "HTTP/1.1 416 Range Not Satisfiable\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n" + modified + "Content-Range: bytes */5\r\n" + plain +
      "Content-Length: 33\r\nDate: *\r\n\r\ninvalid range: failed to overlap\n" +
      // the activity ping
      "HTTP/1.1 204 No Content\r\n" + fileHeads + "Cache-Control: no-store\r\nDate: *\r\n\r\n" +
      // another method
      "HTTP/1.1 405 Method Not Allowed\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
      "Allow: GET, HEAD\r\n" + plain + "Content-Length: 19\r\nDate: *\r\n\r\nMethod not allowed\n" +
      // a missing file
      "HTTP/1.1 404 Not Found\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n" + plain +
      "Content-Length: 19\r\nDate: *\r\n\r\n404 page not found\n" +
      // another host: none of the security headers
      "HTTP/1.1 400 Bad Request\r\n" + plain + "Content-Length: 13\r\nDate: *\r\n\r\nInvalid host\n" +
      // the API
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "X-Frame-Options: DENY\r\nContent-Length: 6\r\nDate: *\r\n\r\nbody 3" +
      // the last one closes
      "HTTP/1.1 200 OK\r\n" + fileHeads + modified + fileType +
      "Content-Length: 5\r\nDate: *\r\nConnection: close\r\n\r\nhello";
  EXPECT_EQ(got, expected);

  // The interim answer, and the answer that ends a malformed request.
  httpConnection c(port_);
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n"));
  char interim[64] = {};
  ASSERT_EQ(::recv(c.fd(), interim, sizeof interim - 1, 0), 25);
  EXPECT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
  std::string bad = rawExchange(port_, "NOT A REQUEST\r\n\r\n");
  const std::size_t date = bad.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  bad.replace(date + 6, bad.find("\r\n", date) - date - 6, "*");
  EXPECT_EQ(bad, "HTTP/1.1 400 Bad Request\r\n" + plain +
                     "Content-Length: 16\r\nDate: *\r\nConnection: close\r\n\r\n400 Bad Request\n");
}

TEST_F(WebServer, HeadSendsNoBodyBytes) {
  start();
  auto raw = rawExchange(port_, "HEAD /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nConnection: close\r\n\r\n");
  // HEAD reports the length GET would send, five bytes for "hello", while the raw answer must end
  // at the blank line after the headers.
  EXPECT_THAT(raw, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n"));
}

TEST_F(WebServer, BodiesUpToOneMebibyteReachTheAPI) {
  start();
  httpConnection c(port_);
  // Exactly 1 MiB, so this pins the limit as inclusive; one byte more is refused in the next test.
  auto exact = c.request("POST", "/mcp", {}, std::string(1048576, 'a'));
  ASSERT_TRUE(exact.ok()) << exact.error;
  EXPECT_EQ(exact.body, "body 1048576");
  auto chunked = c.request("POST", "/mcp", {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "body 5");
  EXPECT_FALSE(c.closedByPeer(50ms));
}

TEST_F(WebServer, BodiesOverTheLimitAre413AndCloseTheConnection) {
  start();
  {
    httpConnection c(port_);
    // 1048577 is one byte over 1 MiB, the smallest body that must be refused.
    auto over = c.request("POST", "/mcp", {}, std::string(1048577, 'a'));
    ASSERT_TRUE(over.ok()) << over.error;
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    // Declared too large: answered without reading the body at all.
    httpConnection c(port_);
    // Only 7 of the declared 5000000 bytes are sent, so a server that waited for the rest would
    // not answer in time.
    ASSERT_TRUE(c.send("POST /__tolmar_plugins/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nContent-Length: 5000000\r\n\r\npartial"));
    auto r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    // Chunked past the limit, and malformed chunks.
    httpConnection c(port_);
    // The chunk size is hexadecimal: 100001 is 1048577, again one byte over the limit. No
    // Content-Length announces it, so the excess shows only from the chunks.
    std::string chunk = "100001\r\n" + std::string(0x100001, 'b') + "\r\n0\r\n\r\n";
    EXPECT_EQ(c.request("POST", "/mcp", {{"Transfer-Encoding", "chunked"}}, chunk).status, 413);
    httpConnection d(port_);
    // "zz" is not a hexadecimal size. A broken chunk gets the same 413 as an oversized body, not
    // 400.
    EXPECT_EQ(d.request("POST", "/mcp", {{"Transfer-Encoding", "chunked"}}, "zz\r\nabc\r\n0\r\n\r\n").status, 413);
  }
}

TEST_F(WebServer, MalformedRequestsGet4xxAndAClosedConnection) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct row {
    std::string request;
    std::string statusLine;
  };
  // Content-Length together with Transfer-Encoding is tried in both orders, because the conflict
  // must be found whichever header comes first. The answers say HTTP/1.1 even when the request
  // names another version.
  const row rows[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/9.9\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x\x01y HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& r : rows) {
    auto got = rawExchange(port_, r.request, 5s);
    // The request is cut to 60 characters in the failure message, as the last row carries a header
    // of 1 MiB.
    EXPECT_THAT(got, ::testing::StartsWith(r.statusLine + "\r\n")) << r.request.substr(0, 60);
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  }
  // Headers far beyond the usual 8 KiB, but within 1 MiB, are fine...
  std::vector<httpHeader> wide;
  // Sixteen values of 60000 bytes make 960000, under the total of 1048576, and each stays under
  // the 65536 allowed for one field.
  for (int i = 0; i < 16; ++i) wide.push_back({"X-Wide-" + std::to_string(i), std::string(60'000, 'w')});
  EXPECT_EQ(httpRequest(port_, "GET", "/small.txt", wide).status, 200);
  // ...but one field cannot exceed 64 KiB.
  EXPECT_EQ(httpRequest(port_, "GET", "/small.txt", {{"X-Wide", std::string(70'000, 'w')}}).status, 431);
  // And the server still serves.
  EXPECT_EQ(httpRequest(port_, "GET", "/small.txt").body, "hello");
}

TEST_F(WebServer, SlowHeadersAreCutOff) {
  server::serverSettings s;
  s.headerTimeout = 300ms;
  start(s);
  httpConnection silent(port_);
  httpConnection slow(port_);
  ASSERT_TRUE(slow.send("GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:"));
  // Taken after both connections are open, so their time-outs may already be running. The lower
  // bound is therefore 250 ms and not the full 300.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedByPeer(3s));
  EXPECT_TRUE(slow.closedByPeer(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// The time-out of a later request's header counts from its first byte, even
// though the connection was waiting under the far longer idle time-out.
TEST_F(WebServer, AKeptAliveConnectionStallingInItsNextHeaderIsCutOff) {
  server::serverSettings s;
  s.headerTimeout = 300ms;
  start(s);
  httpConnection c(port_);
  ASSERT_EQ(c.request("GET", "/small.txt").status, 200);
  // Idle past one header time-out first: a connection opened later has been
  // cut off for its silence by then.
  httpConnection later(port_);
  // Its being closed proves that a full header time-out has passed since `c` went idle, with no
  // guess about how long to sleep.
  ASSERT_TRUE(later.closedByPeer(10s));
  ASSERT_TRUE(c.send("GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_F(WebServer, StalledBodiesAreCutOff) {
  server::serverSettings s;
  s.bodyStallTimeout = 300ms;
  start(s);
  httpConnection stalled(port_);
  // About a tenth of the declared body is sent and then nothing more, so the wait is for the body
  // and not for the header.
  ASSERT_TRUE(stalled.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 1048576\r\n\r\n" + std::string(100'000, 'x')));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.closedByPeer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  // A body that keeps coming, however slowly, is read to its end.
  httpConnection slow(port_);
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nContent-Length: 4\r\n\r\n"));
  // Four gaps of 150 ms add up to 600 ms, twice the time-out, yet each gap is shorter than it. The
  // request survives only if the time-out starts afresh whenever bytes arrive.
  for (char c : std::string("abcd")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(slow.send(std::string(1, c)));
  }
  EXPECT_EQ(slow.read().body, "body 4");
}

TEST_F(WebServer, OpenConnectionsAreCappedBusyOnesStay) {
  server::serverSettings s;
  s.maxConnections = 3;
  start(s);
  // The interim answer shows that the server has read the header.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  // The connection turns idle just after its answer has gone out, so a
  // newcomer may come a moment too early; it is retried until the deadline.
  auto admitted = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto c = std::make_unique<httpConnection>(port_);
      if (c->request("GET", "/small.txt").status == 200) return c;
      if (std::chrono::steady_clock::now() > deadline) return std::unique_ptr<httpConnection>();
    }
  };
  // Three connections in the middle of a body: a newcomer is refused at
  // once, and the requests in progress go on.
  httpConnection busy1(port_), busy2(port_), busy3(port_);
  for (auto* c : {&busy1, &busy2, &busy3}) {
    ASSERT_TRUE(c->send(head));
    ASSERT_EQ(c->read().status, 100);
    ASSERT_TRUE(c->send("abc"));
  }
  httpConnection refused(port_);
  EXPECT_TRUE(refused.closedByPeer(3s));
  ASSERT_TRUE(busy1.send("defghij"));
  EXPECT_EQ(busy1.read().body, "body 10");
  // busy1 now idles between requests: the next newcomer displaces it, never
  // one of the busy ones.
  auto newcomer = admitted();
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(busy1.closedByPeer(3s));
  ASSERT_TRUE(busy2.send("defghij"));
  EXPECT_EQ(busy2.read().body, "body 10");
}

// Whoever holds every connection without sending a request cannot keep out
// a client that sends its request at once. The silent connection, waiting
// longest, goes first; which of the other two goes next may differ, as one
// whose bytes the server has not read yet is passed over.
TEST_F(WebServer, AtTheCapTheConnectionWaitingLongestForAHeaderMakesRoom) {
  server::serverSettings s;
  s.maxConnections = 3;
  start(s);
  httpConnection silent(port_);
  httpConnection partial(port_);
  ASSERT_TRUE(partial.send("GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:"));
  httpConnection idle(port_);
  ASSERT_EQ(idle.request("GET", "/small.txt").status, 200);
  std::vector<std::unique_ptr<httpConnection>> newcomers;
  auto newcomer = [&] {
    newcomers.push_back(std::make_unique<httpConnection>(port_));
    EXPECT_EQ(newcomers.back()->request("GET", "/small.txt").status, 200);
  };
  newcomer();
  EXPECT_TRUE(silent.closedByPeer(3s));
  newcomer();
  newcomer();
  EXPECT_TRUE(partial.closedByPeer(3s));
  EXPECT_TRUE(idle.closedByPeer(3s));
  for (auto& c : newcomers) EXPECT_EQ(c->request("GET", "/small.txt").status, 200);
}

TEST_F(WebServer, IdleKeptAliveConnectionsCloseAfterTheIdleTimeOut) {
  server::serverSettings s;
  // Far longer than the header time-out, so that outliving the one can be told apart from reaching
  // the other.
  s.idleTimeout = 3s;
  s.headerTimeout = 200ms;
  start(s);
  httpConnection c(port_);
  ASSERT_EQ(c.request("GET", "/small.txt").status, 200);
  // Idle for longer than the header time-out, which is known to have passed
  // once a connection opened later has been cut off for its silence; the
  // idle time-out is far off still, so the kept-alive one stays open.
  httpConnection later(port_);
  ASSERT_TRUE(later.closedByPeer(10s));
  ASSERT_EQ(c.request("GET", "/small.txt").status, 200);
  // The second answer has just been read, so the idle time starts again about here. The 100 ms of
  // slack allows for the server having started counting slightly earlier.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST_F(WebServer, HundredsOfIdleConnectionsDoNotBlockNewOnes) {
  ASSERT_TRUE(raiseDescriptorLimit(2048));
  start();
  std::vector<std::unique_ptr<httpConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<httpConnection>(port_));
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<httpConnection>(port_);
    ASSERT_EQ(c->request("GET", "/small.txt").status, 200);
    idle.push_back(std::move(c));
  }
  auto r = httpRequest(port_, "GET", "/small.txt", {}, {}, 2s);
  EXPECT_EQ(r.status, 200) << r.error;
}

TEST_F(WebServer, AThousandConcurrentKeepAliveConnections) {
  ASSERT_TRUE(raiseDescriptorLimit(4096));
  start();
  std::vector<std::unique_ptr<httpConnection>> conns;
  for (int i = 0; i < 1000; ++i) conns.push_back(std::make_unique<httpConnection>(port_));
  const std::string req = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    for (auto& c : conns) ASSERT_TRUE(c->connected() && c->send(req));
    int ok = 0;
    for (auto& c : conns) ok += c->read().body == "hello";
    EXPECT_EQ(ok, 1000);
  }
}

TEST_F(WebServer, ABlockedAPIRequestDoesNotHoldUpOthers) {
  start();
  // Runs on a thread of its own, because the call returns only once the gate has been opened
  // further down.
  auto blocked = std::async(std::launch::async, [this] {
    return httpRequest(port_, "POST", "/__tolmar_plugins/block", {}, "{}", 20s);
  });
  // Without this wait the requests below could finish before the blocked one reached the API, and
  // the test would prove nothing.
  ASSERT_TRUE(gate_.waitForWaiter(5s));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(httpRequest(port_, "GET", "/small.txt", {}, {}, 2s).status, 200);
  // This one goes through the API as well, so a call held in the gate must not keep other API
  // calls from running.
  EXPECT_EQ(httpRequest(port_, "POST", "/mcp", {}, "x", 2s).body, "body 1");
  gate_.release();
  auto r = blocked.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body 2");
}

TEST_F(WebServer, AnExceptionEndsOnlyItsRequest) {
  start();
  auto r = httpRequest(port_, "POST", "/__tolmar_plugins/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(httpRequest(port_, "GET", "/small.txt").body, "hello");
}

TEST_F(WebServer, ExpectContinueGetsAnInterimAnswer) {
  start();
  httpConnection c(port_);
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds its body back until the interim 100 arrives; the final answer is then read
  // separately from the same connection.
  EXPECT_EQ(c.read().status, 100);
  ASSERT_TRUE(c.send("abcd"));
  EXPECT_EQ(c.read().body, "body 4");
}

TEST_F(WebServer, TheGateRefusesBeforeTheBodyIsRead) {
  start();
  // Ends after a header line and without the blank line, so each case below can add a header or
  // finish the head itself.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nX-Refuse: 1\r\nContent-Length: 1048576\r\n";
  // No interim answer: the refusal comes first, and the connection closes
  // without waiting for the body.
  httpConnection expecting(port_);
  ASSERT_TRUE(expecting.send(head + "Expect: 100-continue\r\n\r\n"));
  auto r = expecting.read();
  EXPECT_EQ(r.status, 403);
  // The hook passed "refused"; the line break at the end comes from plainText.
  EXPECT_EQ(r.body, "refused\n");
  EXPECT_TRUE(expecting.closedByPeer(3s));
  httpConnection stalled(port_);
  // Without Expect, 1000 of the declared 1048576 bytes are sent, so the refusal has to come while
  // the body is still incomplete.
  ASSERT_TRUE(stalled.send(head + "\r\n" + std::string(1000, 'x')));
  EXPECT_EQ(stalled.read().status, 403);
  EXPECT_TRUE(stalled.closedByPeer(3s));
}

TEST_F(WebServer, ClosingDropsEveryConnectionAtOnceEvenMidRequest) {
  start();
  // One connection idles between requests and the other has its request held in the API; close()
  // must drop both kinds.
  httpConnection idle(port_);
  ASSERT_EQ(idle.request("GET", "/small.txt").status, 200);
  httpConnection waiting(port_);
  ASSERT_TRUE(waiting.send("POST /__tolmar_plugins/block HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(gate_.waitForWaiter(5s));
  auto started = std::chrono::steady_clock::now();
  // The gate is still shut here, so closing cannot depend on the API call coming back.
  server_->close();
  EXPECT_TRUE(idle.closedByPeer(2s));
  EXPECT_TRUE(waiting.closedByPeer(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Uses up the future, so `server_` has to be reset below to keep TearDown() from calling get() a
  // second time.
  auto served = serving_.get();
  EXPECT_TRUE(served.ok());
  // The API thread finishes later and must find nothing to write to.
  gate_.release();
  std::this_thread::sleep_for(50ms);
  server_.reset();
  // A negative result means that the connection failed: nothing listens on the port any more.
  EXPECT_LT(connectLoopback(port_), 0);
}

}  // namespace
}  // namespace tolmar::testkit
