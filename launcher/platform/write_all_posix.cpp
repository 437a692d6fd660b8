/*
 * Repeats write(2), dropping from the view what each call took, until nothing is left; an empty
 * text succeeds with no call at all.
 */
#include "platform/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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
      // A signal only restarts the wait, which has no timeout.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else if (errno != EINTR) {
      return Error::fromErrno("write", name, errno);
    }
  }
  return success();
}

}  // namespace tolmar::platform
