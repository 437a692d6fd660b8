#include "platform/write_all.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace tolmar::platform {

Result<void> writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else if (errno != EINTR) {
      return Error::fromErrno("write", name, errno);
    }
  }
  return success();
}

sigpipeBlocked::sigpipeBlocked() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
}

sigpipeBlocked::~sigpipeBlocked() {
  if (!wasPending_) drain();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void sigpipeBlocked::drain() { consumePendingSignal(SIGPIPE); }

}  // namespace tolmar::platform
