/*
 * Keeps the JSON file through which a running window makes its process id, start time, port, token
 * and proof known. writeAgentRecord puts the file in place by rename and returns its device and
 * inode, which the caller hands back to removeAgentRecord so that only that same file is deleted.
 * Reading goes through readRecord, which yields nothing unless the file's owner, mode, size and
 * every field pass. removeStaleAgentRecord joins the two halves: it reads a record, and removes it
 * if its process is gone.
 */
#include "host/agent_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "catalog/registry.h"
#include "common/json/json.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace tolmar {
namespace {

// A record is well under this; a larger file is not one.
constexpr std::size_t maxRecordBytes = 4096;

// True for empty text as well, so callers check the length themselves.
bool lowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The record lies beside the store's root folder, not inside it.
std::string agentRecordPath(const catalogStore& store) {
  return platform::joinPath(platform::parentFolder(store.root), "agent.json");
}

Result<agentRecordFile> writeAgentRecord(const std::string& path, const agentRecord& record) {
  const std::string folder = platform::parentFolder(path);
  if (auto made = makeDirectories(folder, 0700); !made) return made.error();

  std::string text = json::write(json::Value::map()
                                     .set("pid", record.pid)
                                     .set("port", static_cast<std::int64_t>(record.port))
                                     .set("proof", record.proof)
                                     .set("started", static_cast<std::int64_t>(record.started))
                                     .set("token", record.token));
  text.push_back('\n');

  Result<std::string> suffix = platform::randomHex(8);
  if (!suffix) return suffix.error();
  const std::string temporary = platform::joinPath(folder, ".agent-" + *suffix + ".tmp");
  // Made in the record's own folder, so the rename below stays on one file system. O_EXCL refuses
  // a name that already exists.
  platform::uniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::fromErrno("open", temporary, errno);
  // A restrictive umask cannot widen the mode, but one that is wide does not
  // matter either: the mode is set explicitly.
  auto fail = [&](Error e) {
    ::unlink(temporary.c_str());
    return e;
  };
  // The Error is built from errno before fail runs, so the unlink inside it cannot change the
  // reported cause.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::fromErrno("chmod", temporary, errno));
  if (auto w = platform::writeAll(fd.get(), text, temporary); !w) return fail(w.error());
  struct stat st {};
  // The identity is read from the open descriptor; a rename keeps the inode, so it still holds
  // once the file is at path.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("fstat", temporary, errno));
  fd.reset();
  // Replaces any record already there in one step, so a reader finds the old file or the complete
  // new one, never half of one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(Error::fromErrno("rename", path, errno));
  return agentRecordFile{st.st_dev, st.st_ino};
}

void removeAgentRecord(const std::string& path, const agentRecordFile& written) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // Another window may have renamed its own record to this path since; that file has a different
  // inode and stays.
  if (st.st_dev != written.device || st.st_ino != written.inode) return;
  ::unlink(path.c_str());
}

namespace {

// The record at `path` and which file it was read from.
std::optional<agentRecord> readRecord(const std::string& path, agentRecordFile& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the S_ISREG check then turns it
  // away.
  platform::uniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600 || st.st_size > static_cast<off_t>(maxRecordBytes)) {
    return std::nullopt;
  }
  file = agentRecordFile{st.st_dev, st.st_ino};
  // The spare byte tells a full record from an oversized one: a file that grew after the fstat
  // fills 4097 bytes and is refused, instead of being cut at 4096 and parsed.
  std::string text(maxRecordBytes + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > maxRecordBytes) return std::nullopt;
  }
  text.resize(filled);

  Result<json::Value> parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  agentRecord record;
  std::int64_t port = 0;
  std::int64_t started = -1;
  if (!json::bindInt64(*parsed, "pid", record.pid) || !json::bindInt64(*parsed, "started", started) ||
      !json::bindInt64(*parsed, "port", port) || !json::bindString(*parsed, "token", record.token) ||
      !json::bindString(*parsed, "proof", record.proof)) {
    return std::nullopt;
  }
  // The ranges are checked while the numbers are still signed 64-bit; after the casts below, a
  // port of 65537 would pass as 1.
  if (record.pid <= 0 || started < 0 || port < 1 || port > 65535 || record.token.size() != 32 ||
      !lowerHex(record.token) || record.proof.size() != 32 || !lowerHex(record.proof)) {
    return std::nullopt;
  }
  record.started = static_cast<std::uint64_t>(started);
  record.port = static_cast<std::uint16_t>(port);
  return record;
}

}  // namespace

std::optional<agentRecord> readAgentRecord(const std::string& path) {
  agentRecordFile file;
  return readRecord(path, file);
}

// The process id alone is not enough, as the system reuses ids: a later process with the same id
// has another start time. If no start time can be had, the empty optional equals no number and the
// window counts as gone.
bool windowAlive(const agentRecord& record) {
  return platform::processStartTime(record.pid) == record.started;
}

// A file that readRecord refuses is left where it is, as nothing shows whose it was.
void removeStaleAgentRecord(const std::string& path) {
  agentRecordFile file;
  std::optional<agentRecord> record = readRecord(path, file);
  if (record && !windowAlive(*record)) removeAgentRecord(path, file);
}

}  // namespace tolmar
