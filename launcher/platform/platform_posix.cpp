// The parts of the platform layer that macOS and Linux share.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/subprocess.h"
#include "tolmar_config.h"

extern char** environ;

namespace tolmar::platform {
namespace detail {

std::string hexEncode(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

namespace {
Result<std::string> captureWorkingDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error::fromErrno("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
}

// Forces the capture at static initialisation time.
[[maybe_unused]] const Result<std::string>& startDirectoryAtLoad = startDirectory();

}  // namespace

const Result<std::string>& startDirectory() {
  static const Result<std::string> dir = captureWorkingDirectory();
  return dir;
}

Result<std::string> absoluteFromStart(std::string reported) {
  if (reported.empty()) return Error("cannot find executable path");
  if (reported.front() == '/') return reported;
  const auto& wd = startDirectory();
  if (!wd.ok()) return wd.error();
  if (reported.rfind("./", 0) == 0) reported.erase(0, 2);
  std::string dir = *wd;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + reported;
}

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int renameNoReplaceByParts(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // A taken name is refused by a look first. rename itself replaces only an
    // empty folder, and the folders moved here are never empty, so a writer
    // that takes the name after the look makes the rename fail. An empty
    // placeholder made first instead would stay behind, as a broken entry,
    // when the process is killed before its rename.
    struct stat taken {};
    if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno == ENOTEMPTY ? EEXIST : errno;
    return 0;
  }
  // A new link never replaces; the old name goes once the new one exists.
  // Flags 0: a symbolic link is linked itself, not followed.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int renameNoReplaceVia(int (*attempt)(const std::string& from, const std::string& to), const std::string& from,
                       const std::string& to) {
  const int err = attempt(from, to);
  if (err != ENOTSUP && err != EINVAL && err != ENOSYS) return err;
  return renameNoReplaceByParts(from, to);
}

Result<void> exchangeByRenames(const std::string& a, const std::string& b, const std::string& aside) {
  if (::rename(b.c_str(), aside.c_str()) != 0) return Error::fromErrno("rename", a + " " + b, errno);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    int err = errno;
    (void)::rename(aside.c_str(), b.c_str());
    return Error::fromErrno("rename", a + " " + b, err);
  }
  // `b` is complete from here on; only the old copy's name is left to fix.
  if (::rename(aside.c_str(), a.c_str()) != 0) return Error::fromErrno("rename", aside + " " + a, errno);
  return success();
}

}  // namespace detail

std::optional<std::string> findOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = detail::environmentValue("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // A relative entry would make the answer depend on the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    if (dir.back() != '/') dir.push_back('/');
    std::string candidate = dir + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tolmar::platform
