#include "catalog/run_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "catalog/manifest.h"
#include "catalog/registry.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace tolmar {

namespace {

using platform::uniqueFd;

// No record the runner writes comes near this (its standard error is at
// most 128 KiB, six bytes a byte at worst once escaped); a longer line is
// not the runner's and is not read.
constexpr std::size_t maxRecordBytes = 8 * maxRunLogBytes;

std::string isoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// The logs folder, opened without following a link at its own name, and
// locked for the life of the object.
class lockedFolder {
 public:
  static Result<lockedFolder> open(const std::string& path, bool exclusive) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    lockedFolder folder(fd);
    int rc;
    do {
      rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::fromErrno("flock", path, errno);
    return folder;
  }
  int fd() const { return fd_.get(); }

 private:
  explicit lockedFolder(int fd) : fd_(fd) {}
  uniqueFd fd_;  // closing it releases the lock
};

// Opens `name` in the folder `at` with `flags`, never through a link and
// never waiting on a named pipe, and checks that it is a regular file; its
// status goes to `status` when given.
Result<uniqueFd> openLogFile(int at, const std::string& name, int flags, const std::string& shown,
                             struct stat* status = nullptr) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", shown, errno);
  uniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno("fstat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Error("expected regular file: " + shown);
  if (status != nullptr) *status = st;
  return file;
}

// Reads exactly `n` bytes at `offset` into `buf`.
Result<void> readAt(int fd, char* buf, std::size_t n, off_t offset, const std::string& shown) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fromErrno("read", shown, errno);
    if (got == 0) return Error::fromErrno("read", shown, EIO);  // shrank under the lock: not ours
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return success();
}

// The offset of the last line feed before `end`, or -1 when there is none;
// looks back no further than one record's length.
Result<off_t> feedBefore(int fd, off_t end, const std::string& shown) {
  const off_t stop = end > static_cast<off_t>(maxRecordBytes) ? end - static_cast<off_t>(maxRecordBytes) : 0;
  char buf[65536];
  for (off_t pos = end; pos > stop;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(sizeof buf, pos - stop));
    pos -= static_cast<off_t>(n);
    if (auto r = readAt(fd, buf, n, pos, shown); !r) return r.error();
    for (std::size_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return pos + static_cast<off_t>(i - 1);
    }
  }
  if (stop > 0) return Error("run log record too long: " + shown);
  return off_t{-1};
}

// The offset of the first line feed at or after `from` (before `end`), or
// `end` when there is none.
Result<off_t> feedFrom(int fd, off_t from, off_t end, const std::string& shown) {
  char buf[65536];
  for (off_t pos = from; pos < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(sizeof buf, end - pos));
    if (auto r = readAt(fd, buf, n, pos, shown); !r) return r.error();
    if (const void* hit = std::memchr(buf, '\n', n)) return pos + (static_cast<const char*>(hit) - buf);
    pos += static_cast<off_t>(n);
  }
  return end;
}

// Rewrites the log `name` in `at` (open as `fd`, `size` bytes, ending in a
// line feed) with only its newest whole records that fit in `cap` bytes, or
// with its newest record alone when that is larger: a new file that replaces
// the old one in one rename. Only that tail is read.
Result<void> trim(int at, const std::string& name, int fd, off_t size, std::size_t cap, const std::string& shown) {
  if (static_cast<std::size_t>(size) <= cap) return success();
  // Records that begin within the last `cap` bytes: after the first line
  // feed from just before them on.
  auto feed = feedFrom(fd, size - static_cast<off_t>(cap) - 1, size, shown);
  if (!feed) return feed.error();
  off_t from = *feed + 1;
  if (from >= size) {
    auto before = feedBefore(fd, size - 1, shown);
    if (!before) return before.error();
    from = *before + 1;
  }
  std::string kept(static_cast<std::size_t>(size - from), '\0');
  if (auto r = readAt(fd, kept.data(), kept.size(), from, shown); !r) return r;

  const std::string temp = "." + name + ".trim";
  (void)::unlinkat(at, temp.c_str(), 0);  // the remains of a trim cut short
  auto out = openLogFile(at, temp, O_WRONLY | O_CREAT | O_EXCL, shown + ".trim");
  if (!out) return out.error();
  Result<void> written = platform::writeAll(out->get(), kept, shown);
  if (written && ::close(out->release()) != 0) written = Error::fromErrno("close", shown, errno);
  if (written && ::renameat(at, temp.c_str(), at, name.c_str()) != 0) {
    written = Error::fromErrno("rename", shown, errno);
  }
  if (!written) (void)::unlinkat(at, temp.c_str(), 0);
  return written;
}

}  // namespace

