#include "catalog/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <utility>

#include "catalog/catalog_store.h"
#include "catalog/develop.h"
#include "catalog/manifest.h"
#include "catalog/staging.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace tolmar {

namespace {

using platform::uniqueFd;

// Copies the regular file `name` of `root` to `leaf` inside the open folder
// `at` (`destination` is that file's full path, for messages). The new file
// is made relative to the folder's descriptor and never through a link, so
// a folder renamed or replaced meanwhile cannot redirect the write.
Result<void> copyFileAt(const confinedRoot& root, std::string_view name, int at,
                        const std::string& leaf, const std::string& destination, mode_t mode) {
  auto in = root.openFile(name);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Error::fromErrno("fstat", root.pathOf(name), errno);
  if (!S_ISREG(st.st_mode)) return Error("expected regular file: " + std::string(name));

  int fd;
  do {
    // The mask drops the set-user-ID, set-group-ID and sticky bits, so 04755 asks for 0755; the
    // process umask may clear more.
    fd = ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode & 0777);
  } while (fd < 0 && errno == EINTR);
  // Returns without the unlinkat below: after a failed exclusive create, a file at this name
  // belongs to someone else.
  if (fd < 0) return Error::fromErrno("open", destination, errno);
  uniqueFd out(fd);

  // Holds the first failure. The loop breaks rather than returns, so that each path reaches the
  // close and the cleanup.
  Result<void> copied = success();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = Error::fromErrno("read", root.pathOf(name), errno);
      break;
    }
    if (n == 0) break;
    copied = platform::writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), destination);
    if (!copied) break;
  }
  // Closed by hand because close can report a late write error, which a destructor would lose;
  // release keeps `out` from closing the descriptor twice.
  int closed = ::close(out.release());
  if (copied && closed != 0) copied = Error::fromErrno("close", destination, errno);
  if (!copied) ::unlinkat(at, leaf.c_str(), 0);
  return copied;
}

// Folders of build and tool output that a plugin does not run from.
bool toolFolder(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__" || name == ".venv" ||
         name == "target";
}

