// Threads for work that may block for minutes, such as the editor API's
// requests, which can wait on a plugin command or on the page.
//
// A task never waits for another task: it goes to an idle thread, or to a
// new one when none idles. Threads start only on demand, so a pool that is
// given no task starts none. A thread whose task is done stays warm (its
// stack and its thread-local buffers, such as the JSON reader's) while fewer
// than `kept` threads idle, and otherwise ends; a thread that idles for
// `idleLife` ends too, unless no more than `warm` threads idle. Past the cap
// a task still gets a thread of its own, because one request may wait on
// another (a selection request waits for the page's snapshot push).
//
// `post` and `stop` may be called from any thread but a task of the pool.
// Ended threads are joined by the next `post` and by `stop`, which also
// waits for every running task: first end whatever a task may wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "common/base/thread_annotations.h"

namespace tolmar::server {

struct workerLimits {
  std::size_t kept = 8;  // idle threads kept at most
  std::size_t warm = 2;  // idle threads kept however long they idle
  std::chrono::milliseconds idleLife{30'000};
};

class workerPool {
 public:
  explicit workerPool(workerLimits limits);
  ~workerPool();  // stop()
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Runs `task` on a thread of the pool; `task` must not throw. False, with
  // `task` not run, once stopped. Throws std::system_error, with `task` not run, when no thread
  // idles and none can be started.
  bool post(std::function<void()> task) TOLMAR_EXCLUDES(mu_);

  // Starts idle threads until `warm` idle, so that the threads at rest are
  // the same before the first task and after a burst of them. Throws
  // std::system_error when a thread cannot be started.
  void warmUp() TOLMAR_EXCLUDES(mu_);

  // Refuses further tasks, ends the idle threads, waits for the running
  // tasks and joins every thread. Idempotent.
  void stop() TOLMAR_EXCLUDES(mu_);

  // Threads started and not yet ended, and how many of them idle.
  std::size_t threads() const TOLMAR_EXCLUDES(mu_);
  std::size_t idle() const TOLMAR_EXCLUDES(mu_);

 private:
  struct worker {
    std::function<void()> task;  // set by post on an idle worker
    CondVar wake;
    std::thread thread;
  };

  void loop(worker* self) TOLMAR_EXCLUDES(mu_);
  void joinEnded() TOLMAR_EXCLUDES(mu_);

  const workerLimits limits_;
  mutable Mutex mu_;
  bool stopping_ TOLMAR_GUARDED_BY(mu_) = false;
  std::list<worker> workers_ TOLMAR_GUARDED_BY(mu_);  // the threads not yet ended
  std::vector<worker*> idle_ TOLMAR_GUARDED_BY(mu_);  // the last one idled most recently
  std::vector<std::thread> ended_ TOLMAR_GUARDED_BY(mu_);
  CondVar allEnded_;  // while stopping, when workers_ empties
};

}  // namespace tolmar::server
