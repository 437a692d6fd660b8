// The launcher under connection load: a thousand kept-alive connections
// fetching the editor's files while a plugin command runs and the page
// pushes snapshots, and two hundred clients that stall inside their request
// header while others are served.
//
// The figures (requests per second, latencies) are printed for the record;
// they are not asserted, as timing limits belong to benchmarks. What is
// asserted: every request is answered correctly, stalled clients are cut off
// by the header time-out and not before it, and afterwards the launcher holds
// exactly the descriptors and threads it held before.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "load/load_support.h"

namespace tolmar::testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

// The files fetched, with what each must answer.
struct fetch {
  std::string target;
  unsigned status;
  std::string body;
};

std::vector<fetch> editorFetches() {
  const fs::path editor = fs::path(TOLMAR_APP_DIR) / "Contents" / "Resources" / "Editor";
  std::vector<fetch> out{{"/", 200, readFile(editor / "index.html")}, {"/__tolmar_active", 204, ""}};
  for (const char* file : {"styles.css", "icon.svg", "js/main.js", "js/api.js"}) {
    out.push_back({"/" + std::string(file), 200, readFile(editor / file)});
  }
  for (const fetch& f : out) EXPECT_TRUE(f.status == 204 || !f.body.empty()) << f.target;
  return out;
}

// Many kept-alive connections driven by a few threads: every connection is
// opened first, then each sends `rounds` requests one after the other.
class loadClient {
 public:
  loadClient(int port, std::vector<fetch> fetches, int rounds)
      : endpoint_(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        host_("127.0.0.1:" + std::to_string(port)),
        fetches_(std::move(fetches)),
        rounds_(rounds) {}

  struct result {
    int connected = 0;
    int finished = 0;
    long answered = 0;
    std::vector<std::string> failures;  // the first few
    std::vector<double> latencyMs;
    double seconds = 0;
  };

  result run(int connections, std::chrono::seconds limit) {
    auto guard = net::make_work_guard(ioc_);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc_.run(); });

    for (int i = 0; i < connections; ++i) {
      auto c = std::make_shared<conn>(*this, i);
      conns_.push_back(c);
      c->connect();
    }
    const auto until = clock::now() + limit;
    waitFor([&] { return connected_ + failed_ >= connections; }, until);
    const auto started = clock::now();
    for (auto& c : conns_) net::post(c->socket.get_executor(), [c] { c->next(); });
    waitFor([&] { return finished_ + failed_ >= connections; }, until);
    const auto ended = clock::now();

