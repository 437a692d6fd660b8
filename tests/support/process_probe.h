// Looking at another process from a test: whether it exists, whether it
// still runs, waiting until it no longer does, the children of one, and how
// many descriptors and threads it holds. Header-only and free of any test
// framework; any thread.
//
// kill(pid, 0) finds a process on every system, a zombie included, so a
// process that is gone by it has been reaped. Where /proc shows a process's
// state (Linux), a zombie also counts as no longer running: an orphan's
// zombie lingers until the system's first process reaps it, which not every
// container's first process does; a Mac's always does.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_folder.h"

#if defined(__APPLE__)
#include <libproc.h>
#endif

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

#if defined(__linux__)
namespace detail {
// Entries of /proc/<pid>/<what>, or -1 when it cannot be read.
inline int procEntries(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}
}  // namespace detail
#endif

// The open descriptors of `pid`, or -1 when the system will not tell (the
// process is gone, or belongs to someone else). A caller that compares two
// counts checks for -1 first: two failed counts are equal.
inline int descriptorCount(pid_t pid) {
#if defined(__linux__)
  return detail::procEntries(pid, "fd");
#elif defined(__APPLE__)
  // The first call sizes the list with room to spare; the second fills it
  // and answers the bytes it used.
  const int room = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return -1;
  std::vector<proc_fdinfo> list(static_cast<std::size_t>(room) / sizeof(proc_fdinfo) + 1);
  const int used = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list.data(),
                                  static_cast<int>(list.size() * sizeof(proc_fdinfo)));
  if (used <= 0) return -1;
  return used / static_cast<int>(sizeof(proc_fdinfo));
#else
  (void)pid;
  return -1;
#endif
}

// The threads of `pid`, or -1 when the system will not tell.
inline int threadCount(pid_t pid) {
#if defined(__linux__)
  return detail::procEntries(pid, "task");
#elif defined(__APPLE__)
  proc_taskinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) return -1;
  return info.pti_threadnum;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace tolmar::testkit
