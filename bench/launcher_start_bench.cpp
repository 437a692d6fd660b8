// Time from process start to the printed editor URL in serve-only mode, and
// the launcher's resident memory when idle, beside two peers measured in the
// same run: the floor of starting a program that does nothing (/bin/true),
// and Python's http.server started to its "Serving HTTP" line, printed once
// it listens.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/subprocess.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// An empty HOME for the launcher, removed when the program ends.
const fs::path& home() {
  static const tolmar::testkit::scratchFolder h{"tolmar-bench-home"};
  return h.path();
}

std::vector<std::string> environment() {
  return {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
}

// TOLMAR_BENCH_LAUNCHER names another build to measure, such as an earlier
// one beside this, in turns under the same load.
std::string launcherProgram() {
  const char* other = std::getenv("TOLMAR_BENCH_LAUNCHER");
  return other != nullptr && *other != '\0' ? other : TOLMAR_LAUNCHER_BIN;
}

// Starts `argv` and reads its first line, printed once it serves; the child
// stays running.
tolmar::platform::childProcess startToFirstLine(benchmark::State& state, std::vector<std::string> argv,
                                                std::vector<std::string> env) {
  tolmar::platform::spawnOptions o;
  o.program = argv.front();
  o.argv = std::move(argv);
  o.environment = std::move(env);
  o.captureOutput = true;
  auto child = tolmar::platform::spawnProcess(o);
  if (!child.ok()) {
    state.SkipWithError(child.error().message().c_str());
    return {};
  }
  std::string line;
  int fd = child->stdoutPipe().get();
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      state.SkipWithError("no first line");
      break;
    }
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      state.SkipWithError("ended before its first line");
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  return std::move(*child);
}

tolmar::platform::childProcess startLauncher(benchmark::State& state) {
  const std::string program = launcherProgram();
  return startToFirstLine(state, {program, "--serve-only"}, environment());
}

// Resident set size in KiB as ps reports it (on Linux and macOS alike).
double residentKiB(pid_t pid) {
  std::string cmd = "ps -o rss= -p " + std::to_string(pid);
  FILE* ps = ::popen(cmd.c_str(), "r");
  if (!ps) return 0;
  double kib = 0;
  if (std::fscanf(ps, "%lf", &kib) != 1) kib = 0;
  ::pclose(ps);
  return kib;
}

void BM_LauncherStartToURL(benchmark::State& state) {
  for (auto _ : state) {
    auto child = startLauncher(state);
    state.PauseTiming();
    child.kill();
    (void)child.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LauncherStartToURL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_TrueStartToExit(benchmark::State& state) {
  for (auto _ : state) {
    tolmar::platform::spawnOptions o;
    o.program = "/bin/true";
    o.argv = {o.program};
    o.environment = environment();
    auto child = tolmar::platform::spawnProcess(o);
    if (!child.ok() || !child->wait().ok()) state.SkipWithError("cannot run /bin/true");
  }
}
BENCHMARK(BM_TrueStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// On an ephemeral port of 127.0.0.1, serving the empty HOME; unbuffered, so
// the line comes when it is printed, not when the buffer fills.
void BM_PythonHttpServerStartToLine(benchmark::State& state) {
  const auto python = tolmar::platform::findOnPath("python3");
  if (!python) {
    state.SkipWithError("no python3 on PATH");
    return;
  }
  std::vector<std::string> env = environment();
  env.push_back("PYTHONUNBUFFERED=1");
  for (auto _ : state) {
    auto child = startToFirstLine(
        state, {*python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", home().string(), "0"}, env);
    state.PauseTiming();
    child.kill();
    (void)child.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PythonHttpServerStartToLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LauncherIdleRSS(benchmark::State& state) {
  double kib = 0;
  for (auto _ : state) {
    auto child = startLauncher(state);
    ::usleep(300'000);  // settled and idle
    kib = residentKiB(child.pid());
    child.kill();
    (void)child.wait();
  }
  state.counters["idle_RSS_MiB"] = kib / 1024.0;
}
BENCHMARK(BM_LauncherIdleRSS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
