// Stdio MCP servers side by side: the launcher with "--mcp", the reference
// server of the MCP project (npm server-everything, run with Node.js), and a
// null server that answers every line with a fixed reply (the floor set by
// the pipes and this driver).
//
// For each server: the cold start (spawn to the initialize reply, median of
// several fresh processes), then on one process sequential round trips of
// "ping" and of "tools/list", one request in flight at a time, after a short
// warm-up, and the peak resident set of that process as the kernel reports
// it when it ends. The
// driver sends no "initialized" notice: the null server would answer it too,
// and none of the measured methods depends on it.
//
//   mcp_bench [round trips per method, default 20000] [cold starts, default 5]
//             [another launcher program, such as an earlier build]
//
// A second launcher, when given, takes its turns with the others, so a
// change is measured before and after in the same conditions.
//
// On a machine busy with other work the scheduler's placement of each server
// process moves the round-trip rates by tens of percent between runs; pinned
// to one CPU (taskset -c 3 mcp_bench), driver and servers share it and the
// ratios hold steady.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/scratch_folder.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct serverConfig {
  std::string label;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// One spawned server and the two pipe ends the driver holds.
class server {
 public:
  static std::optional<server> start(const serverConfig& config) {
    int toChild[2], fromChild[2];
    if (!pipeCloexec(toChild)) return std::nullopt;
    if (!pipeCloexec(fromChild)) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (const std::string& a : config.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : config.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      std::fprintf(stderr, "%s: cannot start %s: %s\n", config.label.c_str(), argv[0], std::strerror(rc));
      return std::nullopt;
    }
    return server(pid, toChild[1], fromChild[0]);
  }

  server(server&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)),
        out_(std::exchange(other.out_, -1)), pending_(std::move(other.pending_)), scanned_(other.scanned_) {}
  server(const server&) = delete;
  ~server() {
    if (pid_ > 0) finish();
  }

  bool send(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line that answers a request; lines the server sends on its own
  // (notifications, requests to the client) carry a "method" and are skipped.
  std::optional<std::string> reply() {
    for (;;) {
      std::optional<std::string> line = readLine();
      if (!line || line->find("\"method\"") == std::string::npos) return line;
    }
  }

  // Closes the server's input, waits for it to end (ending it after five
  // seconds) and returns its peak resident set in bytes.
  long finish() {
    ::close(in_);
    ::close(out_);
    in_ = out_ = -1;
    rusage usage{};
    int status = 0;
    const auto deadline = clock_type::now() + std::chrono::seconds(5);
    pid_t done = 0;
    while ((done = ::wait4(pid_, &status, WNOHANG, &usage)) == 0 && clock_type::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(pid_, SIGTERM);
      while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
#if defined(__APPLE__)
    return usage.ru_maxrss;
#else
    return usage.ru_maxrss * 1024L;
#endif
  }

 private:
  server(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  static bool pipeCloexec(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
  }

  std::optional<std::string> readLine() {
    for (;;) {
      std::size_t lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_;
  int in_;
  int out_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"mcp_bench","version":"1.0.0"}}})"
    "\n";

constexpr int kWarmUp = 2000;
constexpr int kBlock = 500;

bool initialize(server& s, const std::string& label) {
  std::optional<std::string> r;
  if (!s.send(kInitialize) || !(r = s.reply()) || r->find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "%s: no initialize result\n", label.c_str());
    return false;
  }
  return true;
}

// What the driver knows of one server while the measurement runs.
struct contender {
  const serverConfig* config = nullptr;
  bool ok = true;
  std::vector<double> startsMs;
  std::optional<server> process;
  int nextID = 1;
  double pingSeconds = 0;
  double listSeconds = 0;
  double peakRssMiB = 0;

  // Sequential round trips of `method`, adding their time to `seconds`; a
  // missing reply, or one that is not a result, puts the server out.
  void roundTrips(const char* method, int count, double& seconds) {
    if (!ok) return;
    const auto t0 = clock_type::now();
    for (int i = 0; i < count; ++i) {
      std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(nextID++) + R"(,"method":")" + method + "\"}\n";
      std::optional<std::string> r;
      if (!process->send(line) || !(r = process->reply()) || r->find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "%s: %s round trip failed\n", config->label.c_str(), method);
        ok = false;
        return;
      }
    }
    seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  void coldStart() {
    if (!ok) return;
    const auto t0 = clock_type::now();
    std::optional<server> s = server::start(*config);
    ok = s && initialize(*s, config->label);
    if (ok) startsMs.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }

  double medianStartMs() {
    std::sort(startsMs.begin(), startsMs.end());
    return startsMs.empty() ? 0 : startsMs[startsMs.size() / 2];
  }
};

