// "--list-plugins" on a registry of 200 plugins with 5 commands each, timed
// as a whole process (start, list, write, exit); target under 50 ms. Peers in
// the same run: the same launcher with "--help" (start and exit only), and the
// listing alone, in process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_store.h"
#include "tests/support/scratch_folder.h"

// Builds one throw-away registry and times reading it three ways: two benchmarks spawn the
// launcher and wait for it to exit, and the third calls the catalog store directly. They share a
// single fixture, created by the first call to shared(). The spawned launcher finds the registry
// through the fixture's HOME, while the in-process store is given its path.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPlugins = 200;
constexpr int kCommands = 5;

// `folder` must stay declared before `home`: members are initialised in declaration order, and
// `home` takes its path from it.
struct fixture {
  tolmar::testkit::scratchFolder folder{"tolmar-bench"};
  fs::path home = folder.path();
  // The launcher is told only HOME, so this path must match the one it derives itself. runLauncher
  // discards the output and would not show a mismatch.
  fs::path registry;
  std::vector<std::string> env;

  fixture() {
#if defined(__APPLE__)
    registry = home / "Library" / "Application Support" / "TOLMAR" / "Plugins";
#else
    registry = home / ".config" / "TOLMAR" / "Plugins";
#endif
    for (int p = 0; p < kPlugins; ++p) {
      std::string id = "plugin-" + std::to_string(p);
      fs::path dir = registry / id;
      std::string manifest = R"({"api_version":1,"id":")" + id + R"(","name":"Plugin )" +
                             std::to_string(p) + R"(","version":"1.0.)" + std::to_string(p) +
                             R"(","description":"A plugin for the benchmark","commands":[)";
      for (int c = 0; c < kCommands; ++c) {
        std::string cmd = "command-" + std::to_string(c);
        fs::path exe = dir / "bin" / cmd;
        tolmar::testkit::writeScript(exe, "#!/bin/sh\necho " + cmd + "\n");
        if (c) manifest += ",";
        manifest += R"({"id":")" + cmd + R"(","title":"Command )" + std::to_string(c) +
                    R"(","executable":"bin/)" + cmd + R"(","args":["--fast"]})";
      }
      tolmar::testkit::writeFile(dir / "tolmar.plugin.json", manifest + "]}");
    }
    env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

// Runs the launcher with `arg` to its end; its output goes to /dev/null.
void runLauncher(const std::string& arg, benchmark::State& state) {
  // These pointers refer to strings owned by the shared fixture, so they stay valid through the
  // spawn; the list must end with a null.
  std::vector<char*> envp;
  for (std::string& e : shared().env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TOLMAR_LAUNCHER_BIN;
  std::string a = arg;
  char* argv[] = {program.data(), a.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn returns the error number itself. On failure `pid` is not set, so the wait belongs
  // to the other branch only.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    state.SkipWithError("cannot start the launcher");
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as a failure too, not just a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("launcher failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

void ListPluginsProcess(benchmark::State& state) {
  // Builds the fixture before the loop; otherwise the first timed iteration would include writing
  // 200 manifests and 1000 scripts.
  shared();
  for (auto _ : state) runLauncher("--list-plugins", state);
}

void HelpProcess(benchmark::State& state) {
  shared();
  for (auto _ : state) runLauncher("--help", state);
}

void ListInProcess(benchmark::State& state) {
  tolmar::catalogStore store{"", shared().registry.string()};
  auto check = store.list();
  // Checked once, untimed: all 200 plugins must be listed with no errors, or the figure would
  // describe a different workload.
  if (!check || check->find("plugins")->items().size() != kPlugins ||
      !check->find("errors")->items().empty()) {
    state.SkipWithError("the registry does not list 200 valid plugins");
    return;
  }
  for (auto _ : state) {
    auto r = store.list();
    benchmark::DoNotOptimize(r);
  }
}

// Wall-clock time is needed because the work happens in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(ListPluginsProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HelpProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
