// scratchFolder: a throw-away folder, and the file builders that every kind
// of test program here shares: the unit tests, the process tests, the fuzz
// targets and the benchmarks. Header-only and free of any test framework.
//
// A fixture that cannot be built is a broken test, not a result: every
// failure here prints what failed and aborts the process. Objects are not
// shared between threads; distinct ones may be used from any thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolmar::testkit {

namespace fs = std::filesystem;

[[noreturn]] inline void fixtureFailed(std::string_view what) {
  std::fprintf(stderr, "test fixture failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A fresh folder under the system's temporary folder (TMPDIR), removed with
// everything in it on destruction, also where a test took permissions away.
class scratchFolder {
 public:
  explicit scratchFolder(std::string_view prefix = "tolmar-test") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fixtureFailed("mkdtemp " + pattern);
    path_ = pattern;
  }
  scratchFolder(scratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  scratchFolder& operator=(scratchFolder&&) = delete;
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;
  ~scratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view part) const { return path_ / part; }
  // The folder, or `part` below it, as text.
  std::string str(std::string_view part = {}) const {
    return part.empty() ? path_.string() : (path_ / part).string();
  }

 private:
  fs::path path_;
};

// Writes `bytes` as the whole content of `path` with `mode`, creating the
// parent folders. The file is written over in place and then cut to length:
// truncating it to zero first makes some file systems flush it on close,
// which the fuzz targets would pay for on every input.
inline void writeFile(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) fixtureFailed("open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) fixtureFailed("write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) fixtureFailed("truncate " + path.string());
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) fixtureFailed("chmod " + path.string());
}

// writeFile of an executable shell script (mode 0755).
inline void writeScript(const fs::path& path, std::string_view text) { writeFile(path, text, 0755); }

// The whole content of `path`; empty when it cannot be read.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tolmar::testkit
