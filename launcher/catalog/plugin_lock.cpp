#include "catalog/plugin_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace tolmar {

namespace {

int tryLock(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool busy(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

// Whether the open folder `fd` is what `folder` names now.
bool stillAt(int fd, const std::string& folder) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(folder.c_str(), &named) != 0) return false;
  return S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

Result<platform::uniqueFd> lockForChange(const std::string& folder, std::string_view id) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", folder, errno);
  platform::uniqueFd held(fd);
  if (int err = tryLock(fd, LOCK_EX)) {
    if (busy(err)) return Error("plugin command is running: " + std::string(id));
    return Error::fromErrno("flock", folder, err);
  }
  return held;
}

Result<runHold> holdForRun(int fd, const std::string& folder) {
  int err = tryLock(fd, LOCK_SH);
  if (err != 0 && !busy(err)) return Error::fromErrno("flock", folder, err);
  if (!stillAt(fd, folder)) return runHold::replaced;
  // Held by a change that has not renamed the folder yet; its hold lasts a
  // rename, so the run looks again instead of failing.
  if (err != 0) return runHold::changing;
  return runHold::held;
}

}  // namespace tolmar
