// Small file-system helpers shared by the catalog's unit tests: a throw-away
// folder and one-line builders for files, links and named pipes. Failures
// abort the test with a clear message rather than hide a broken fixture.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolmar::catalogtest {

namespace fs = std::filesystem;

class scratch {
 public:
  scratch() {
    std::string pattern = (fs::temp_directory_path() / "tolmar-catalog-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~scratch() {
    std::error_code ec;
    // Give back permissions a test took away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  const fs::path& path() const { return path_; }
  std::string str(std::string_view rel = {}) const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Installs, by hand, plugin `id` with one command "go" that runs the shell
// `script` from the registry folder `registry`.
inline void installShellPlugin(const fs::path& registry, std::string_view id,
                               std::string_view script) {
  fs::path folder = registry / std::string(id);
  writeFile(folder / "tolmar.plugin.json",
            std::string(R"({"api_version":1,"id":")") + std::string(id) +
                R"(","name":"Demo","version":"1","commands":[{"id":"go","title":"T","executable":"tool"}]})");
  writeFile(folder / "tool", "#!/bin/sh\n" + std::string(script), 0755);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void makeLink(const fs::path& at, const std::string& target) {
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

inline void makeFifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
}

inline mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a folder, sorted; empty when the folder is missing.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A valid manifest text for plugin `id` with one command running bin/tool.
inline std::string manifestText(std::string_view id, std::string_view version = "1.0.0") {
  return std::string(R"({"api_version":1,"id":")") + std::string(id) +
         R"(","name":"Demo","version":")" + std::string(version) +
         R"(","commands":[{"id":"run","title":"Run","executable":"bin/tool"}]})";
}

// A valid package folder at `dir`: manifest plus an executable bin/tool.
inline void makePackage(const fs::path& dir, std::string_view id, std::string_view version = "1.0.0") {
  writeFile(dir / "tolmar.plugin.json", manifestText(id, version));
  writeFile(dir / "bin" / "tool", "#!/bin/sh\necho ok\n", 0755);
}

}  // namespace tolmar::catalogtest
