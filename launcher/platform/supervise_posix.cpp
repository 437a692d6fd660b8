// Supervision of a child process: the capped buffer, the poll loop that
// drains a child's two output pipes under a deadline, and the stop of a set
// of running children.
#include "platform/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "tolmar_config.h"

#if HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace tolmar::platform {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- packageOutput ------------------------------------------------------------

std::size_t packageOutput::write(std::string_view block) {
  std::size_t room = limit - std::min(limit, buf.size());
  if (block.size() > room) {
    buf.append(block.substr(0, room));
    overflow = true;
  } else {
    buf.append(block);
  }
  return block.size();
}

// ---- Running children ---------------------------------------------------------------

namespace {

void signalGroup(const childProcess& child, int sig) {
  // The child leads its group, so the group's id is the child's pid.
  ::kill(-child.pid(), sig);
}

}  // namespace

bool runningChildren::ending() const {
  MutexLock lock(mu_);
  return ending_;
}

void runningChildren::terminate(record& r, time_point now) {
  if (r.ended || r.killAt) return;
  if (r.child) signalGroup(*r.child, SIGTERM);
  r.killAt = now + grace_;
}

void runningChildren::kill(record& r) {
  if (r.ended || r.killed) return;
  if (r.child) signalGroup(*r.child, SIGKILL);
  r.killed = true;
}

void runningChildren::endAll() {
  const steady_clock::time_point now = steady_clock::now();
  MutexLock lock(mu_);
  ending_ = true;
  for (record& r : records_) terminate(r, now);
  // A child's own thread kills its group when the grace is up or the child
  // ends; waiting here only bounds the end when that thread is late.
  for (;;) {
    bool waiting = false;
    for (const record& r : records_) waiting = waiting || !r.ended;
    if (!waiting) return;
    if (changed_.wait_until(lock, now + grace_) == std::cv_status::timeout) break;
  }
  for (record& r : records_) kill(r);
}

runningChildren::entry::entry(runningChildren& set, const std::atomic<bool>* stop)
    : set_(set), stop_(stop) {
  MutexLock lock(set_.mu_);
  it_ = set_.records_.insert(set_.records_.end(), record{});
  // Entered after the end began: nobody will ask it to stop any more.
  if (set_.ending_) set_.kill(*it_);
}

void runningChildren::entry::started(childProcess& child) {
  MutexLock lock(set_.mu_);
  child_ = &child;
  if (!in_) return;
  record& r = *it_;
  r.child = &child;
  // Only one step is owed: a SIGKILL ends what a SIGTERM would have begun.
  if (r.killed) {
    signalGroup(child, SIGKILL);
  } else if (r.killAt) {
    signalGroup(child, SIGTERM);
  }
}

runningChildren::entry::~entry() { leave(); }

std::optional<exitStatus> runningChildren::entry::tryWait() {
  const steady_clock::time_point now = steady_clock::now();
  MutexLock lock(set_.mu_);
  if (!in_) return child_->tryWait();
  record& r = *it_;
  if (stopAsked()) set_.terminate(r, now);
  // The group's id stays reserved while its leader is unreaped: a stopping
  // group whose leader has ended is killed now, before the reap frees it.
  // Only a leader seen ended before that kill is reaped: one that ends
  // just after the look waits for the next turn, or its group would be
  // left with what ignored the SIGTERM.
  if (r.killAt) {
    const bool leaderEnded = child_->hasEnded();
    if (leaderEnded || now >= *r.killAt) set_.kill(r);
    if (!leaderEnded) return std::nullopt;
  }
  std::optional<exitStatus> status = child_->tryWait();
  if (status) {
    r.ended = true;
    set_.changed_.notify_all();
  }
  return status;
}

void runningChildren::entry::leave() {
  MutexLock lock(set_.mu_);
  if (!in_) return;
  in_ = false;
  if (it_->killAt || set_.ending_) set_.kill(*it_);
  set_.records_.erase(it_);
  set_.changed_.notify_all();
}

// ---- Supervision -----------------------------------------------------------------

namespace {

// Drops what `fd` has now without copying it out, once `sink` is full: on
// Linux the pipe is emptied into the null device inside the kernel. Returns
// false when that is not possible here, so the caller reads instead.
bool discard(uniqueFd& fd, packageOutput& sink, uniqueFd& devNull) {
#if HAVE_SPLICE
  if (!devNull.valid()) devNull.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid()) return false;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::splice(fd.get(), nullptr, devNull.get(), nullptr, 1 << 20, SPLICE_F_NONBLOCK);
    if (n > 0) {
      sink.overflow = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && i == 0) return false;  // splice unsupported: read instead
    if (n == 0) fd.reset();              // end of the stream
    return true;
  }
  return true;
#else
  (void)fd, (void)sink, (void)devNull;
  return false;
#endif
}

// Reads what `fd` has now into `sink`; closes `fd` at its end or on an error.
// A bounded number of reads per call keeps one flooding stream from starving
// the other and the deadline check.
void drain(uniqueFd& fd, packageOutput& sink, char* buf, std::size_t size, uniqueFd& devNull) {
  if (sink.buf.size() >= sink.limit && discard(fd, sink, devNull)) return;
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd.get(), buf, size);
    if (n > 0) {
      sink.write(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // end of the stream, or a read error: nothing more will come
    return;
  }
}

// A descriptor that becomes readable when `child` ends, so that its end
// wakes the poll at once; invalid where the system has none, and the end is
// then asked for on a timer. The child is unreaped, so its pid is still its own.
uniqueFd endDescriptor(const childProcess& child) {
#if HAVE_PIDFD_OPEN
  // Close-on-exec by the system's own rule for these descriptors.
  if (child.pid() > 0) return uniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
#endif
  (void)child;
  return uniqueFd();
}

}  // namespace

