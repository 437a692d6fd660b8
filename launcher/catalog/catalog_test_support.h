// Small file-system helpers shared by the catalog's unit tests: the shared
// throw-away folder and file builders, and one-line builders for links,
// named pipes and packages. Failures abort the test with a clear message
// rather than hide a broken fixture.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_folder.h"

namespace tolmar::catalogtest {

namespace fs = std::filesystem;

// The shared throw-away folder and file builders (tests/support).
using scratch = testkit::scratchFolder;
using testkit::readFile;
using testkit::writeFile;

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

// Runs `write` with the file-size limit lowered to 1000 bytes (and SIGXFSZ
// ignored), so that a copy of a larger file fails half way; restores both.
template <typename Write>
auto withSmallFileSizeLimit(Write write) {
  struct rlimit saved {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  return result;
}

// Runs `body` without the superuser's rights (which ignore permission bits):
// in a child that became "nobody" when this process is root. Returns what
// `body` returned.
inline std::string withoutPrivileges(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace tolmar::catalogtest
