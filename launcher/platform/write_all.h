// Writing whole texts to descriptors, and keeping a reader that went away
// from ending the process. Any thread; each call touches only its own
// descriptor and its own thread's signal mask.
#pragma once

#include <signal.h>

#include <string_view>

#include "common/base/result.h"

namespace tolmar::platform {

// Writes all of `data` to `fd`, again after a signal or a partial write, and
// after waiting for room when the descriptor is non-blocking. The system's
// error names `name` ("write /x/a: no space left on device").
Result<void> writeAll(int fd, std::string_view data, std::string_view name);

// Blocks SIGPIPE on this thread for its scope, so that writing to a closed
// reader fails with EPIPE (an error the caller reports) instead of ending the
// process. The previous mask is restored on every way out, after any SIGPIPE
// raised meanwhile has been consumed; one pending before is left pending.
class sigpipeBlocked {
 public:
  sigpipeBlocked();
  ~sigpipeBlocked();
  sigpipeBlocked(const sigpipeBlocked&) = delete;
  sigpipeBlocked& operator=(const sigpipeBlocked&) = delete;

 private:
  void drain();

  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace tolmar::platform
