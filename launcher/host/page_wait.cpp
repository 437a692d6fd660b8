// pluginHost: the page's wait. The page cannot be called; it keeps one
// request open instead, and the host answers it the moment the page has
// something to push for, so a request reaches the page within a round trip
// instead of at its next timed push.
#include <algorithm>

#include "host/plugin_host.h"

namespace tolmar {

pluginHost::pageWake pluginHost::waitForPage(std::optional<std::uint64_t> after, std::string window, bool stop) {
  MutexLock lock(wakeMu_);
  // A window waits once: an older wait of the same window belongs to a page
  // that has since been reloaded (its connection is gone), or to a page that
  // has stopped pushing, and is answered now.
  bool endedOne = false;
  if (!window.empty()) {
    for (parkedWait* other : parked_) {
      if (other->window == window && !other->ended) {
        other->ended = true;
        other->replaced = !stop;
        endedOne = true;
      }
    }
  }
  if (endedOne) wakeMoved_.notifyAll();
  if (stop) {
    // The page's last wait may still be on its way here: it is not held
    // either when it comes.
    if (!window.empty()) {
      if (stopped_.size() >= maxPageWaits) stopped_.clear();
      stopped_[window] = wakes_;
    }
    return pageWake{wakes_};
  }
  if (auto it = stopped_.find(window); it != stopped_.end()) {
    const bool late = after && *after == it->second;
    stopped_.erase(it);
    if (late) return pageWake{wakes_};
  }

  // A count the page has not seen (a request made between two waits, or a
  // page that comes new) is answered at once, so nothing is missed.
  if (wakesEnded_ || !after || *after != wakes_) return pageWake{wakes_};
  // Each wait holds a thread of the server, so their number is bounded.
  if (parked_.size() >= maxPageWaits) return pageWake{wakes_, false, true};

  parkedWait self{std::move(window)};
  parked_.push_back(&self);
  // On the real monotonic clock, whatever clock the host was given, like
  // every wait of the host.
  const auto deadline = std::chrono::steady_clock::now() + timings.pageWait;
  while (!wakesEnded_ && wakes_ == *after && !self.ended && wakeMoved_.waitUntil(wakeMu_, deadline)) {
  }
  parked_.erase(std::find(parked_.begin(), parked_.end(), &self));
  return pageWake{wakes_, self.replaced};
}

void pluginHost::wakePage() {
  {
    MutexLock lock(wakeMu_);
    ++wakes_;
  }
  wakeMoved_.notifyAll();
}

std::size_t pluginHost::pageWaits() {
  MutexLock lock(wakeMu_);
  return parked_.size();
}

void pluginHost::endPageWaits() {
  {
    MutexLock lock(wakeMu_);
    wakesEnded_ = true;
  }
  wakeMoved_.notifyAll();
}

}  // namespace tolmar
