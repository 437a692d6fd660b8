// The system-independent half of pathWatch: which folder to watch. The
// queue and the watch of one folder are the systems' own
// (platform_linux.cpp, platform_mac.cpp).
#include "platform/path_watch.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/platform_internal.h"

namespace tolmar::platform {
namespace {

// A folder that is made on the way between the failed watch of it and the
// watch of its parent is not seen; each such race costs one more try.
constexpr int kArmTries = 4;

}  // namespace

bool pathWatch::arm() {
  armed_ = false;
  for (int tries = 0; tries < kArmTries; ++tries) {
    folder_.reset();
    queue_ = detail::openWatchQueue();
    if (!queue_.valid()) return false;
    // Counting starts before the first watch, so no notice goes uncounted.
    counted_ = detail::countNotices(queue_.get());
    std::string below = path_;
    std::string folder = parentFolder(path_);
    int err;
    while ((err = detail::watchFolder(queue_.get(), folder, folder_)) != 0) {
      const std::string up = parentFolder(folder);
      if ((err != ENOENT && err != ENOTDIR) || up == folder) return false;
      below = folder;
      folder = up;
    }
    // Watching the path's own folder, or an ancestor in which the next
    // folder down was missing a moment ago: it must still be missing (or
    // no folder), since its making would have happened unseen.
    struct stat st {};
    if (below == path_ || ::stat(below.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      armed_ = true;
      return true;
    }
  }
  return false;
}

bool pathWatch::quiet() {
  if (!armed_) return false;
  if (counted_ ? detail::noticesCounted() == *counted_ : detail::queueEmpty(queue_.get())) return true;
  armed_ = false;
  return false;
}

}  // namespace tolmar::platform