json::Value runRecordJSON(const runRecord& record) {
  json::Value v = json::Value::map();
  v.set("time", isoTime(record.started))
      .set("command", record.command)
      .set("duration_ms", static_cast<std::int64_t>(record.duration.count()))
      .set("outcome", record.outcome)
      .set("stderr", record.standardError);
  return v;
}

std::string withoutSecret(std::string_view text, std::string_view secret, std::size_t limit) {
  const std::size_t end = std::min(text.size(), limit);
  std::string out;
  out.reserve(end);
  std::size_t at = 0;
  while (at < end) {
    const std::size_t found = secret.empty() ? std::string_view::npos : text.find(secret, at);
    if (found == std::string_view::npos || found >= end) {
      out.append(text.substr(at, end - at));
      break;
    }
    out.append(text.substr(at, found - at));
    out.append("[token]");
    at = found + secret.size();
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<void> appendRunLog(const std::string& logs, std::string_view pluginID,
                          const runRecord& record, std::size_t cap) {
  if (!validPackageID(pluginID)) return Error("invalid plugin or command id");
  // The folder is made only when it cannot be opened, which is once.
  auto folder = lockedFolder::open(logs, true);
  if (!folder) {
    if (auto r = makeDirectories(logs, 0700); !r) return r;
    folder = lockedFolder::open(logs, true);
  }
  if (!folder) return folder.error();
  struct stat st {};
  if (::fstat(folder->fd(), &st) == 0 && (st.st_mode & 0777) != 0700) {
    (void)::fchmod(folder->fd(), 0700);  // made by someone else, or before the umask
  }

  const std::string name = std::string(pluginID) + ".log";
  const std::string shown = platform::joinPath(logs, name);
  auto file = openLogFile(folder->fd(), name, O_RDWR | O_APPEND | O_CREAT, shown, &st);
  if (!file) return file.error();
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(file->get(), 0600);

  std::string line = json::write(runRecordJSON(record));
  line.push_back('\n');
  // A record cut short by a crash must not swallow the next one.
  char last = '\n';
  if (st.st_size > 0 && ::pread(file->get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (auto r = platform::writeAll(file->get(), line, shown); !r) {
    // A full disk or a size limit wrote part of the line: cut it off, so the
    // file ends with its last whole record as before.
    (void)::ftruncate(file->get(), st.st_size);
    return r;
  }
  const off_t size = st.st_size + static_cast<off_t>(line.size());
  return trim(folder->fd(), name, file->get(), size, cap, shown);
}

Result<json::Value> lastRunRecord(const std::string& logs, std::string_view pluginID) {
  if (!validPackageID(pluginID)) return Error("invalid plugin or command id");
  auto folder = lockedFolder::open(logs, false);
  if (!folder) {
    if (folder.error().notFound()) return json::Value();
    return folder.error();
  }
  const std::string name = std::string(pluginID) + ".log";
  const std::string shown = platform::joinPath(logs, name);
  auto file = openLogFile(folder->fd(), name, O_RDONLY, shown);
  if (!file) {
    if (file.error().notFound()) return json::Value();
    return file.error();
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::fromErrno("fstat", shown, errno);
  // From the end: the newest whole record ends at the last line feed (what
  // follows it was cut short), and begins after the line feed before that.
  for (off_t end = st.st_size;;) {
    auto last = feedBefore(file->get(), end, shown);
    if (!last) return last.error();
    if (*last < 0) return json::Value();
    auto before = feedBefore(file->get(), *last, shown);
    if (!before) return before.error();
    const off_t from = *before + 1;
    if (from == *last) {  // an empty line
      end = *last;
      continue;
    }
    std::string record(static_cast<std::size_t>(*last - from), '\0');
    if (auto r = readAt(file->get(), record.data(), record.size(), from, shown); !r) return r.error();
    return json::parse(record);
  }
}

}  // namespace tolmar
