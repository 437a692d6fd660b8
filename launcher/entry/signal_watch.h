// signalWatch: the launcher's end on SIGTERM, SIGINT and SIGHUP, and the
// collection of ended browser processes on SIGCHLD.
//
// Making it blocks those four signals in the calling thread, which must be
// the only thread of the process (so every thread started later inherits
// the mask and the signals reach no one but this watch), and starts a thread
// of its own that takes them with sigwait; made with `std::defer_lock`, the
// thread starts with `start` instead, and signals that come before wait,
// blocked, until then. The first termination signal
// calls `onEnd` once; later ones are absorbed, as the launcher is already
// ending. Every SIGCHLD calls `onChild`. Both callbacks run on the watch's
// thread. Destruction ends and joins that thread, takes the signals of the
// set that are still pending, and restores the calling thread's mask: make
// and destroy it on the same thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tolmar::entry {

class signalWatch {
 public:
  signalWatch(std::function<void()> onEnd, std::function<void()> onChild);
  signalWatch(std::function<void()> onEnd, std::function<void()> onChild, std::defer_lock_t);
  ~signalWatch();
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  // Starts the watch's thread, once, from the thread that made the watch.
  void start();

  // The termination signal that came, or 0.
  int received() const { return received_.load(); }

 private:
  void watch();

  std::function<void()> onEnd_;
  std::function<void()> onChild_;
  sigset_t set_;
  sigset_t previous_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace tolmar::entry
