#include "catalog/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "catalog/develop.h"
#include "catalog/registry.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tolmar {

namespace {

using platform::uniqueFd;

int openFolderAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Lets the owner list, enter and change the open folder `fd`.
void allowChanges(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) (void)::fchmod(fd, (st.st_mode & 07777) | 0700);
}

// The same for folder `name` of `at`, which may not even be readable. A
// folder of another owner stays as it is; the step that needed it reports.
void allowChanges(int at, const char* name) {
  int fd = openFolderAt(at, name);
  if (fd < 0) {
    if (errno == EACCES) (void)::fchmodat(at, name, 0700, AT_SYMLINK_NOFOLLOW);
    return;
  }
  allowChanges(fd);
  ::close(fd);
}

// Removes `name` of `at` when it is a file, a link or an empty folder: 0, or
// ENOTEMPTY for a folder with contents, or the error that stopped it.
int removeEntry(int at, const char* name) {
  if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlinkErr = errno;
  // Linux answers EISDIR for a folder, macOS EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return unlinkErr;
  if (::unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  if (errno == ENOTDIR) return unlinkErr;
  return errno == EEXIST ? ENOTEMPTY : errno;
}

// The names in the open folder `fd`, without "." and "..".
Result<std::vector<std::string>> namesOf(int fd, const std::string& shown) {
  int own = openFolderAt(fd, ".");
  if (own < 0) return Error::fromErrno("open", shown, errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return Error::fromErrno("open", shown, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::fromErrno("readdir", shown, err);
  return names;
}

// Empties the folder tree open at `top` one folder at a time: each folder
// found in another is moved up into `top` under a new name and emptied in
// its turn, so at most `top`, one folder below it and one listing are open.
class treeRemover {
 public:
  treeRemover(int top, const std::string& shown) : top_(top), shown_(shown) {}

  Result<void> empty() {
    auto names = namesOf(top_, shown_);
    if (!names) return names.error();
    for (std::string& n : *names) queue_.push_back(std::move(n));
    while (!queue_.empty()) {
      std::string n = std::move(queue_.front());
      queue_.pop_front();
      removeFolderOrEntry(n);
    }
    return result_;
  }

 private:
  // A deep entry is shown as the tree's top, an ellipsis and its own name,
  // so no message grows with the depth.
  std::string shown(std::string_view name, bool deep) const {
    return shown_ + (deep ? "/\u2026/" : "/") + std::string(name);
  }
  void fail(Error e) {
    if (result_) result_ = std::move(e);
  }

  void removeFolderOrEntry(const std::string& n) {
    int err = removeEntry(top_, n.c_str());
    if (err == 0) return;
    if (err != ENOTEMPTY) return fail(Error::fromErrno("remove", shown(n, false), err));
    uniqueFd folder(openFolderAt(top_, n.c_str()));
    if (!folder.valid() && errno == EACCES) {
      allowChanges(top_, n.c_str());
      folder.reset(openFolderAt(top_, n.c_str()));
    }
    if (!folder.valid()) {
      if (errno != ENOENT) fail(Error::fromErrno("open", shown(n, false), errno));
      return;
    }
    allowChanges(folder.get());
    auto names = namesOf(folder.get(), shown(n, false));
    if (!names) return fail(names.error());
    for (const std::string& inner : *names) {
      err = removeEntry(folder.get(), inner.c_str());
      if (err == ENOTEMPTY) err = moveUp(folder.get(), inner);
      if (err != 0) fail(Error::fromErrno("remove", shown(inner, true), err));
    }
    folder.reset();
    if (::unlinkat(top_, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(Error::fromErrno("remove", shown(n, false), errno));
    }
  }

  // Moves the full folder `name` of `from` into the top under a new name and
  // queues it: 0, or the error that stopped it.
  int moveUp(int from, const std::string& name) {
    bool allowed = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::string to = std::to_string(moved_++);
      // A folder that is moved needs write access of its own (its ".."
      // changes); a name taken in the top is skipped. Only an empty folder
      // can be replaced, and the top's entries all go anyway.
      if (::renameat(from, name.c_str(), top_, to.c_str()) == 0) {
        queue_.push_back(std::move(to));
        return 0;
      }
      if (errno == ENOENT) return 0;
      if (errno == EACCES && !allowed) {
        allowed = true;
        allowChanges(from, name.c_str());
        continue;
      }
      if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) return errno;
    }
    return EEXIST;
  }

  const int top_;
  const std::string& shown_;
  std::deque<std::string> queue_;
  unsigned long moved_ = 0;
  Result<void> result_ = success();
};

// Whether `name` is what an install, update or uninstall leaves behind when
// cut off: ".install-" or ".remove-" and decimal digits.
bool leftoverName(std::string_view name) {
  for (std::string_view prefix : {std::string_view(".install-"), std::string_view(".remove-")}) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
  }
  return false;
}

int lockWithin(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<void> removeTree(int at, const std::string& name) {
  int err = removeEntry(at, name.c_str());
  if (err == 0) return success();
  if (err != ENOTEMPTY) return Error::fromErrno("remove", name, err);
  uniqueFd top(openFolderAt(at, name.c_str()));
  if (!top.valid() && errno == EACCES) {
    allowChanges(at, name.c_str());
    top.reset(openFolderAt(at, name.c_str()));
  }
  if (!top.valid()) {
    if (errno == ENOENT) return success();
    return Error::fromErrno("open", name, errno);
  }
  allowChanges(top.get());
  Result<void> result = treeRemover(top.get(), name).empty();
  top.reset();
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
    result = Error::fromErrno("remove", name, errno);
  }
  return result;
}

Result<platform::uniqueFd> lockRegistry(const std::string& registry, bool exclusive) {
  int fd = ::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", registry, errno);
  uniqueFd folder(fd);
  if (int err = lockWithin(fd, exclusive ? LOCK_EX : LOCK_SH)) return Error::fromErrno("flock", registry, err);
  return folder;
}

stagingFolder::~stagingFolder() {
  // A destructor can't report a failure, so the result is dropped.
  if (!kept_) (void)removeTree(AT_FDCWD, path_);
}

Result<stagingFolder> makeHiddenFolder(const std::string& registry, std::string_view prefix) {
  auto shared = lockRegistry(registry, false);
  if (!shared) return shared.error();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto hex = platform::randomHex(8);
    if (!hex) return hex.error();
    std::uint64_t n = std::strtoull(hex->c_str(), nullptr, 16);
    std::string path = platform::joinPath(registry, std::string(prefix) + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Error::fromErrno("mkdir", path, errno);
    }
    uniqueFd lock(openFolderAt(AT_FDCWD, path.c_str()));
    int err = lock.valid() ? lockWithin(lock.get(), LOCK_EX | LOCK_NB) : errno;
    if (err != 0) {
      (void)::rmdir(path.c_str());
      return Error::fromErrno("open", path, err);
    }
    return stagingFolder(std::move(path), std::move(lock));
  }
  return Error::fromErrno("mkdir", platform::joinPath(registry, std::string(prefix) + "*"), EEXIST);
}

