#include "catalog/run_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A log file can only be this large when something else wrote it; it is
// then read no further than this.
constexpr std::size_t maxReadBytes = 8 * maxRunLogBytes;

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

// The whole file from its start, whatever the descriptor's offset.
Result<std::string> readAll(int fd, const std::string& shown) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::fromErrno("lseek", shown, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno("fstat", shown, errno);
  return readUpTo(fd, static_cast<std::size_t>(st.st_size), maxReadBytes, shown);
}

// Where the newest whole records of `text` that fit in `cap` bytes begin;
// the last record is kept even when it alone is larger.
std::size_t keepFrom(std::string_view text, std::size_t cap) {
  std::size_t from = text.size();
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t nl = end >= 2 ? text.rfind('\n', end - 2) : std::string_view::npos;
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (from != text.size() && text.size() - start > cap) break;
    from = start;
    end = start;
  }
  return from;
}

// Rewrites the log `name` in `at` with only its newest records, when it is
// larger than `cap`: a new file that replaces the old one in one rename.
Result<void> trim(int at, const std::string& name, int fd, std::size_t cap, const std::string& shown) {
  auto text = readAll(fd, shown);
  if (!text) return text.error();
  if (text->size() <= cap) return success();
  std::string_view kept = std::string_view(*text).substr(keepFrom(*text, cap));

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

std::string withoutSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret)) {
    out.append(text.substr(0, at));
    out.append("[token]");
    text.remove_prefix(at + secret.size());
  }
  out.append(text);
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
  if (auto r = platform::writeAll(file->get(), line, shown); !r) return r;
  if (static_cast<std::size_t>(st.st_size) + line.size() <= cap) return success();
  return trim(folder->fd(), name, file->get(), cap, shown);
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
  auto text = readAll(file->get(), shown);
  if (!text) return text.error();
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.empty()) return json::Value();
  std::size_t nl = t.rfind('\n');
  return json::parse(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

}  // namespace tolmar
