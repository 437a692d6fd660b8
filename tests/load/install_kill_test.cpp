// "--install-plugin" of a large plugin, with the launcher killed (SIGKILL) at
// random moments, fifty times. Whatever the moment, the registry holds the
// plugin either completely or not at all, at most with hidden staging
// folders beside it, and "--list-plugins" succeeds without errors.
//
// The moments are drawn uniformly from the start of the process to half as
// long again as a whole install takes; the seed is printed, and TOLMAR_SEED
// repeats a run.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "common/json/json.h"
#include "load/load_support.h"
#include "platform/subprocess.h"

namespace tolmar::testkit {
namespace {

using clock = std::chrono::steady_clock;

// Relative path of every file under `root` with its content, and of every
// folder with an empty marker.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<folder>") : readFile(e.path());
  }
  return out;
}

TEST(interruptedInstall, KilledAtRandomMomentsLeavesAWholePluginOrNone) {
  scratchFolder home{"tolmar-kill-home"};
  scratchFolder source{"tolmar-kill-source"};
  const fs::path registry = home / ".config" / "TOLMAR" / "Plugins";
  const std::vector<std::string> env = baseEnvironment(home.path());

  // About 16 MiB in 2000 files over 40 folders.
  writePlugin(source.path(), "big", "go", "#!/bin/sh\necho big\n");
  const fs::path plugin = source / "big";
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      writeFile(plugin / ("data" + std::to_string(d)) / ("part" + std::to_string(f) + ".bin"),
                std::string(8192, static_cast<char>('a' + (d + f) % 26)));
    }
  }
  const auto expected = treeOf(plugin);
  const std::string manifest = (plugin / "tolmar.plugin.json").string();

  // One undisturbed install sets the time scale.
  const auto t0 = clock::now();
  programResult whole = runProgram(TOLMAR_LAUNCHER_BIN, {"--install-plugin", manifest}, env, {}, 60s);
  const auto full = clock::now() - t0;
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  ASSERT_EQ(treeOf(registry / "big"), expected);
  fs::remove_all(registry / "big");

  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TOLMAR_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 3 / 2);
  std::cout << "install kill: seed " << seed << ", a whole install takes "
            << std::chrono::duration_cast<std::chrono::milliseconds>(full).count() << " ms\n";

  int complete = 0, staged = 0, nothing = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    platform::spawnOptions o;
    o.program = TOLMAR_LAUNCHER_BIN;
    o.argv = {o.program, "--install-plugin", manifest};
    o.environment = env;
    auto child = platform::spawnProcess(o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    child->kill();
    ASSERT_TRUE(child->wait().ok());

    bool whole = false, staging = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(registry, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".install-")) {
        staging = true;
      } else if (name == "big") {
        whole = true;
        EXPECT_TRUE(treeOf(e.path()) == expected) << "a partial plugin in the registry";
      } else {
        ADD_FAILURE() << "unexpected registry entry " << name;
      }
    }

    programResult list = runProgram(TOLMAR_LAUNCHER_BIN, {"--list-plugins"}, env, {}, 30s);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    Result<json::Value> listed = json::parse(list.out);
    ASSERT_TRUE(listed.ok()) << list.out;
    EXPECT_EQ(json::write(*listed->find("errors")), "[]");
    EXPECT_EQ(listed->find("plugins")->items().size(), whole ? 1u : 0u) << list.out;

    complete += whole;
    staged += staging && !whole;
    nothing += !staging && !whole;
    // The next round installs afresh.
    for (const auto& e : fs::directory_iterator(registry, ec)) fs::remove_all(e.path());
  }
  std::cout << "install kill: 50 rounds, " << complete << " whole plugins, " << staged
            << " with only a staging folder, " << nothing << " with nothing\n";
}

}  // namespace
}  // namespace tolmar::testkit
