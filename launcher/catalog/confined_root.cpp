/*
 * Turns relative names into descriptors that lie beneath one directory opened up front. A name is
 * first split into elements, which settles absolute names and ".." before the file system is
 * asked, then openBeneath passes the cleaned name to openat2 or walks it folder by folder from the
 * root's descriptor. lstat instead opens the parent folder and asks about the last element there,
 * so it needs no open file for the target. Lookups change no member; what they share is one
 * process-wide flag remembering that openat2 was turned down.
 */
#include "catalog/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "tolmar_config.h"
#if HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tolmar {

namespace {

using platform::uniqueFd;

// O_NOFOLLOW makes a link fail even when it leads to a folder, and O_DIRECTORY refuses whatever
// else is not one.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The elements of a relative name; fails for an absolute name or a ".."
// element. Empty and "." elements are dropped: they name the same folder.
bool splitBeneath(std::string_view name, std::vector<std::string_view>& out) {
  if (!name.empty() && name.front() == '/') return false;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    // Without a further slash, npos makes substr take the rest. "bin//./tool" is cut into "bin",
    // "", "." and "tool", of which "bin" and "tool" are kept as views into the caller's text.
    std::string_view element = name.substr(0, slash);
    // Refused even where the path would stay inside, as in "bin/../tool".
    if (element == "..") return false;
    if (!element.empty() && element != ".") out.push_back(element);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// EXDEV is also the number openat2 gives for an escape under RESOLVE_BENEATH.
Error escapes(std::string_view op, std::string_view name) {
  std::string m(op);
  m.push_back(' ');
  m.append(name);
  m.append(": path escapes from package directory");
  return Error(std::move(m), EXDEV);
}

int retryOpenat(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#if HAVE_OPENAT2
// Cleared once the kernel (or a sandbox in front of it) turns openat2 down.
std::atomic<bool> kernelBeneathUsable{true};

// openat2 confined beneath `dir`: the fd, -1 with errno on a real failure, or
// -2 when the call itself is unavailable.
int openat2Beneath(int dir, const std::string& name, int flags) {
  // Relaxed order is enough: the flag guards no other data, and a thread that still sees the old
  // value just makes one more refused call.
  if (!kernelBeneathUsable.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // Besides EINTR, a confined walk can end in EAGAIN when a rename elsewhere kept the kernel from
  // vouching for it; both ask for another try.
  do {
    fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // These mean the call is unknown, filtered, or given a structure the kernel does not take, so
  // the whole process changes to the portable walk. Other failures concern the name and go back as
  // -1 with errno intact.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    kernelBeneathUsable.store(false, std::memory_order_relaxed);
    return -2;
  }
  return static_cast<int>(fd);
}
#endif

// 0 stands for "not told", as with DT_UNKNOWN, and makes readDirectory ask for the status itself.
mode_t typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

std::string joinElements(const std::vector<std::string_view>& elements, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s.push_back('/');
    s.append(elements[i]);
  }
  return s;
}

}  // namespace

Result<confinedRoot> confinedRoot::open(std::string path, resolver how) {
  // A relative path is resolved against the current folder here, once; lookups afterwards depend
  // on the descriptor alone.
  int fd = retryOpenat(AT_FDCWD, path.c_str(), kDirFlags);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  return confinedRoot(std::move(path), uniqueFd(fd), how);
}

std::string confinedRoot::pathOf(std::string_view name) const {
  if (name.empty()) return path_;
  std::string s = path_;
  // A root of "/" gives "/bin", not "//bin".
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

Result<uniqueFd> confinedRoot::openBeneath(std::string_view name, int flags,
                                           std::string_view op) const {
  std::vector<std::string_view> elements;
  if (!splitBeneath(name, elements)) return escapes(op, name);
  // "", "." and "./" end up here. Opening "." yields a separate descriptor with its own read
  // position, so the caller may close or read it without touching dir_.
  if (elements.empty()) {
    int fd = retryOpenat(dir_.get(), ".", flags);
    if (fd < 0) return Error::fromErrno(op, path_, errno);
    return uniqueFd(fd);
  }
  // Both resolvers get the cleaned spelling, so "bin/tool/" opens "bin/tool" with either.
  std::string clean = joinElements(elements, elements.size());
#if HAVE_OPENAT2
  if (how_ == resolver::automatic) {
    int fd = openat2Beneath(dir_.get(), clean, flags);
    if (fd >= 0) return uniqueFd(fd);
    if (fd == -1) return Error::fromErrno(op, pathOf(name), errno);
  }
#endif
  // One element at a time: each folder on the way opened without following a
  // link, so nothing can lead the walk outside the root.
  uniqueFd current;
  // `at` only borrows a descriptor, from dir_ or from `current`. For "a/b/c", "a" is opened from
  // the root and "b" from "a"; the reset then closes "a", which must not happen before "b" is
  // open.
  int at = dir_.get();
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    std::string element(elements[i]);
    int fd = retryOpenat(at, element.c_str(), kDirFlags);
    if (fd < 0) return Error::fromErrno(op, pathOf(name), errno);
    current.reset(fd);
    at = fd;
  }
  std::string last(elements.back());
  int fd = retryOpenat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(op, pathOf(name), errno);
  return uniqueFd(fd);
}

Result<confinedRoot::parent> confinedRoot::openParent(std::string_view name,
                                                      std::string_view op) const {
  std::vector<std::string_view> elements;
  if (!splitBeneath(name, elements)) return escapes(op, name);
  parent p;
  // Borrowed from the root, so it must not be closed through the result or used after the root is
  // gone.
  p.fd = dir_.get();
  if (elements.empty()) return p;
  p.last = std::string(elements.back());
  if (elements.size() > 1) {
    auto dir = openBeneath(joinElements(elements, elements.size() - 1), kDirFlags, op);
    if (!dir) {
      // Name the whole path asked about, not only its folder.
      return Error::fromErrno(op, pathOf(name), dir.error().sysErrno());
    }
    p.owned = std::move(dir.value());
    p.fd = p.owned.get();
  }
  return p;
}

Result<struct stat> confinedRoot::lstat(std::string_view name) const {
  auto p = openParent(name, "lstat");
  if (!p) return p.error();
  struct stat st {};
  // `last` is empty just for the root itself, and fstatat would fail on an empty name without a
  // special flag.
  int rc = p->last.empty() ? ::fstat(p->fd, &st)
                           : ::fstatat(p->fd, p->last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return Error::fromErrno("lstat", pathOf(name), errno);
  return st;
}

Result<uniqueFd> confinedRoot::openFile(std::string_view name) const {
  return openBeneath(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, "open");
}

Result<uniqueFd> confinedRoot::openDirectory(std::string_view name) const {
  return openBeneath(name, kDirFlags, "open");
}

Result<std::vector<confinedRoot::entry>> confinedRoot::readDirectory(std::string_view name) const {
  auto dir = openDirectory(name);
  if (!dir) return dir.error();
  DIR* stream = ::fdopendir(dir->get());
  // On failure the descriptor still belongs to `dir`, which closes it; it is released only once
  // the stream exists, or it would leak here.
  if (stream == nullptr) return Error::fromErrno("fdopendir", pathOf(name), errno);
  dir->release();  // the stream owns it now
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } closeStream{stream};

  std::vector<entry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so a value
    // left by an earlier call must be cleared each time.
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (e == nullptr) {
      if (errno != 0) return Error::fromErrno("readdir", pathOf(name), errno);
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    entry item{std::string(n), typeOfDirent(e->d_type)};
    // Some file systems do not report a type with the entry. The status is asked relative to the
    // open stream, without following a link.
    if (item.type == 0) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        std::string child = name.empty() ? std::string(n) : std::string(name) + "/" + std::string(n);
        return Error::fromErrno("lstat", pathOf(child), errno);
      }
      item.type = st.st_mode & S_IFMT;
    }
    entries.push_back(std::move(item));
  }
  // readdir promises no order, so sorting keeps results the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tolmar
