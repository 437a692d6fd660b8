// The editor bridge against a serve-only launcher over loopback, each figure
// beside a peer measured in the same run:
//   - a snapshot push of 100000 IDs while a command runs (floor: 10 ms, and
//     at most 12x nginx reading the same body before it answers), beside
//     the same body sent to an unknown action (read, then dropped): the
//     difference is the reading and storing of the snapshot;
//   - a trivial plugin command through "run", beside the same executable
//     started directly with posix_spawn (at most 1.5 ms added), and
//     beside an idle snapshot push, the API's own round trip, which is part
//     of what "run" adds;
//   - a plugin writing 1 GiB to standard output: the run must end with
//     "plugin output exceeded 128 KiB", the launcher's peak RSS may grow by
//     less than 2 MiB, and the time should be within 2x of
//     `head -c 1G /dev/zero > /dev/null`.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/subprocess.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// A serve-only launcher with a throw-away HOME and three plugins installed.
struct launcherFixture {
  tolmar::testkit::scratchFolder folder{"tolmar-bridge-bench"};
  fs::path home = folder.path();
  fs::path stopFile;
  std::optional<tolmar::platform::childProcess> child;
  std::string host, token;
  unsigned short port = 0;

  launcherFixture() {
    stopFile = home / "stop";
    fs::path registry = home / ".config" / "TOLMAR" / "Plugins";
    plugin(registry, "trivial", "#!/bin/sh\necho ok\n");
    plugin(registry, "waiter", "#!/bin/sh\nwhile [ ! -e '" + stopFile.string() + "' ]; do sleep 0.01; done\n");
    plugin(registry, "flood", "#!/bin/sh\nexec head -c 1073741824 /dev/zero\n");

    tolmar::platform::spawnOptions o;
    // TOLMAR_BENCH_LAUNCHER names another build to measure, such as an
    // earlier one beside this, in turns under the same load.
    const char* other = std::getenv("TOLMAR_BENCH_LAUNCHER");
    o.program = other != nullptr && *other != '\0' ? other : TOLMAR_LAUNCHER_BIN;
    o.argv = {o.program, "--serve-only"};
    const char* path = std::getenv("PATH");
    o.environment = std::vector<std::string>{"HOME=" + home.string(),
                                             std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    o.captureOutput = true;
    auto spawned = tolmar::platform::spawnProcess(o);
    if (!spawned) {
      std::fprintf(stderr, "cannot start the launcher: %s\n", spawned.error().message().c_str());
      std::abort();
    }
    child.emplace(std::move(*spawned));
    std::string line;
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && clock_type::now() < deadline) {
      pollfd p{child->stdoutPipe().get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[512];
      ssize_t n = ::read(child->stdoutPipe().get(), buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    }
    // http://127.0.0.1:PORT/?desktop=1#tolmar=TOKEN
    auto hostStart = line.find("//") + 2;
    host = line.substr(hostStart, line.find('/', hostStart) - hostStart);
    port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    token = line.substr(line.find("#tolmar=") + 8, 64);
  }
  ~launcherFixture() {
    child.reset();  // killed and reaped, before its home goes
  }

  static void plugin(const fs::path& registry, const std::string& id, const std::string& script) {
    tolmar::testkit::writeScript(registry / id / "tool", script);
    tolmar::testkit::writeFile(registry / id / "tolmar.plugin.json",
                               R"({"api_version":1,"id":")" + id +
                                   R"(","name":"Bench","version":"1","commands":[{"id":"go","title":"Go","executable":"tool"}]})");
  }

