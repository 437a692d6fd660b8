// Knowing that a path is still missing without looking at it again.
//
// A `pathWatch` follows the folder a path lies in, or, while that folder is
// missing, the nearest folder above it that exists. `arm` starts watching
// afresh and comes before a look at the path; `quiet` then tells, with one
// call that never blocks, whether the folder's entries have stayed as they
// were since: nothing added, removed or renamed in it, the folder itself not
// removed, renamed or replaced, and no notice lost by an overflowing queue.
// Whatever the writer finished before the call is seen: the system queues
// its notices as part of the change itself. So a path found missing after
// `arm` is still missing while `quiet` says so.
//
// What the watch does not see: a change inside a file that stays in place, a
// folder higher up moved or replaced, a link on the way pointed elsewhere.
// A path that was found present must be looked at again.
//
// Linux watches with inotify, macOS with kqueue; elsewhere `arm` fails and
// `quiet` is never true, so the caller looks every time. On Linux a notice
// also raises SIGIO at the arming thread, whose handler only counts it, so
// that `quiet` is a look at that count rather than a system call; where the
// process gave SIGIO a meaning of its own, or the thread blocks it, the
// notices are read instead. A call interrupted by that signal goes on
// (SA_RESTART); one that never restarts (poll, a timed wait) fails with
// EINTR, which the launcher's calls all retry.
//
// One owner, one thread: the thread that arms is the one that asks. The
// descriptors are closed with the watch.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace tolmar::platform {

class pathWatch {
 public:
  explicit pathWatch(std::string path) : path_(std::move(path)) {}
  pathWatch(const pathWatch&) = delete;
  pathWatch& operator=(const pathWatch&) = delete;

  // Drops the earlier watch and what it noticed, and watches the path's
  // folder or its nearest existing ancestor. False when nothing can be
  // watched here (no facility, no descriptors or watches left, no folder).
  bool arm();

  // True while nothing has been noticed since a successful `arm`; once
  // false, false until the next `arm`.
  bool quiet();

 private:
  std::string path_;
  uniqueFd queue_;
  uniqueFd folder_;  // kept open where the system watches an open folder
  bool armed_ = false;
  std::optional<unsigned> counted_;  // the notices counted at the arm, where they are
};

}  // namespace tolmar::platform
