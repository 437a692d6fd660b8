// What the load and fault tests share: a process's descriptors and threads
// (process_probe.h) settling back after a load, raising this process's
// descriptor limit, plugins written straight into a registry, and the editor
// page's side of the API against a running launcher.
//
// Every wait here is bounded in time; every loop in count. Traffic goes only
// to 127.0.0.1.
#pragma once

#include <unistd.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/process_probe.h"

namespace tolmar::testkit {

struct processUsage {
  int fds = -1;
  int threads = -1;
  bool operator==(const processUsage&) const = default;
};

inline processUsage usageOf(pid_t pid) { return {descriptorCount(pid), threadCount(pid)}; }

inline std::ostream& operator<<(std::ostream& os, const processUsage& u) {
  return os << u.fds << " descriptors, " << u.threads << " threads";
}

// Polls until the process is back at `baseline` or `limit` passes; the last
// usage seen.
inline processUsage settleTo(pid_t pid, const processUsage& baseline, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  processUsage now = usageOf(pid);
  while (!(now == baseline) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = usageOf(pid);
  }
  return now;
}

// The usage once it has stayed the same for half a second (threads that
// finished their last answer take a moment to go), at most five seconds.
inline processUsage steadyUsage(pid_t pid) {
  processUsage last = usageOf(pid);
  int same = 0;
  for (int i = 0; i < 100 && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    processUsage now = usageOf(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Expects `pid` to settle back to `rest` within `limit`. A usage that could
// not be counted fails: two failed counts would compare equal.
inline void expectBackTo(pid_t pid, const processUsage& rest, std::chrono::milliseconds limit,
                         std::string_view what) {
  ASSERT_TRUE(rest.fds >= 0 && rest.threads >= 0) << "cannot count the descriptors and threads of " << pid;
  EXPECT_EQ(settleTo(pid, rest, limit), rest) << "left behind " << what;
}

// A plugin folder `id` in `registry` with one command `command` whose
// executable bin/tool is the shell script `script`, and manifest arguments
// `args` (a JSON array text).
inline void writePlugin(const fs::path& registry, std::string_view id, std::string_view command,
                        std::string_view script, std::string_view args = "[]") {
  const fs::path folder = registry / std::string(id);
  writeFile(folder / "tolmar.plugin.json",
            std::string(R"({"api_version":1,"id":")") + std::string(id) +
                R"(","name":"Load test plugin","version":"1.0","commands":[{"id":")" + std::string(command) +
                R"(","title":"Run","executable":"bin/tool","args":)" + std::string(args) + "}]}");
  writeScript(folder / "bin" / "tool", script);
}

// The body of a "run" action for tab "tab-1" showing document "model".
inline std::string runBody(std::string_view plugin, std::string_view command) {
  return std::string(R"({"plugin_id":")") + std::string(plugin) + R"(","command_id":")" + std::string(command) +
         R"(","snapshot":{"page":"tab-1","document":"model","ids":[1,2,3]}})";
}

inline constexpr std::string_view snapshotBody = R"({"page":"tab-1","document":"model","ids":[1,2,3]})";

// The gate headers of the editor page for a launcher at `host` with `token`.
inline std::vector<httpHeader> pageGate(const std::string& host, const std::string& token) {
  return {{"Origin", "http://" + host}, {"X-TOLMAR-UI", token}, {"Content-Type", "application/json"}};
}

}  // namespace tolmar::testkit
