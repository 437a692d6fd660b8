/*
 * Records a plugin's source folder in a one-file registry entry and later turns that entry back
 * into an open plugin. catalogStore::develop writes the marker into a hidden folder of the
 * registry and renames it to the plugin's name. readInstalled parses the marker with
 * developSourceOf, puts the recorded path through checkDevelopSource and opens the package there.
 * stillTheSource then repeats the path check and compares the open folder with the one the path
 * names now. An entry without a marker skips these checks and is read as an ordinary copy.
 */
#include "catalog/develop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "catalog/registry.h"
#include "catalog/staging.h"
#include "common/json/json.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace tolmar {

namespace {

// A marker holds one path; anything near this size is not one.
constexpr std::size_t maxMarkerBytes = 65536;

Error invalidEntry(std::string_view why) { return Error("invalid development install: " + std::string(why)); }

// Whether `a` or `b` holds the other (or they are the same folder).
bool nested(std::string_view a, std::string_view b) { return platform::insideDir(a, b) || platform::insideDir(b, a); }

// Device and inode number are compared together, since an inode number alone can repeat on another
// file system.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string developMarkerText(const std::string& source) {
  return json::write(json::Value::map().set("source", source)) + "\n";
}

Result<std::optional<std::string>> developSourceOf(const confinedRoot& entry) {
  auto st = entry.lstat(developMarkerName);
  if (!st) {
    if (st.error().notFound()) return std::optional<std::string>();
    return st.error();
  }
  // lstat does not follow a link, so a link to a well-formed marker is refused here too.
  if (!S_ISREG(st->st_mode)) return invalidEntry(std::string(developMarkerName) + " is not a regular file");
  // A copy of a package never becomes one by carrying a marker of its own.
  auto names = entry.readDirectory("");
  if (!names) return names.error();
  if (names->size() != 1) return invalidEntry("the folder holds more than " + std::string(developMarkerName));

  auto fd = entry.openFile(developMarkerName);
  if (!fd) return fd.error();
  // The name may have passed to another file since the lstat above, and openFile does not check
  // the type, so the descriptor itself is examined before it is read.
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return Error::fromErrno("fstat", entry.pathOf(developMarkerName), errno);
  if (!S_ISREG(opened.st_mode)) return invalidEntry(std::string(developMarkerName) + " is not a regular file");
  auto bytes = readUpTo(fd->get(), static_cast<std::size_t>(opened.st_size), maxMarkerBytes,
                        entry.pathOf(developMarkerName));
  if (!bytes) return bytes.error();
  if (bytes->size() > maxMarkerBytes) return invalidEntry(std::string(developMarkerName) + " is too large");
  auto parsed = json::parse(*bytes);
  if (!parsed) return parsed.error();
  if (auto r = json::expectObject(*parsed, "development install"); !r) return r.error();
  std::string source;
  if (auto r = json::bindString(*parsed, "source", source); !r) return r.error();
  // A marker without "source" leaves the string empty and is refused before front() would read it.
  // Comparing with cleanPath turns down "/src/demo/" and "/src/../etc"; a NUL byte would cut the
  // path short in system calls.
  if (source.empty() || source.front() != '/' || platform::cleanPath(source) != source ||
      source.find('\0') != std::string::npos) {
    return invalidEntry("the source is not a clean absolute path");
  }
  return std::optional<std::string>(std::move(source));
}

Result<void> checkDevelopSource(const catalogStore& store, const std::string& source) {
  auto resolved = platform::resolvePath(source);
  if (!resolved) {
    if (resolved.error().notFound()) return Error("development source is missing: " + source);
    return resolved.error();
  }
  // resolvePath follows links, so for the clean path of a marker a difference means that some
  // element is now a link.
  if (*resolved != source) return Error("development source is reached through a symbolic link: " + source);
  // store.root may itself lead through links; resolving it first lets nested compare two real
  // paths.
  auto registry = platform::resolvePath(store.root);
  if (!registry) return registry.error();
  if (nested(source, *registry)) return Error("development source must not hold or lie inside the plugin registry");
  // A missing SDK folder has nothing to protect.
  if (auto sdk = platform::resolvePath(store.sdk); sdk && nested(source, *sdk)) {
    return Error("development source must not hold or lie inside the plugin SDK");
  }
  return success();
}

