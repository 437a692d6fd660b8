// The idle watchdog: closes the web server when no counted request came for
// 900 seconds, looking every 60 seconds.
//
// The logic (`watchIdle`) runs on ticks from a `tickSource`, so a test drives
// it with hand-made tick times instead of waiting fifteen minutes;
// `idleWatchdog` runs it on a thread of its own with a real ticker. It reads
// the last-activity stamp (Unix seconds) with atomic loads; the stamp is
// written by the request handler on other threads. `stopSignal` is closed by
// its owner when the desktop role ends; the watchdog only waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/base/thread_annotations.h"

namespace tolmar::window {

using wallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds idleTick{60};
inline constexpr std::chrono::seconds idleLimit{900};

// A signal that is only ever closed; waiters wake at once. Any thread.
class stopSignal {
 public:
  void close();
  bool closed() const;
  // True when closed before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool closed_ TOLMAR_GUARDED_BY(mu_) = false;
};

// Blocks until the next tick and returns the wall-clock time it carries, or
// nothing when the ticks have ended (the stop signal closed).
class tickSource {
 public:
  virtual ~tickSource() = default;
  virtual std::optional<wallTime> next() = 0;
};

// Ticks every `interval` from its making; ticks missed while nobody waited
// are dropped. Ends when `stop` is closed.
class intervalTicker : public tickSource {
 public:
  intervalTicker(const stopSignal& stop, std::chrono::milliseconds interval);
  std::optional<wallTime> next() override;

 private:
  const stopSignal& stop_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t count_ = 0;
};

// True when the tick comes `limit` or more after the start of the second
// recorded in the stamp.
bool idleTooLong(wallTime tick, std::int64_t stampSeconds, std::chrono::seconds limit = idleLimit);

// Waits for ticks until one finds the server idle for `limit` (then calls
// `closeServer` once and returns true) or the ticks end (returns false).
bool watchIdle(tickSource& ticks, const std::atomic<std::int64_t>& lastActivity,
               const std::function<void()>& closeServer, std::chrono::seconds limit = idleLimit);

// watchIdle on a thread of its own. Destruction closes `stop` (if its owner
// has not yet) and joins the thread.
class idleWatchdog {
 public:
  idleWatchdog(std::shared_ptr<stopSignal> stop, std::shared_ptr<const std::atomic<std::int64_t>> lastActivity,
               std::function<void()> closeServer, std::chrono::milliseconds tick = idleTick,
               std::chrono::seconds limit = idleLimit);
  ~idleWatchdog();
  idleWatchdog(const idleWatchdog&) = delete;
  idleWatchdog& operator=(const idleWatchdog&) = delete;

 private:
  std::shared_ptr<stopSignal> stop_;
  std::thread thread_;
};

}  // namespace tolmar::window
