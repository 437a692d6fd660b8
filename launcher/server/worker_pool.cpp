/*
 * Hands each task to the worker that idled last, or starts a new thread when none idles. Tasks
 * change hands under mu_ but run without it, so a long task holds up neither posting nor other
 * workers. A thread cannot join itself: when it ends, it moves its handle to ended_ and erases its
 * own entry, and the next post or stop joins it.
 */
#include "server/worker_pool.h"

#include <algorithm>

namespace tolmar::server {

using clock_type = std::chrono::steady_clock;

workerPool::workerPool(workerLimits limits) : limits_(limits) {}

workerPool::~workerPool() { stop(); }

bool workerPool::post(std::function<void()> task) {
  joinEnded();
  MutexLock lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->wake.notifyOne();
    return true;
  }
  worker& w = workers_.emplace_back();
  w.task = std::move(task);
  try {
    // The new thread waits for `mu_` before it looks at `w`, so `w.thread`
    // is set by then.
    w.thread = std::thread([this, self = &w] { loop(self); });
  } catch (...) {
    // The lock has been held since the entry was added, so the last entry is still this one. Left
    // behind, it would keep stop waiting for a thread that never ran.
    workers_.pop_back();
    throw;
  }
  return true;
}

void workerPool::warmUp() {
  MutexLock lock(mu_);
  while (!stopping_ && idle_.size() < limits_.warm) {
    worker& w = workers_.emplace_back();
    try {
      w.thread = std::thread([this, self = &w] { loop(self); });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
    idle_.push_back(&w);
  }
}

void workerPool::loop(worker* self) {
  std::function<void()> task;
  MutexLock lock(mu_);
  for (;;) {
    clock_type::time_point deadline = clock_type::now() + limits_.idleLife;
    bool expired = false;
    while (!self->task && !stopping_ && !expired) {
      if (self->wake.waitUntil(mu_, deadline) || clock_type::now() < deadline) continue;
      // Idle for its whole life: it ends unless the warm threads would be
      // fewer than asked.
      expired = idle_.size() > limits_.warm;
      deadline = clock_type::now() + limits_.idleLife;
    }
    if (!self->task) break;
    task = std::move(self->task);
    self->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the thread idles
    lock.lock();
    // With kept = 3 and six tasks finishing together, the first three workers go idle and the
    // other three end here.
    if (stopping_ || idle_.size() >= limits_.kept) break;
    idle_.push_back(self);
  }
  idle_.erase(std::remove(idle_.begin(), idle_.end(), self), idle_.end());
  // The handle must leave the entry before the entry is erased, because destroying a joinable
  // std::thread terminates the process. After the erase, self dangles.
  ended_.push_back(std::move(self->thread));
  workers_.remove_if([self](const worker& w) { return &w == self; });
  if (stopping_ && workers_.empty()) allEnded_.notifyAll();
}

void workerPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

void workerPool::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (worker* w : idle_) w->wake.notifyOne();
    idle_.clear();
    while (!workers_.empty()) allEnded_.wait(mu_);
  }
  joinEnded();
}

std::size_t workerPool::threads() const {
  MutexLock lock(mu_);
  return workers_.size();
}

std::size_t workerPool::idle() const {
  MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace tolmar::server