// The machine may be busy with other work. The servers therefore take turns,
// for the cold starts and in blocks of round trips on their live processes,
// so that a disturbance falls on each of them alike.
void measure(std::vector<contender>& servers, int count, int coldStarts) {
  for (int i = 0; i < coldStarts; ++i) {
    for (contender& c : servers) c.coldStart();
  }
  for (contender& c : servers) {
    if (!c.ok) continue;
    if (std::optional<server> s = server::start(*c.config)) c.process.emplace(std::move(*s));
    c.ok = c.process && initialize(*c.process, c.config->label);
    double warmUp = 0;
    c.roundTrips("ping", kWarmUp, warmUp);
  }
  for (const char* method : {"ping", "tools/list"}) {
    for (int done = 0; done < count; done += kBlock) {
      for (contender& c : servers) {
        c.roundTrips(method, std::min(kBlock, count - done), method[0] == 'p' ? c.pingSeconds : c.listSeconds);
      }
    }
  }
  for (contender& c : servers) {
    if (c.process) c.peakRssMiB = static_cast<double>(c.process->finish()) / (1024.0 * 1024.0);
  }
}

std::vector<std::string> inheritedEnvironment(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!home.empty() && (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME="))) continue;
    env.push_back(std::move(entry));
  }
  if (!home.empty()) env.push_back("HOME=" + home);
  return env;
}

void printRatio(const char* what, double ratio, const char* target, bool met) {
  std::printf("  %-44s %10.4f   target %-8s %s\n", what, ratio, target, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int coldStarts = argc > 2 ? std::atoi(argv[2]) : 5;
  if (count <= 0 || coldStarts <= 0) {
    std::fprintf(stderr, "usage: mcp_bench [round trips] [cold starts]\n");
    return 2;
  }

  // The launcher gets a throw-away home, so its registry is empty and new.
  const tolmar::testkit::scratchFolder homeFolder{"tolmar-mcp-bench"};
  const std::string home = homeFolder.str();
  const std::string everything = std::string(TOLMAR_SOURCE_DIR) +
                                 "/tests/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  std::vector<serverConfig> configs = {
      {"launcher", {TOLMAR_LAUNCHER_BIN, "--mcp"}, inheritedEnvironment(home)},
      {"server-everything", {"node", everything, "stdio"}, inheritedEnvironment({})},
      {"null server", {TOLMAR_MCP_NULL_SERVER_BIN}, inheritedEnvironment({})},
  };
  if (argc > 3) configs.push_back({"other launcher", {argv[3], "--mcp"}, inheritedEnvironment(home)});
  std::vector<contender> servers(configs.size());
  for (std::size_t i = 0; i < configs.size(); ++i) servers[i].config = &configs[i];
  measure(servers, count, coldStarts);

  std::printf("%d sequential round trips per method in blocks of %d, servers in turn; cold start = median of %d\n\n",
              count, kBlock, coldStarts);
  std::printf("%-18s %14s %12s %16s %14s\n", "server", "cold start ms", "ping/s", "tools/list/s", "peak RSS MiB");
  for (contender& c : servers) {
    if (!c.ok) {
      std::printf("%-18s %14s\n", c.config->label.c_str(), "failed");
      continue;
    }
    std::printf("%-18s %14.2f %12.0f %16.0f %14.2f\n", c.config->label.c_str(), c.medianStartMs(), count / c.pingSeconds,
                count / c.listSeconds, c.peakRssMiB);
  }

  contender& launcher = servers[0];
  contender& reference = servers[1];
  contender& null = servers[2];
  std::printf("\nratios (same run)\n");
  if (launcher.ok && null.ok) {
    // Rates are count / seconds, so the ratio of rates is the inverse ratio of times.
    double ping = null.pingSeconds / launcher.pingSeconds;
    double list = null.listSeconds / launcher.listSeconds;
    printRatio("launcher ping rate / null server rate", ping, "-", true);
    printRatio("launcher tools/list rate / null server rate", list, ">= 0.7", list >= 0.7);
  }
  if (servers.size() > 3 && servers[3].ok && launcher.ok && null.ok) {
    contender& other = servers[3];
    printRatio("other launcher ping rate / null server rate", null.pingSeconds / other.pingSeconds, "-", true);
    printRatio("other launcher tools/list rate / null rate", null.listSeconds / other.listSeconds, "-", true);
    printRatio("launcher tools/list rate / other launcher rate", other.listSeconds / launcher.listSeconds, "-",
               true);
  }
  if (launcher.ok && reference.ok) {
    double start = launcher.medianStartMs() / reference.medianStartMs();
    double rss = launcher.peakRssMiB / reference.peakRssMiB;
    printRatio("launcher cold start / reference cold start", start, "< 0.02", start < 0.02);
    printRatio("launcher peak RSS / reference peak RSS", rss, "< 0.05", rss < 0.05);
    printRatio("launcher ping rate / reference ping rate", reference.pingSeconds / launcher.pingSeconds, "-", true);
    printRatio("launcher tools/list rate / reference rate", reference.listSeconds / launcher.listSeconds, "-", true);
  }
  return launcher.ok && reference.ok && null.ok ? 0 : 1;
}
