/*
 * Calls closeServer once the last activity lies at least the limit in the past. The watchdog's
 * thread draws ticks from intervalTicker and compares each with the shared activity stamp. The
 * ticker sleeps on stopSignal, so closing that signal wakes it at once and ends the loop without
 * calling closeServer.
 */
#include "window/idle_watchdog.h"

namespace tolmar::window {

void stopSignal::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notifyAll();
}

bool stopSignal::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool stopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  while (!closed_) {
    if (!cv_.waitUntil(mu_, deadline)) return closed_;
  }
  return true;
}

intervalTicker::intervalTicker(const stopSignal& stop, std::chrono::milliseconds interval)
    : stop_(stop), interval_(interval), start_(std::chrono::steady_clock::now()) {}

std::optional<wallTime> intervalTicker::next() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  // Ticks fall on multiples of the interval from the start, and missed ones are skipped: with 1 s
  // ticks and 2.5 s elapsed, due is 3. The interval must not be zero.
  std::int64_t due = elapsed / interval_ + 1;
  if (due <= count_) due = count_ + 1;
  count_ = due;
  if (stop_.waitUntil(start_ + interval_ * due)) return std::nullopt;
  return std::chrono::system_clock::now();
}

bool idleTooLong(wallTime tick, std::int64_t stampSeconds, std::chrono::seconds limit) {
  // A stamp after the tick (a clock set back) is no idle time, and is never
  // converted, so no stamp can overflow the clock's resolution.
  const auto tickSeconds = std::chrono::floor<std::chrono::seconds>(tick.time_since_epoch()).count();
  if (stampSeconds > tickSeconds) return false;
  const wallTime stamp{std::chrono::seconds(stampSeconds)};
  // Fractions of a second count: with stamp 100 and a limit of 60 s, a tick at 159.9 is too early
  // and one at 160 is enough.
  return tick - stamp >= limit;
}

bool watchIdle(tickSource& ticks, const std::atomic<std::int64_t>& lastActivity,
               const std::function<void()>& closeServer, std::chrono::seconds limit) {
  while (auto tick = ticks.next()) {
    if (idleTooLong(*tick, lastActivity.load(), limit)) {
      closeServer();
      return true;
    }
  }
  return false;
}

idleWatchdog::idleWatchdog(std::shared_ptr<stopSignal> stop,
                           std::shared_ptr<const std::atomic<std::int64_t>> lastActivity,
                           std::function<void()> closeServer, std::chrono::milliseconds tick,
                           std::chrono::seconds limit)
    : stop_(stop) {
  thread_ = std::thread([stop, lastActivity, closeServer = std::move(closeServer), tick, limit] {
    intervalTicker ticker(*stop, tick);
    watchIdle(ticker, *lastActivity, closeServer, limit);
  });
}

idleWatchdog::~idleWatchdog() {
  // Closing comes before the join, which would otherwise last until the idle limit was reached.
  stop_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolmar::window
