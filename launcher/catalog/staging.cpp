/*
 * Prepares a package for the registry: readSource checks the source and makes the registry ready,
 * then stageCopy copies the package into a fresh hidden folder and checks the copy again. A
 * stagingFolder owns that hidden folder and deletes it through removeTree unless it is kept or
 * moved on. The removal works relative to open folders instead of by full path, so a link put in
 * place of a folder is not followed.
 */
#include "catalog/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "catalog/registry.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace tolmar {

namespace {

// The path of `name` under the folder that `at` is, for messages.
std::string shown(const std::string& atPath, const std::string& name) {
  return atPath.empty() ? name : platform::joinPath(atPath, name);
}

Result<void> removeTreeAt(int at, const std::string& atPath, const std::string& name) {
  // A file or link goes at once; only a real folder is opened and emptied.
  if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return success();
  // The error for unlinking a folder differs by system: Linux gives EISDIR, macOS EPERM. Anything
  // else is a real failure.
  if (errno != EISDIR && errno != EPERM) return Error::fromErrno("remove", shown(atPath, name), errno);
  // O_NOFOLLOW with O_DIRECTORY makes this fail if the name has become a link or a file since the
  // unlink attempt.
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return success();
    return Error::fromErrno("open", shown(atPath, name), errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Error::fromErrno("open", shown(atPath, name), err);
  }
  // The names are gathered before anything is deleted, because removing entries during a readdir
  // walk may make it skip some.
  std::vector<std::string> names;
  Result<void> result = success();
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) result = Error::fromErrno("readdir", shown(atPath, name), errno);
  const std::string here = shown(atPath, name);
  for (const std::string& n : names) {
    // Goes on after a failure but keeps only the first error, which names the entry that is really
    // stuck.
    if (auto r = removeTreeAt(::dirfd(d), here, n); !r && result) result = r;
  }
  ::closedir(d);
  // Fails as not empty if an entry below could not be removed; `result` already holds that cause
  // then, and it is not replaced.
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
    result = Error::fromErrno("remove", here, errno);
  }
  return result;
}

}  // namespace

Result<void> removeTree(int at, const std::string& name) {
  return removeTreeAt(at, "", name);
}

stagingFolder::~stagingFolder() {
  // A destructor can't report a failure, so the result is dropped.
  if (!kept_) (void)removeTree(AT_FDCWD, path_);
}

Result<std::string> makeHiddenFolder(const std::string& registry, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto hex = platform::randomHex(8);
    if (!hex) return hex.error();
    // Hex turned into decimal: "21a5" gives 8613, so the folder is ".install-8613".
    std::uint64_t n = std::strtoull(hex->c_str(), nullptr, 16);
    std::string path = platform::joinPath(registry, std::string(prefix) + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a name already taken is worth another try; mkdir itself is the test, so two callers
    // can't get the same folder.
    if (errno != EEXIST) return Error::fromErrno("mkdir", path, errno);
  }
  return Error::fromErrno("mkdir", platform::joinPath(registry, std::string(prefix) + "*"), EEXIST);
}

std::string packageSource::target() const { return platform::joinPath(registry, manifest.ID); }

Result<packageSource> readSource(const catalogStore& store, const std::string& manifestPath) {
  // A path ending in "/" names a folder: its last element is empty.
  if (platform::lastElement(manifestPath) != manifestFileName) {
    return Error("choose " + std::string(manifestFileName));
  }
  const std::string folder = platform::parentFolder(manifestPath);

  // Read before the registry is made, so a bad package leaves no registry folder behind.
  auto manifest = readPackage(folder);
  if (!manifest) return manifest.error();
  if (auto r = makeDirectories(store.root, 0700); !r) return r.error();
  if (auto r = store.registryDirectory(); !r) return r.error();
  auto source = platform::resolvePath(folder);
  if (!source) return source.error();
  auto registry = platform::resolvePath(store.root);
  if (!registry) return registry.error();
  // Otherwise the staging folder would lie inside the tree being copied.
  if (platform::insideDir(*source, *registry)) {
    return Error("source must not contain the plugin installation directory");
  }
  return packageSource{std::move(*manifest), std::move(*source), std::move(*registry)};
}

Result<stagedCopy> stageCopy(const packageSource& source) {
  auto path = makeHiddenFolder(source.registry, ".install-");
  if (!path) return path.error();
  // Takes ownership at once, so each return below removes the folder.
  stagingFolder staging(std::move(*path));
  if (auto r = copyPackageTree(source.folder, staging.path()); !r) return r.error();
  auto copy = readPackage(staging.path());
  if (!copy) return copy.error();
  // The source may change between the two reads, and the target path is built from the first id.
  if (copy->ID != source.manifest.ID) return Error("plugin id changed during installation");
  return stagedCopy{std::move(staging), std::move(*copy)};
}

}  // namespace tolmar