childOutcome superviseChild(childProcess& child, steady_clock::time_point deadline,
                            std::chrono::milliseconds grace, packageOutput& out,
                            packageOutput& err, runningChildren::entry* entry) {
  childOutcome result;
  std::array<uniqueFd, 2> pipes{std::move(child.stdoutPipe()), std::move(child.stderrPipe())};
  std::array<packageOutput*, 2> sinks{&out, &err};
  std::optional<exitStatus> ended;
  std::optional<steady_clock::time_point> graceEnd;
  // The child's end is learned from its end descriptor where there is one,
  // else by asking, not by a signal (a process-wide SIGCHLD handler would
  // belong to no one). Asking starts often, for quick commands, and slows
  // down to 10 ms for long ones.
  uniqueFd endFd = endDescriptor(child);
  bool endReported = false;  // the end descriptor was readable
  std::chrono::microseconds askEvery = 50us;
  std::array<char, 65536> buf;
  uniqueFd devNull;  // opened when a stream first overflows

  for (;;) {
    steady_clock::time_point now = steady_clock::now();
    if (entry && !result.stopped && entry->stopAsked()) {
      result.stopped = true;
      // Ended already: only what it started holds the pipes, and its group
      // may no longer be signalled, so the wait for them ends here.
      if (ended) for (auto& p : pipes) p.reset();
    }
    if (!ended) {
      if ((ended = entry ? entry->tryWait() : child.tryWait())) {
        endFd.reset();
        if (!graceEnd) graceEnd = now + grace;
      } else if (!result.deadlineExceeded && now >= deadline) {
        child.kill();
        result.deadlineExceeded = true;
        if (!graceEnd) graceEnd = now + grace;
      }
      // Reported ended, yet not reapable here: the descriptor would report
      // the same for ever, so the timer takes over.
      if (!ended && endReported) endFd.reset();
    }
    bool open = pipes[0].valid() || pipes[1].valid();
    if (!open && (ended || result.deadlineExceeded)) break;
    if (graceEnd && now >= *graceEnd) {
      result.outputIncomplete = open;
      for (auto& p : pipes) p.reset();
      break;
    }

    steady_clock::time_point wake = steady_clock::time_point::max();
    if (!ended && !result.deadlineExceeded) wake = deadline;
    if (graceEnd) wake = std::min(wake, *graceEnd);
    if (!ended && !endFd.valid()) {
      wake = std::min(wake, now + askEvery);
      askEvery = std::min<std::chrono::microseconds>(askEvery * 2, 10ms);
    } else if (!ended && entry) {
      // The stop's second step (SIGKILL once the grace is up) is taken by
      // the entry when asked, so it is asked at the slowest pace as before.
      wake = std::min(wake, now + 10ms);
    }
    // The stop flag is asked as often as the child, and on after its end.
    if (entry && entry->hasStopFlag() && !result.stopped) wake = std::min(wake, now + 10ms);
    if (!open && !endFd.valid()) {
      // Only the child's end is awaited: it usually follows the pipes'
      // end within microseconds, so sleep finer than poll's milliseconds.
      std::this_thread::sleep_until(wake);
      continue;
    }
    auto waitFor = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    int timeout = static_cast<int>(std::clamp<std::int64_t>(waitFor.count(), 0, 60'000));

    // The pipes, then the end descriptor (its readiness needs no action:
    // the next turn asks the child).
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].valid()) continue;
      fds[count] = pollfd{pipes[i].get(), POLLIN, 0};
      which[count++] = i;
    }
    const nfds_t pipeCount = count;
    if (endFd.valid()) fds[count++] = pollfd{endFd.get(), POLLIN, 0};
    int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno != EINTR) {
      // poll itself failed: no output can be collected any more, and the
      // end is asked for on the timer.
      for (auto& p : pipes) p.reset();
      endFd.reset();
      continue;
    }
    endReported = ready > 0 && count > pipeCount && fds[pipeCount].revents != 0;
    for (nfds_t k = 0; ready > 0 && k < pipeCount; ++k) {
      if (fds[k].revents != 0) drain(pipes[which[k]], *sinks[which[k]], buf.data(), buf.size(), devNull);
    }
    if (!pipes[0].valid() && !pipes[1].valid()) askEvery = 50us;  // the end is near
  }

  if (ended) {
    result.status = *ended;
  } else {
    if (entry) entry->leave();
    result.status = child.wait();  // killed above, so this returns at once
  }
  return result;
}

childOutcome runSupervised(spawnOptions options, steady_clock::time_point deadline,
                           std::chrono::milliseconds grace, packageOutput& out, packageOutput& err,
                           runningChildren* children, const std::atomic<bool>* stop) {
  options.captureOutput = true;
  options.ownProcessGroup = children != nullptr;
  childOutcome outcome;
  // In the set before the start: the child runs before the start returns,
  // and an end that begins in between must reach it too.
  std::optional<runningChildren::entry> entry;
  if (children) entry.emplace(*children, stop);
  Result<childProcess> child = spawnProcess(options);
  if (!child) {
    outcome.status = child.error();
    return outcome;
  }
  if (!entry) return superviseChild(*child, deadline, grace, out, err);
  entry->started(*child);
  outcome = superviseChild(*child, deadline, grace, out, err, &*entry);
  entry.reset();  // out of the set while the child it names still exists
  return outcome;
}

}  // namespace tolmar::platform
