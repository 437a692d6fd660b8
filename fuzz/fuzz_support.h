// What the fuzz targets share: a throw-away folder that lives as long as the
// fuzzing process, file helpers, and a fixed environment.
//
// Targets call these from LLVMFuzzerInitialize or from the first input, on
// libFuzzer's single thread. Failures to set up abort at once: a target that
// runs without its fixture would only fuzz its error paths.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolmar::fuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void setupFailed(std::string_view what) {
  std::fprintf(stderr, "fuzz setup failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A fresh folder under the temporary folder, removed when the process ends
// normally (a crash leaves it for inspection).
class scratchFolder {
 public:
  explicit scratchFolder(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) setupFailed("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~scratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string str(std::string_view part = {}) const {
    return part.empty() ? path_.string() : (path_ / part).string();
  }

 private:
  fs::path path_;
};

// Writes `bytes` over the file in place and then cuts it to their length.
// Truncating to zero first would make some file systems flush the file on
// close, which costs milliseconds an input.
inline void writeFile(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) setupFailed("open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) setupFailed("write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) setupFailed("truncate " + path.string());
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) setupFailed("chmod " + path.string());
}

// No system tool may be found while fuzzing: a chooser found on PATH would
// open a window for every input that asks for one.
inline void hideSystemTools() { ::setenv("PATH", "/nonexistent", 1); }

// A minimal valid plugin folder: manifest, and bin/tool as its command.
inline void writePlugin(const fs::path& folder, std::string_view id) {
  writeFile(folder / "tolmar.plugin.json",
            std::string(R"({"api_version":1,"id":")") + std::string(id) +
                R"(","name":"Fuzz","version":"1.0","description":"<&>","commands":[)"
                R"({"id":"go","title":"Go","executable":"bin/tool","args":["-v"]}]})");
  writeFile(folder / "bin" / "tool", "#!/bin/sh\necho ok\n", 0755);
}

}  // namespace tolmar::fuzz
