// Starting a trivial child (/bin/true, started and waited for) as the
// launcher starts every plugin, browser and system tool. The peer is the
// same start while the process runs with the open-file limit it was started
// with (posix_spawn, where the system has the file actions); the figure under
// test is the start while the limit is changed, as the launcher's raised one
// is, which forks so that the child can set the start limit itself. Fork
// copies the parent's page tables, so both run beside a touched memory
// ballast (MiB, the first argument) and a number of open descriptors (the
// second), the way a launcher holding many connections looks.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/subprocess.h"

namespace {

using namespace tolmar::platform;

void spawnTrue(benchmark::State& state, bool limitChanged) {
  const std::size_t ballastBytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> ballast(new char[ballastBytes + 1]);
  std::memset(ballast.get(), 1, ballastBytes + 1);
  benchmark::DoNotOptimize(ballast.get());
  std::vector<uniqueFd> open;
  for (int64_t i = 0; i < state.range(1); ++i) open.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  rlimit start{};
  ::getrlimit(RLIMIT_NOFILE, &start);
  if (limitChanged) {
    // One below the start limit differs from it as much as a raise does.
    rlimit changed{start.rlim_cur - 1, start.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &changed) != 0) {
      state.SkipWithError("cannot change the open-file limit");
      return;
    }
  }
  const spawnOptions options{"/bin/true", {"true"}, std::nullopt, "", false};
  for (auto _ : state) {
    auto child = spawnProcess(options);
    if (!child.ok() || !child->wait().ok()) {
      state.SkipWithError("the child did not start or end");
      break;
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &start);
}

void ArgsOfALauncher(benchmark::internal::Benchmark* b) {
  b->Args({0, 0})->Args({64, 1000})->Args({512, 1000})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK_CAPTURE(spawnTrue, start_limit_peer, false)->Apply(ArgsOfALauncher);
BENCHMARK_CAPTURE(spawnTrue, changed_limit, true)->Apply(ArgsOfALauncher);

}  // namespace

BENCHMARK_MAIN();