Result<installedPlugin> readInstalled(const catalogStore& store, const std::string& folder) {
  std::optional<confinedRoot> opened;
  auto entry = confinedRoot::open(folder);
  auto source = entry ? developSourceOf(*entry) : Result<std::optional<std::string>>(std::optional<std::string>());
  if (!source) return source.error();
  if (!*source) {
    // A copy, or no folder at all: readPackage says which and why.
    auto manifest = readPackage(folder, &opened);
    if (!manifest) return manifest.error();
    return installedPlugin{std::move(*manifest), std::move(*opened), std::nullopt, std::string()};
  }
  if (auto r = checkDevelopSource(store, **source); !r) return r.error();
  auto manifest = readPackage(**source, &opened);
  if (!manifest) return manifest.error();
  installedPlugin plugin{std::move(*manifest), std::move(*opened), std::move(*entry), std::move(**source)};
  // checkDevelopSource looked at the path before readPackage opened it; a folder swapped in
  // between is noticed here.
  if (auto r = stillTheSource(store, plugin); !r) return r.error();
  return plugin;
}

Result<void> stillTheSource(const catalogStore& store, const installedPlugin& plugin) {
  if (!plugin.entry) return success();
  if (auto r = checkDevelopSource(store, plugin.source); !r) return r;
  struct stat opened {}, named {};
  if (::fstat(plugin.package.fd(), &opened) != 0) return Error::fromErrno("fstat", plugin.source, errno);
  if (::lstat(plugin.source.c_str(), &named) != 0) {
    if (errno == ENOENT) return Error("development source is missing: " + plugin.source);
    return Error::fromErrno("lstat", plugin.source, errno);
  }
  // The plugin keeps its folder open, so that inode cannot be reused for a new folder even if the
  // old one was deleted.
  if (!sameFile(opened, named)) return Error("development source was replaced: " + plugin.source);
  return success();
}

// ---- catalogStore: develop -----------------------------------------------------

Result<json::Value> catalogStore::develop(const std::string& manifestPath) const {
  auto source = readSource(*this, manifestPath);
  if (!source) return source.error();
  if (auto r = checkDevelopSource(*this, source->folder); !r) return r.error();
  const std::string target = source->target();
  // This early look refuses before anything is written; moveNoReplace below settles the case of an
  // entry that appears in the meantime.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return Error(source->manifest.ID + " is already installed");
  if (errno != ENOENT) return Error::fromErrno("lstat", target, errno);

  auto made = makeHiddenFolder(source->registry, ".install-");
  if (!made) return made.error();
  stagingFolder staging(std::move(*made));
  const std::string marker = platform::joinPath(staging.path(), developMarkerName);
  int fd;
  do {
    fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", marker, errno);
  platform::uniqueFd out(fd);
  if (auto r = platform::writeAll(out.get(), developMarkerText(source->folder), marker); !r) return r.error();
  // release() gives up ownership so that the descriptor is closed once, here, where a write error
  // reported only by close still stops the install.
  if (::close(out.release()) != 0) return Error::fromErrno("close", marker, errno);
  {
    // As for a copy: no change may take the new entry's lock for a run's.
    auto shared = lockRegistry(source->registry, false);
    if (!shared) return shared.error();
    if (auto r = moveNoReplace(staging.path(), target); !r) return r.error();
    staging.keep();
  }
  return json::Value::map().set("installed", source->manifest.ID).set("version", source->manifest.Version);
}

}  // namespace tolmar