    result r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      r.connected = connected_;
      r.finished = finished_;
      r.answered = answered_;
      r.failures = failures_;
      r.latencyMs = latencies_;
      closing_ = true;
    }
    // Every connection is closed and every handler has run before this
    // returns: the server must see all of them go.
    for (auto& c : conns_) net::post(c->socket.get_executor(), [c] { c->close(); });
    conns_.clear();
    guard.reset();
    for (auto& t : threads) t.join();
    r.seconds = std::chrono::duration<double>(ended - started).count();
    return r;
  }

 private:
  struct conn : std::enable_shared_from_this<conn> {
    // One strand a connection: its close never runs beside its own steps.
    conn(loadClient& owner, int index) : client(owner), socket(net::make_strand(owner.ioc_)), index(index) {}
    loadClient& client;
    tcp::socket socket;
    int index;
    int round = 0;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::response<http::string_body> res;
    clock::time_point sent;

    const fetch& current() const { return client.fetches_[(index + round) % client.fetches_.size()]; }

    void connect() {
      socket.async_connect(client.endpoint_, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->client.fail("connect: " + ec.message());
        std::lock_guard<std::mutex> lock(self->client.mu_);
        ++self->client.connected_;
      });
    }

    void next() {
      if (!socket.is_open()) return;
      if (round == client.rounds_) {
        std::lock_guard<std::mutex> lock(client.mu_);
        ++client.finished_;
        return;
      }
      req = {http::verb::get, current().target, 11};
      req.set(http::field::host, client.host_);
      res = {};
      sent = clock::now();
      http::async_write(socket, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->client.fail("write: " + ec.message());
        http::async_read(self->socket, self->buffer, self->res,
                         [self](beast::error_code ec2, std::size_t) { self->onAnswer(ec2); });
      });
    }

    void onAnswer(beast::error_code ec) {
      if (ec) return client.fail("read " + current().target + ": " + ec.message());
      const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
      const fetch& f = current();
      if (res.result_int() != f.status || res.body() != f.body || !res.keep_alive()) {
        return client.fail("GET " + f.target + ": status " + std::to_string(res.result_int()) + ", " +
                           std::to_string(res.body().size()) + " bytes");
      }
      {
        std::lock_guard<std::mutex> lock(client.mu_);
        ++client.answered_;
        client.latencies_.push_back(ms);
      }
      ++round;
      next();
    }

    void close() {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  };

  void fail(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;  // our own close cancelled it
    ++failed_;
    if (failures_.size() < 10) failures_.push_back(std::move(what));
  }

  template <class Done>
  void waitFor(Done done, clock::time_point until) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (done()) return;
      }
      if (clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  net::io_context ioc_;
  tcp::endpoint endpoint_;
  std::string host_;
  std::vector<fetch> fetches_;
  int rounds_;
  std::vector<std::shared_ptr<conn>> conns_;

  std::mutex mu_;
  int connected_ = 0;
  int finished_ = 0;
  int failed_ = 0;
  long answered_ = 0;
  bool closing_ = false;
  std::vector<std::string> failures_;
  std::vector<double> latencies_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

class connectionLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(raiseDescriptorLimit(4096)) << "cannot raise the descriptor limit to 4096";
    launcher = std::make_unique<launcherProcess>(TOLMAR_LAUNCHER_BIN);
    ASSERT_TRUE(launcher->ok()) << launcher->error();
  }

  fs::path registry() const { return launcher->home() / ".config" / "TOLMAR" / "Plugins"; }

  httpResponse action(std::string_view name, std::string_view body, std::chrono::milliseconds timeout = 10s) {
    return httpRequest(launcher->port(), "POST", "/__tolmar_plugins/" + std::string(name),
                       pageGate(launcher->host(), launcher->token()), body, timeout);
  }

  // Warms the server up (its first answers may start pooled threads) and
  // takes the launcher's descriptors and threads at rest.
  processUsage atRest() {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(httpRequest(launcher->port(), "GET", "/").status, 200);
    EXPECT_EQ(action("list", "{}").status, 200);
    return steadyUsage(launcher->pid());
  }

  std::unique_ptr<launcherProcess> launcher;
};

// A plugin that creates the file named by its second argument, then calls
// "tolmar_get_selection" over "/mcp" again and again until the file named by
// its first argument appears (at most 90 seconds), and prints how many calls
// succeeded and how many did not.
constexpr std::string_view pollingPlugin = R"(#!/usr/bin/env python3
import http.client, json, os, sys, time
url = os.environ['TOLMAR_MCP_URL']
host, port = url[len('http://'):-len('/mcp')].rsplit(':', 1)
body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
                   'params': {'name': 'tolmar_get_selection', 'arguments': {}}})
open(sys.argv[2], 'w').close()
ok = bad = 0
deadline = time.time() + 90
while not os.path.exists(sys.argv[1]) and time.time() < deadline:
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request('POST', '/mcp', body, {'X-TOLMAR-Instance': os.environ['TOLMAR_MCP_INSTANCE']})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status == 200 and json.loads(data)['result']['isError'] is False:
        ok += 1
    else:
        bad += 1
    time.sleep(0.02)
print(ok, bad)
)";