  // Peak resident set of the launcher so far, in KiB.
  long peakRSSKiB() const {
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

launcherFixture& shared() {
  static launcherFixture f;
  return f;
}

// One keep-alive connection, as the editor page's browser keeps.
class connection {
 public:
  explicit connection(const launcherFixture& f) : connection(f.host, f.token, f.port) {}
  connection(std::string host, std::string token, unsigned short port)
      : host_(std::move(host)), token_(std::move(token)), socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // The answer, or one with status 0 and the failure as its body.
  http::response<http::string_body> post(const std::string& target, std::string body) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host_);
    req.set("Origin", "http://" + host_);
    req.set("X-TOLMAR-UI", token_);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (!ec) http::read(socket_, buffer_, parser, ec);
    if (ec) {
      http::response<http::string_body> failed;
      failed.result(0);
      failed.body() = ec.message();
      return failed;
    }
    return parser.release();
  }

 private:
  std::string host_, token_;
  boost::asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// nginx with one worker as the peer of a push: it reads the whole body into
// memory before it answers (a mirror of the request body does that; the
// static handler's 405 for a POST is turned into 200).
struct nginxSink {
  tolmar::testkit::scratchFolder folder{"tolmar-bridge-bench-nginx"};
  std::optional<tolmar::platform::childProcess> child;
  unsigned short port = 0;

