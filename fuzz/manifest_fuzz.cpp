// `readPackage` on arbitrary manifest bytes in a throw-away package folder.
//
// The folder holds what the executable rule must tell apart: an executable
// file, one without execute bits, a symbolic link to the executable, a
// folder, and a file in a subfolder. Each input becomes the folder's
// "tolmar.plugin.json". Checked beyond the sanitizers: an accepted manifest
// obeys every rule callers rely on (identifiers, blank texts, 1 to 128
// commands, executables that are regular executable files inside the
// folder, listed files inside it), its written record reads back, and a
// failure is one line.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "catalog/manifest.h"
#include "fuzz_support.h"

namespace {

using namespace tolmar;
namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "manifest_fuzz: %s\n", what);
    std::abort();
  }
}

struct fixture {
  fuzz::scratchFolder dir{"tolmar-manifest-fuzz"};
  fs::path package = dir.path() / "pkg";

  fixture() {
    fuzz::writeFile(package / "bin" / "tool", "#!/bin/sh\n", 0755);
    fuzz::writeFile(package / "bin" / "plain", "text", 0644);
    fuzz::writeFile(package / "lib" / "deep" / "run", "#!/bin/sh\n", 0701);
    fs::create_directories(package / "empty");
    fs::create_symlink("bin/tool", package / "link");
    fs::create_symlink("bin", package / "binlink");
  }
};

fixture& world() {
  static fixture f;
  return f;
}

void checkAccepted(const packageManifest& m, const fs::path& package) {
  check(m.APIVersion == 1, "accepted api_version other than 1");
  check(validPackageID(m.ID), "accepted an invalid plugin id");
  check(!isBlank(m.Name) && !isBlank(m.Version), "accepted a blank name or version");
  check(!m.Commands.empty() && m.Commands.size() <= maxPackageCommands, "accepted a command count out of range");
  std::set<std::string> ids;
  for (const packageCommand& c : m.Commands) {
    check(validPackageID(c.ID) && ids.insert(c.ID).second, "accepted an invalid or repeated command id");
    check(!isBlank(c.Title), "accepted a blank title");
    for (const std::string& a : c.Args) check(a.find('\0') == std::string::npos, "accepted a NUL in an argument");
    check(!c.Executable.empty() && c.Executable.front() != '/', "accepted an absolute executable path");
    for (const fs::path& part : fs::path(c.Executable)) {
      check(part != "..", "accepted an executable path that leaves the folder");
    }
    struct stat st {};
    const std::string full = (package / c.Executable).string();
    check(::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0,
          "accepted an executable that is not an executable regular file");
  }
  for (const std::string& f : m.Files) {
    check(!f.empty() && f.front() != '/', "accepted an absolute path in files");
    for (const fs::path& part : fs::path(f)) check(part != "..", "accepted a path in files that leaves the folder");
  }
  const std::string written = json::write(manifestRecord(m));
  Result<packageManifest> again = decodeManifest(written);
  check(again.ok(), "the written record does not decode");
  check(json::write(manifestRecord(*again)) == written, "the written record changes when read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = world();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::writeFile(f.package / "tolmar.plugin.json", bytes);

  Result<packageManifest> m = readPackage(f.package.string());
  if (m.ok()) {
    checkAccepted(*m, f.package);
  } else {
    check(m.error().message().find('\n') == std::string::npos, "error message spans lines");
  }
  return 0;
}