// True when `rel` is one of `named` or a folder on the way to one.
bool onTheWayTo(const std::vector<std::string>& named, const std::string& rel) {
  for (const std::string& n : named) {
    if (n == rel || (n.size() > rel.size() && n.compare(0, rel.size(), rel) == 0 && n[rel.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Copies folder `rel` of `root` into the open destination folder `at`, whose
// path is `atPath`; `rel` and the destination grow together. With `named`,
// tool folders are left out except what lies on the way to a named path;
// `inside` says that `rel` is such a folder or lies in one. With `onlyNamed`,
// everything is inside such a folder except what a named folder holds.
Result<void> copyTreeFrom(const confinedRoot& root, const std::string& rel, int at,
                          const std::string& atPath, std::vector<std::string>* rollback,
                          const std::vector<std::string>* named, bool inside, bool onlyNamed) {
  auto entries = root.readDirectory(rel);
  if (!entries) return entries.error();
  for (const confinedRoot::entry& e : *entries) {
    std::string p = rel.empty() ? e.name : rel + "/" + e.name;
    const bool restricted = named != nullptr && (inside || (e.type == S_IFDIR && toolFolder(e.name)));
    if (restricted && !onTheWayTo(*named, p)) continue;
    // A named folder is copied as it is: its dependencies may hold folders
    // of the names that are otherwise left out.
    const bool whole = onlyNamed && std::find(named->begin(), named->end(), p) != named->end();
    std::string target = platform::joinPath(atPath, e.name);
    if (e.type == S_IFLNK) return Error("plugin contains symbolic link: " + p);
    if (e.type == S_IFDIR) {
      if (::mkdirat(at, e.name.c_str(), 0755) != 0) return Error::fromErrno("mkdir", target, errno);
      if (rollback != nullptr) rollback->push_back(target);
      int sub = ::openat(at, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Error::fromErrno("open", target, errno);
      uniqueFd subDir(sub);
      auto r = whole ? copyTreeFrom(root, p, subDir.get(), target, rollback, nullptr, false, false)
                     : copyTreeFrom(root, p, subDir.get(), target, rollback, named, restricted, onlyNamed);
      if (!r) return r;
      continue;
    }
    auto st = root.lstat(p);
    if (!st) return st.error();
    if (!S_ISREG(st->st_mode)) return Error("unsupported package file: " + p);
    if (auto r = copyFileAt(root, p, at, e.name, target, st->st_mode); !r) return r;
    if (rollback != nullptr) rollback->push_back(target);
  }
  return success();
}

}  // namespace

Result<void> moveNoReplace(const std::string& from, const std::string& to) {
  // The error number is the return value, 0 for success; errno is not consulted.
  if (int err = platform::renameNoReplace(from, to)) return Error::fromErrno("rename", from + " " + to, err);
  return success();
}

Result<void> makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    return Error::fromErrno("mkdir", path, ENOTDIR);
  }
  // Skips trailing slashes to find the real parent: for "/a/b/" `end` is 3 and `slash` is 2, which
  // gives "/a". The recursion ends at an existing folder, at the root or at a relative name
  // without a slash.
  std::size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::size_t slash = path.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto r = makeDirectories(path.substr(0, slash), mode); !r) return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
    return Error::fromErrno("mkdir", path, err);
  }
  return success();
}

Result<void> copyPackageFile(const confinedRoot& root, std::string_view name,
                             const std::string& destination, mode_t mode) {
  const std::string folder = platform::parentFolder(destination);
  const std::string leaf(platform::lastElement(destination));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", destination, errno);
  uniqueFd at(fd);
  return copyFileAt(root, name, at.get(), leaf, destination, mode);
}

Result<void> copyPackageTree(const std::string& source, const std::string& destination,
                             std::vector<std::string>* rollback, const std::vector<std::string>* named,
                             bool onlyNamed) {
  auto root = confinedRoot::open(source);
  if (!root) return root.error();
  int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", destination, errno);
  uniqueFd at(fd);
  return copyTreeFrom(*root, "", at.get(), destination, rollback, named, onlyNamed && named != nullptr,
                      onlyNamed && named != nullptr);
}

// ---- catalogStore: registry ----------------------------------------------------

Result<void> catalogStore::registryDirectory() const {
  struct stat st {};
  // lstat does not follow a link, so a link to a directory is refused too.
  if (::lstat(root.c_str(), &st) != 0) return Error::fromErrno("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) return Error("expected a plugin registry directory: " + root);
  return success();
}

bool registryEntryName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<json::Value> catalogStore::list(bool brokenFolders) const {
  json::Value plugins = json::Value::array();
  json::Value errors = json::Value::array();
  json::Value broken = json::Value::array();
  auto finish = [&]() -> Result<json::Value> {
    json::Value result = json::Value::map();
    if (brokenFolders) result.set("broken", std::move(broken));
    result.set("errors", std::move(errors)).set("plugins", std::move(plugins));
    return result;
  };

  if (auto r = registryDirectory(); !r) {
    if (r.error().notFound()) return finish();
    return r.error();
  }
  auto registry = confinedRoot::open(root);
  if (!registry) {
    if (registry.error().notFound()) return finish();
    return registry.error();
  }
  auto entries = registry->readDirectory("");
  if (!entries) return entries.error();
  for (const confinedRoot::entry& e : *entries) {
    if (e.type != S_IFDIR || e.name.front() == '.') continue;
    auto plugin = readInstalled(*this, platform::joinPath(root, e.name));
    Result<packageManifest> manifest = plugin ? Result<packageManifest>(plugin->manifest) : plugin.error();
    if (manifest && manifest->ID != e.name) {
      manifest = Error("manifest id must match the installed folder");
    }
    if (manifest) {
      json::Value record = manifestRecord(*manifest);
      if (!plugin->source.empty()) record.set("source", plugin->source);
      plugins.push(std::move(record));
    } else {
      errors.push(e.name + ": " + manifest.error().message());
      if (brokenFolders) {
        broken.push(json::Value::map().set("error", manifest.error().message()).set("folder", e.name));
      }
    }
  }
  return finish();
}

Result<json::Value> catalogStore::install(const std::string& manifestPath) const {
  auto source = readSource(*this, manifestPath);
  if (!source) return source.error();
  std::string target = source->target();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return Error(source->manifest.ID + " is already installed");
  if (errno != ENOENT) return Error::fromErrno("lstat", target, errno);

  auto staged = stageCopy(*source);
  if (!staged) return staged.error();
  {
    // Under the registry's lock, so that no change sees the copy's own lock
    // on the installed plugin and takes it for a running command.
    auto shared = lockRegistry(source->registry, false);
    if (!shared) return shared.error();
    if (auto r = moveNoReplace(staged->folder.path(), target); !r) return r.error();
    staged->folder.keep();
  }

  json::Value result = json::Value::map();
  result.set("installed", staged->manifest.ID).set("version", staged->manifest.Version);
  return result;
}

}  // namespace tolmar
