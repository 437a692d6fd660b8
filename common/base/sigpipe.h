// Keeping a reader that went away from ending the process: a scoped hold of
// SIGPIPE on the calling thread, for the launcher's writes to its standard
// streams, which have no per-write way to suppress the signal.
//
// Header-only. Each call touches only the calling thread's signal mask and
// pending signals. Safe only where no other thread could take the signal: a
// system may send a write's SIGPIPE to the process rather than the writing
// thread (macOS does), and then any thread that does not block it takes it.
// So a hold is for a process that runs on one thread at that moment; a
// socket write passes MSG_NOSIGNAL instead.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "tolmar_config.h"

namespace tolmar {

// Takes `sig` when it is pending for this thread (where it is blocked), and
// returns at once when it is not.
inline void consumePendingSignal(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
#if HAVE_SIGTIMEDWAIT
  const timespec zero{0, 0};
  while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
  }
#else
  // sigwait blocks, so it is called only for a signal already pending.
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, sig) != 1) return;
  int taken = 0;
  sigwait(&only, &taken);
#endif
}

// Blocks SIGPIPE on this thread for its scope, so that writing to a closed
// reader fails with EPIPE (an error the caller reports) instead of ending the
// process. The previous mask is restored on every way out, after any SIGPIPE
// raised meanwhile has been consumed; one pending before is left pending.
class sigpipeBlocked {
 public:
  sigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~sigpipeBlocked() {
    if (!wasPending_) consumePendingSignal(SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  sigpipeBlocked(const sigpipeBlocked&) = delete;
  sigpipeBlocked& operator=(const sigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace tolmar
