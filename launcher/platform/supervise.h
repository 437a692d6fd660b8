// Supervising a child process (subprocess.h) to its end: both output pipes
// drained by one poll loop into capped buffers, under a deadline, with a
// grace for pipes that outlive the child; and the set of children an owner
// can stop at its own end. The plugin command runner (catalog/) and the path
// chooser (host/) start their children through these.
//
// Supervision keeps no state between calls and blocks only its calling
// thread; the buffers are touched by that thread alone. `runningChildren` is
// the one shared piece: the children being supervised right now, so that
// their owner's end can stop them. Failures are values: a child that cannot
// be started or waited for is the outcome's status, never an exception.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "platform/subprocess.h"

namespace tolmar::platform {

// Keeps at most `limit` bytes of a stream and records that it dropped some.
struct packageOutput {
  std::string buf;
  bool overflow = false;
  std::size_t limit = 131072;

  // Takes the whole block, always: what does not fit is dropped, so a full
  // buffer never stops or blocks the writer.
  std::size_t write(std::string_view block);
};

// How supervision of a child ended.
struct childOutcome {
  // The child's end, or why it could not be learned.
  Result<exitStatus> status = Error("child was not waited for");
  bool deadlineExceeded = false;  // the deadline passed and the child was killed
  bool outputIncomplete = false;  // the pipes were still open after the grace time
  bool stopped = false;           // its stop flag was seen raised during supervision
};

// The supervised children of one owner (the window's pluginHost), each the
// leader of a process group of its own. While the owner lives, a child's end
// ends nothing else: what it started may outlive it.
//
// A group is stopped in one way only, whoever asks: SIGTERM, then SIGKILL
// once the set's `grace` has passed or as soon as the leader has ended,
// whichever comes first. One child is stopped when the stop flag it entered
// with is raised (a cancel); `endAll`, the owner's end, stops every child and
// kills those that enter later at once. A child enters before it is started,
// so one that runs while the end begins is among those stopped politely.
//
// Any thread. `mu_` is held only around non-blocking calls (kill, a waitpid
// that does not wait), never while waiting; a child is signalled only while
// it is unreaped, so its process group id cannot belong to anyone else.
class runningChildren {
 public:
  class entry;

  explicit runningChildren(std::chrono::milliseconds grace = std::chrono::seconds(2)) : grace_(grace) {}
  runningChildren(const runningChildren&) = delete;
  runningChildren& operator=(const runningChildren&) = delete;

  // Blocks for at most the grace (plus the waits of a few system calls).
  void endAll() TOLMAR_EXCLUDES(mu_);
  bool ending() const TOLMAR_EXCLUDES(mu_);

 private:
  friend class entry;
  using time_point = std::chrono::steady_clock::time_point;
  struct record {
    childProcess* child = nullptr;      // none while it is being started
    bool ended = false;                 // reaped: its pid is no longer ours to signal
    std::optional<time_point> killAt;  // stopping: SIGTERM sent, SIGKILL due then
    bool killed = false;                // the group has had its SIGKILL
  };
  // The two steps of a stop; both do nothing to a reaped child, and on one
  // being started are owed until it is there.
  void terminate(record& r, time_point now) TOLMAR_REQUIRES(mu_);
  void kill(record& r) TOLMAR_REQUIRES(mu_);

  const std::chrono::milliseconds grace_;
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  bool ending_ TOLMAR_GUARDED_BY(mu_) = false;
  std::list<record> records_ TOLMAR_GUARDED_BY(mu_);
};

// One child in a runningChildren set, from just before its start until it
// is reaped or let go; leaves the set on destruction. `stop`, when given, is
// the child's stop flag, raised by any thread and looked at by tryWait.
class runningChildren::entry {
 public:
  explicit entry(runningChildren& set, const std::atomic<bool>* stop = nullptr);
  ~entry();
  // The child has been started: the steps of a stop that began meanwhile
  // are taken now. Once, before any other call.
  void started(childProcess& child);
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;

  // The child's status once it has ended (it is then reaped), else none.
  // Begins the stop when the flag has been raised, and while the child is
  // stopping, kills the rest of its group before the reap.
  std::optional<exitStatus> tryWait();
  // Out of the set before a wait that blocks; an unreaped child that is
  // stopping has its group killed first.
  void leave();
  bool hasStopFlag() const { return stop_ != nullptr; }
  // Whether the stop flag has been raised.
  bool stopAsked() const { return stop_ && stop_->load(std::memory_order_acquire); }

 private:
  runningChildren& set_;
  childProcess* child_ = nullptr;
  const std::atomic<bool>* stop_;
  std::list<record>::iterator it_;
  bool in_ = true;
};

// Waits until `child` has ended and both its output pipes (taken over from
// it) have closed, copying what arrives into `out` and `err`. When `deadline`
// passes first the child itself is killed at once (not what it started).
// Pipes still open `grace` after the child's end or the kill, whichever came
// first, are closed and the wait ends; when the entry's stop flag is raised
// after the child's end, at once. The child is always reaped; with an
// `entry`, through it, which is asked every few milliseconds while the child
// runs.
childOutcome superviseChild(childProcess& child, std::chrono::steady_clock::time_point deadline,
                            std::chrono::milliseconds grace, packageOutput& out,
                            packageOutput& err, runningChildren::entry* entry = nullptr);

// Starts `options` with captured output and supervises it as above. With
// `children`, the child leads a process group of its own and belongs to that
// set while it runs, with `stop` as its stop flag. A failed start is the
// outcome's status.
childOutcome runSupervised(spawnOptions options, std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds grace, packageOutput& out,
                           packageOutput& err, runningChildren* children = nullptr,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace tolmar::platform
