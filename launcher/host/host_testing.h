// Helpers for the unit tests of pluginHost: a clock the test moves by hand,
// and short ways to build snapshots and hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_host.h"

namespace tolmar::testkit {

// Monotonic and wall time that move only when the test says so. Shared by
// pointer with the host's timing functions, which may run on any thread.
class manualClock {
 public:
  steadyTime steady() const { return steadyTime(std::chrono::nanoseconds(offset_.load())); }
  wallTime wall() const {
    return wallTime(std::chrono::duration_cast<wallTime::duration>(
        std::chrono::nanoseconds(wallBase_ + offset_.load())));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<std::int64_t> offset_{1'000'000'000'000};  // an arbitrary start
  // 2026-01-01T00:00:00.123456789Z less the start offset, so the wall clock
  // carries a fraction of a millisecond.
  const std::int64_t wallBase_ = 1'767'225'600'123'456'789 - 1'000'000'000'000;
};

// Timings driven by `clock`, with a selection expiry short enough for tests
// that wait for it on the real clock.
inline hostTimings manualTimings(const std::shared_ptr<manualClock>& clock,
                                 std::chrono::milliseconds expiry = std::chrono::milliseconds(8'000)) {
  hostTimings t;
  t.steadyNow = [clock] { return clock->steady(); };
  t.wallNow = [clock] { return clock->wall(); };
  t.selectionExpiry = expiry;
  return t;
}

inline snapshot tab(std::string page, std::string document, std::vector<std::int64_t> ids = {}) {
  snapshot s;
  s.Page = std::move(page);
  s.Document = std::move(document);
  s.IDs = std::move(ids);
  return s;
}

inline snapshot ack(snapshot s, std::string actionID, std::string error = {}) {
  s.Ack = std::move(actionID);
  s.Error = std::move(error);
  return s;
}

inline constexpr const char* testInstance = "0123456789abcdef0123456789abcdef";

}  // namespace tolmar::testkit
