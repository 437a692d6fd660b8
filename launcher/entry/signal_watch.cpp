#include "entry/signal_watch.h"

#include <pthread.h>

#include <utility>

namespace tolmar::entry {

signalWatch::signalWatch(std::function<void()> onEnd, std::function<void()> onChild)
    : signalWatch(std::move(onEnd), std::move(onChild), std::defer_lock) {
  start();
}

signalWatch::signalWatch(std::function<void()> onEnd, std::function<void()> onChild, std::defer_lock_t)
    : onEnd_(std::move(onEnd)), onChild_(std::move(onChild)) {
  sigemptyset(&set_);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set_, sig);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

void signalWatch::start() { thread_ = std::thread([this] { watch(); }); }

signalWatch::~signalWatch() {
  stopping_.store(true);
  if (thread_.joinable()) {
    // A signal aimed at the watch's thread alone wakes its sigwait.
    pthread_kill(thread_.native_handle(), SIGCHLD);
    thread_.join();
  }
  // Whatever came after the watch ended is taken here: the launcher is on
  // its way out, and the signals' default actions would cut that short.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    if (sigismember(&pending, sig) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    int taken = 0;
    sigwait(&one, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void signalWatch::watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (sig == SIGCHLD) {
      if (onChild_) onChild_();
      continue;
    }
    int none = 0;
    if (received_.compare_exchange_strong(none, sig) && onEnd_) onEnd_();
  }
}

}  // namespace tolmar::entry
