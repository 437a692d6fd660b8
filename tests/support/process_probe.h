// Looking at another process from a test: whether it exists, whether it
// still runs, waiting until it no longer does, and the children of one.
// Header-only and free of any test framework; any thread.
//
// kill(pid, 0) finds a process on every system, a zombie included, so a
// process that is gone by it has been reaped. Where /proc shows a process's
// state (Linux), a zombie also counts as no longer running: an orphan's
// zombie lingers until the system's first process reaps it, which not every
// container's first process does; a Mac's always does.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/scratch_folder.h"

namespace tolmar::testkit {

// Whether the process exists at all: running, or a zombie not yet reaped.
inline bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Running, not merely a zombie waiting for its parent.
inline bool processRunning(pid_t pid) {
  if (!processExists(pid)) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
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

// Whether the process is reaped, not even a zombie, within `limit`.
inline bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (processExists(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process ids of `parent`'s children, zombies included, one a line, by
// pgrep, which both systems have; "?" when pgrep cannot be run.
inline std::string childrenOf(pid_t parent) {
  std::string command = "pgrep -P " + std::to_string(parent);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "?";
  std::string out;
  char buf[256];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // pgrep answers 1 when nothing matched; anything else is a failure.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return "?";
  return out;
}

}  // namespace tolmar::testkit
