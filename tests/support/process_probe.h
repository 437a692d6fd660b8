// Looking at another process from a test, through /proc (Linux): whether it
// still runs, and waiting until it no longer does. Header-only and free of
// any test framework; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/scratch_folder.h"

namespace tolmar::testkit {

// Running, not merely a zombie waiting for its parent.
inline bool processRunning(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

// Whether the process stops running within `limit`.
inline bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (processRunning(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolmar::testkit