TEST_F(connectionLoad, AThousandKeptAliveConnectionsWhileACommandRunsAndThePagePushes) {
  const fs::path marker = launcher->home() / "load-done";
  const fs::path started = launcher->home() / "plugin-started";
  writePlugin(registry(), "poller", "poll", pollingPlugin,
              "[\"" + marker.string() + "\",\"" + started.string() + "\"]");
  const processUsage rest = atRest();

  auto command = std::async(std::launch::async, [&] { return action("run", runBody("poller", "poll"), 120s); });
  // The plugin either starts or the command ends without it; the bound is
  // only a safety net for a launcher that does neither.
  const auto giveUp = std::chrono::steady_clock::now() + 90s;
  bool running = fs::exists(started);
  while (!running && std::chrono::steady_clock::now() < giveUp) {
    const bool ended = command.wait_for(20ms) == std::future_status::ready;
    running = fs::exists(started);
    if (ended) break;
  }
  if (!running) writeFile(marker, "done");
  ASSERT_TRUE(running) << "the plugin command did not start";

  std::atomic<bool> pushing{true};
  std::atomic<int> pushes{0}, badPushes{0};
  std::thread page([&] {
    httpConnection c(launcher->port());
    for (int i = 0; i < 3000 && pushing; ++i) {
      httpResponse r = c.request("POST", "/__tolmar_plugins/snapshot", pageGate(launcher->host(), launcher->token()),
                                 snapshotBody);
      if (r.status == 200 && r.body == "{\"ok\":true}\n") {
        ++pushes;
      } else {
        ++badPushes;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  loadClient client(launcher->port(), editorFetches(), 30);
  loadClient::result r = client.run(1000, 120s);

  writeFile(marker, "done");
  httpResponse answer = command.get();
  pushing = false;
  page.join();

  EXPECT_EQ(r.connected, 1000);
  EXPECT_EQ(r.finished, 1000);
  EXPECT_EQ(r.answered, 1000L * 30);
  EXPECT_TRUE(r.failures.empty()) << ::testing::PrintToString(r.failures);
  EXPECT_GT(pushes.load(), 0);
  EXPECT_EQ(badPushes.load(), 0);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The plugin's own calls all succeeded: "<ok> 0".
  EXPECT_TRUE(answer.body.starts_with("{\"output\":\"") && answer.body.ends_with(" 0\"}\n") &&
              answer.body != "{\"output\":\"0 0\"}\n")
      << answer.body;

  const double perSecond = r.seconds > 0 ? static_cast<double>(r.answered) / r.seconds : 0;
  std::cout << "load: " << r.answered << " requests on 1000 kept-alive connections in " << r.seconds << " s: "
            << static_cast<long>(perSecond) << " requests/s; latency median " << percentile(r.latencyMs, 0.5)
            << " ms, 99th percentile " << percentile(r.latencyMs, 0.99) << " ms, worst "
            << percentile(r.latencyMs, 1.0) << " ms; " << pushes.load() << " snapshot pushes meanwhile\n";
  RecordProperty("requests_per_second", std::to_string(static_cast<long>(perSecond)));
  RecordProperty("worst_latency_ms", std::to_string(percentile(r.latencyMs, 1.0)));

  expectBackTo(launcher->pid(), rest, 10s, "after the load");
}

TEST_F(connectionLoad, StalledHeadersAreCutOffAfterFiveSecondsWhileOthersAreServed) {
  const processUsage rest = atRest();
  const std::string half = "GET / HTTP/1.1\r\nHost: " + launcher->host() + "\r\nAccept: */";
  constexpr int stalled = 200;

  std::vector<int> fds;
  std::vector<clock::time_point> opened;
  for (int i = 0; i < stalled; ++i) {
    int fd = connectLoopback(launcher->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    opened.push_back(clock::now());
    ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    fds.push_back(fd);
  }

  // Others are served meanwhile, each well before the stalled ones end.
  std::atomic<bool> serving{true};
  std::atomic<int> served{0}, servedWhileStalled{0};
  std::atomic<bool> anyCutOff{false};
  std::vector<std::string> failures;
  std::thread other([&] {
    for (int i = 0; i < 200 && serving; ++i) {
      const auto t0 = clock::now();
      httpResponse r = httpRequest(launcher->port(), "GET", "/js/main.js", {}, {}, 4s);
      if (r.status == 200 && clock::now() - t0 < 4s) {
        ++served;
        if (!anyCutOff) ++servedWhileStalled;
      } else if (failures.size() < 5) {
        failures.push_back(r.ok() ? "status " + std::to_string(r.status) : r.error);
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // Each stalled connection must end (end of stream or reset) between the
  // five-second mark and a little after it.
  std::vector<std::optional<clock::time_point>> closedAt(stalled);
  int open = stalled;
  const auto until = clock::now() + 20s;
  while (open > 0 && clock::now() < until) {
    std::vector<pollfd> polls;
    std::vector<int> which;
    for (int i = 0; i < stalled; ++i) {
      if (!closedAt[i]) {
        polls.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // an answer before the close is read and dropped
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      closedAt[which[k]] = clock::now();
      anyCutOff = true;
      --open;
    }
  }
  serving = false;
  other.join();
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(open, 0) << "stalled connections still open after 20 s";
  std::chrono::duration<double> earliest(1e9), latest(0);
  for (int i = 0; i < stalled; ++i) {
    if (!closedAt[i]) continue;
    auto held = std::chrono::duration<double>(*closedAt[i] - opened[i]);
    earliest = std::min(earliest, held);
    latest = std::max(latest, held);
  }
  EXPECT_GE(earliest.count(), 4.9) << "a stalled connection was cut off before the header time-out";
  EXPECT_LE(latest.count(), 8.0) << "a stalled connection outlived the header time-out by far";
  // How many a loaded machine manages is for the benchmarks; here, a few
  // answered while every stalled connection is still held show that the
  // stalled ones block no one.
  EXPECT_GE(servedWhileStalled.load(), 5);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  std::cout << "stalled headers: " << stalled << " connections cut off after " << earliest.count() << " to "
            << latest.count() << " s; " << served.load() << " other requests served meanwhile\n";

  expectBackTo(launcher->pid(), rest, 10s, "after the stalled connections");
}

// Fifty clients announce a 1 MiB body to "/mcp" without a token and wait
// for leave to send it: each is refused at once and its connection closes,
// with no interim answer and nothing of the body read. A client that
// passes the gate and then stops sending its body is cut off after 10 s.
TEST_F(connectionLoad, TheGateRefusesBeforeTheBodyAndStalledBodiesAreCutOff) {
  const processUsage rest = atRest();
  const std::string refusedHead = "POST /mcp HTTP/1.1\r\nHost: " + launcher->host() +
                                  "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 1048576\r\n\r\n";
  std::vector<std::unique_ptr<httpConnection>> refused;
  for (int i = 0; i < 50; ++i) {
    refused.push_back(std::make_unique<httpConnection>(launcher->port()));
    ASSERT_TRUE(refused.back()->send(refusedHead)) << "connection " << i;
  }
  for (auto& c : refused) {
    httpResponse r = c->read(false, 5s);
    EXPECT_EQ(r.status, 403) << r.error;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid editor instance\"}\n");
    EXPECT_TRUE(c->closedByPeer(5s));
  }
  refused.clear();

  const std::string stalledHead = "POST /__tolmar_plugins/snapshot HTTP/1.1\r\nHost: " + launcher->host() +
                                  "\r\nOrigin: http://" + launcher->host() + "\r\nX-TOLMAR-UI: " +
                                  launcher->token() + "\r\nContent-Length: 1048576\r\n\r\n";
  httpConnection stalled(launcher->port());
  ASSERT_TRUE(stalled.send(stalledHead + std::string(500'000, ' ')));
  const auto sent = clock::now();
  EXPECT_TRUE(stalled.closedByPeer(20s));
  const std::chrono::duration<double> held = clock::now() - sent;
  EXPECT_GE(held.count(), 9.5) << "a stalled body was cut off before its time-out";
  EXPECT_LE(held.count(), 14.0) << "a stalled body outlived its time-out by far";

  expectBackTo(launcher->pid(), rest, 10s, "after the refused and stalled bodies");
}

// A client that sends its request one byte at a time, pausing between
// bytes, so the server's parser meets every split of the chunked coding,
// down to a body whose only chunk is the last one.
TEST_F(connectionLoad, ChunkedBodiesSentByteByByteAreReadWhole) {
  const std::string head = "POST /__tolmar_plugins/snapshot HTTP/1.1\r\nHost: " + launcher->host() +
                           "\r\nOrigin: http://" + launcher->host() + "\r\nX-TOLMAR-UI: " + launcher->token() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body(snapshotBody);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  struct exchange {
    std::string chunks;
    int status;
    std::string answer;
  };
  const exchange exchanges[] = {
      {"0\r\n\r\n", 400, "{\"error\":\"unexpected end of JSON input\"}\n"},
      {std::string(size) + ";x=1\r\n" + body + "\r\n0\r\nTrailer: t\r\n\r\n", 200, "{\"ok\":true}\n"},
  };
  httpConnection c(launcher->port());
  ASSERT_TRUE(c.connected());
  for (const exchange& e : exchanges) {
    const std::string request = head + e.chunks;
    for (std::size_t i = 0; i < request.size(); ++i) {
      ASSERT_TRUE(c.send(request.substr(i, 1))) << "at byte " << i;
      if (i >= head.size() - 4) std::this_thread::sleep_for(2ms);
    }
    httpResponse r = c.read();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, e.answer);
  }
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace tolmar::testkit