void sweepLeftovers(const std::string& registry) {
  std::vector<std::string> abandoned;
  {
    auto exclusive = lockRegistry(registry);
    if (!exclusive) return;
    auto names = namesOf(exclusive->get(), registry);
    if (!names) return;
    for (const std::string& n : *names) {
      if (!leftoverName(n)) continue;
      // Whoever made it or moved a plugin there holds it locked until done;
      // a folder nobody holds was left by an operation that ended.
      uniqueFd folder(openFolderAt(exclusive->get(), n.c_str()));
      if (folder.valid() && lockWithin(folder.get(), LOCK_EX | LOCK_NB) == 0) abandoned.push_back(n);
    }
  }
  // Nobody locks these again, so they are removed without the registry's
  // lock; two sweeps that meet share the work.
  for (const std::string& n : abandoned) (void)removeTree(AT_FDCWD, platform::joinPath(registry, n));
}

std::string packageSource::target() const { return platform::joinPath(registry, manifest.ID); }

Result<packageSource> readSource(const catalogStore& store, const std::string& manifestPath) {
  // A path ending in "/" names a folder: its last element is empty.
  if (platform::lastElement(manifestPath) != manifestFileName) {
    return Error("choose " + std::string(manifestFileName));
  }
  const std::string folder = platform::parentFolder(manifestPath);

  auto manifest = readPackage(folder);
  if (!manifest) return manifest.error();
  // Its copy would read as a development install, which it is not.
  struct stat marker {};
  if (::lstat(platform::joinPath(folder, developMarkerName).c_str(), &marker) == 0) {
    return Error("plugin contains " + std::string(developMarkerName));
  }
  if (auto r = makeDirectories(store.root, 0700); !r) return r.error();
  if (auto r = store.registryDirectory(); !r) return r.error();
  auto source = platform::resolvePath(folder);
  if (!source) return source.error();
  auto registry = platform::resolvePath(store.root);
  if (!registry) return registry.error();
  if (platform::insideDir(*source, *registry)) {
    return Error("source must not contain the plugin installation directory");
  }
  sweepLeftovers(*registry);
  return packageSource{std::move(*manifest), std::move(*source), std::move(*registry)};
}

Result<stagedCopy> stageCopy(const packageSource& source) {
  auto made = makeHiddenFolder(source.registry, ".install-");
  if (!made) return made.error();
  stagingFolder staging(std::move(*made));
  // What runs is copied, not the author's build and tool folders; a manifest
  // that lists its files has exactly those copied, with itself and what runs.
  std::vector<std::string> named;
  for (const packageCommand& c : source.manifest.Commands) named.push_back(platform::cleanPath(c.Executable));
  const bool listed = !source.manifest.Files.empty();
  if (listed) {
    auto root = confinedRoot::open(source.folder);
    if (!root) return root.error();
    // A listed path that is not there is a mistake in the manifest, not
    // something to leave out quietly.
    for (const std::string& f : source.manifest.Files) {
      if (auto st = root->lstat(f); !st) return st.error();
      named.push_back(f);
    }
    named.emplace_back(manifestFileName);
  }
  if (auto r = copyPackageTree(source.folder, staging.path(), nullptr, &named, listed); !r) return r.error();
  auto copy = readPackage(staging.path());
  if (!copy) return copy.error();
  if (copy->ID != source.manifest.ID) return Error("plugin id changed during installation");
  return stagedCopy{std::move(staging), std::move(*copy)};
}

}  // namespace tolmar