  nginxSink() {
    const fs::path dir = folder.path();
    {
      boost::asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    const std::string d = dir.string();
    tolmar::testkit::writeFile(
        dir / "nginx.conf",
        "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\nhttp {\n  access_log off;\n  keepalive_requests 100000000;\n"
        "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
        "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
        "  scgi_temp_path " + d + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
        "    location = /sink {\n      client_max_body_size 16m;\n      client_body_buffer_size 16m;\n"
        "      mirror /read;\n      mirror_request_body on;\n      empty_gif;\n"
        "      error_page 405 =200 /read;\n    }\n"
        "    location = /read { internal; return 200; }\n  }\n}\n");
    tolmar::platform::spawnOptions o;
    o.program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    o.argv = {o.program, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    o.captureOutput = true;
    auto spawned = tolmar::platform::spawnProcess(o);
    if (!spawned) {
      std::fprintf(stderr, "cannot start nginx: %s\n", spawned.error().message().c_str());
      std::abort();
    }
    child.emplace(std::move(*spawned));
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      if (clock_type::now() > deadline) {
        std::fprintf(stderr, "nginx did not start listening\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A quick shutdown, so the master ends its worker before it goes.
  ~nginxSink() {
    ::kill(child->pid(), SIGTERM);
    (void)child->wait();
  }
};

std::string runBody(const std::string& id) {
  return R"({"plugin_id":")" + id + R"(","command_id":"go","snapshot":{"page":"tab","document":"doc","ids":[1]}})";
}

double secondsSince(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

void BM_SnapshotPush100000(benchmark::State& state) {
  launcherFixture& f = shared();
  std::string body = R"({"page":"tab","document":"doc","name":"Model","ids":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i) body += ',';
    body += std::to_string(1'000'000 + i * 7);  // 7-digit IDs: the body stays under 1 MiB
  }
  body += "]}";
  // A command runs meanwhile, so every push is stored, not dropped.
  std::filesystem::remove(f.stopFile);
  auto command = std::async(std::launch::async, [&] { return connection(f).post("/__tolmar_plugins/run", runBody("waiter")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  nginxSink nginx;
  connection page(f);
  connection sink("127.0.0.1:" + std::to_string(nginx.port), "", nginx.port);
  double push = 0, peer = 0, nginxRead = 0;
  for (auto _ : state) {
    auto t = clock_type::now();
    auto r = page.post("/__tolmar_plugins/snapshot", body);
    push += secondsSince(t);
    if (r.result_int() != 200) state.SkipWithError(("push failed: " + r.body()).c_str());
    t = clock_type::now();
    r = page.post("/__tolmar_plugins/no-such-action", body);
    peer += secondsSince(t);
    if (r.result_int() != 404) state.SkipWithError("peer request failed");
    t = clock_type::now();
    r = sink.post("/sink", body);
    nginxRead += secondsSince(t);
    if (r.result_int() != 200) state.SkipWithError("nginx request failed");
  }
  tolmar::testkit::writeFile(f.stopFile, "");
  auto done = command.get();
  if (done.result_int() != 200) state.SkipWithError(("command failed: " + done.body()).c_str());
  double n = static_cast<double>(state.iterations());
  state.counters["push_ms"] = push / n * 1e3;
  state.counters["peer_read_only_ms"] = peer / n * 1e3;
  state.counters["ratio_to_peer"] = push / peer;
  state.counters["nginx_read_ms"] = nginxRead / n * 1e3;
  state.counters["ratio_to_nginx"] = push / nginxRead;
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_SnapshotPush100000)->Unit(benchmark::kMillisecond)->Iterations(50);

// The same executable started directly: spawn, read its output, reap.
double runDirectly(const std::string& program) {
  auto t = clock_type::now();
  tolmar::platform::spawnOptions o;
  o.program = program;
  o.argv = {program};
  o.captureOutput = true;
  auto child = tolmar::platform::spawnProcess(o);
  if (!child) std::abort();
  int fd = child->stdoutPipe().get();
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  (void)child->wait();
  return secondsSince(t);
}

void BM_TrivialCommandAddedTime(benchmark::State& state) {
  launcherFixture& f = shared();
  const std::string program = (f.home / ".config" / "TOLMAR" / "Plugins" / "trivial" / "tool").string();
  connection page(f);
  const std::string idle = R"({"page":"tab","document":"doc","ids":[1]})";
  double viaRun = 0, direct = 0, roundTrip = 0;
  for (auto _ : state) {
    auto t = clock_type::now();
    auto r = page.post("/__tolmar_plugins/run", runBody("trivial"));
    viaRun += secondsSince(t);
    if (r.body() != "{\"output\":\"ok\"}\n") state.SkipWithError(("run failed: " + r.body()).c_str());
    direct += runDirectly(program);
    t = clock_type::now();
    r = page.post("/__tolmar_plugins/snapshot", idle);
    roundTrip += secondsSince(t);
    if (r.result_int() != 200) state.SkipWithError(("snapshot failed: " + r.body()).c_str());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["via_run_ms"] = viaRun / n * 1e3;
  state.counters["direct_ms"] = direct / n * 1e3;
  state.counters["idle_snapshot_ms"] = roundTrip / n * 1e3;
  state.counters["added_ms"] = (viaRun - direct) / n * 1e3;
  state.counters["ratio_to_direct"] = viaRun / direct;
}
BENCHMARK(BM_TrivialCommandAddedTime)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_OneGiBOfOutput(benchmark::State& state) {
  // A launcher of its own, so that no earlier benchmark has raised its peak.
  launcherFixture f;
  connection page(f);
  // What a command that writes one line costs the peak, for comparison.
  long trivialBefore = f.peakRSSKiB();
  for (int i = 0; i < 3; ++i) page.post("/__tolmar_plugins/run", runBody("trivial"));
  const long trivialGrowth = f.peakRSSKiB() - trivialBefore;
  double run = 0, peer = 0;
  long growth = 0;
  for (auto _ : state) {
    long before = f.peakRSSKiB();
    auto t = clock_type::now();
    auto r = page.post("/__tolmar_plugins/run", runBody("flood"));
    run += secondsSince(t);
    growth = std::max(growth, f.peakRSSKiB() - before);
    if (r.body() != "{\"error\":\"plugin output exceeded 128 KiB\"}\n") {
      state.SkipWithError(("unexpected answer: " + r.body()).c_str());
    }
    t = clock_type::now();
    tolmar::platform::spawnOptions o;
    o.program = "/bin/sh";
    o.argv = {"/bin/sh", "-c", "head -c 1G /dev/zero > /dev/null"};
    auto child = tolmar::platform::spawnProcess(o);
    if (!child) std::abort();
    (void)child->wait();
    peer += secondsSince(t);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["run_s"] = run / n;
  state.counters["head_to_devnull_s"] = peer / n;
  state.counters["ratio_to_peer"] = run / peer;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
  state.counters["trivial_run_growth_KiB"] = static_cast<double>(trivialGrowth);
}
BENCHMARK(BM_OneGiBOfOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
