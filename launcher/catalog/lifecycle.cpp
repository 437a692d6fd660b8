// update and uninstall of catalogStore: an installed plugin is replaced or
// removed as a whole, so `list` and the runner see either the old plugin or
// the new one (or none), never a half-copied or half-deleted folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "catalog/catalog_store.h"
#include "catalog/develop.h"
#include "catalog/manifest.h"
#include "catalog/plugin_lock.h"
#include "catalog/registry.h"
#include "catalog/staging.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace tolmar {

namespace {

Error notInstalled(std::string_view id) {
  std::string m = "plugin is not installed: ";
  Error::appendEscapingControls(m, id);
  return Error(std::move(m));
}

// A failed look at an installed folder: the folder is gone (or is no folder
// any more), or `e` itself.
Error goneOr(const Error& e, std::string_view id) {
  int err = e.sysErrno();
  if (e.notFound() || err == ELOOP || err == ENOTDIR) return notInstalled(id);
  return e;
}

// Whether `path` is a real folder (a link to one is not): the form an
// installed plugin has. A failure other than "missing" is returned.
Result<bool> isFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Error::fromErrno("lstat", path, errno);
}

// Moves `target` out of sight, to a new hidden name ".remove-<digits>" of the
// registry `registry`, and returns that name.
Result<std::string> moveAside(const std::string& registry, const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto hex = platform::randomHex(8);
    if (!hex) return hex.error();
    std::uint64_t n = std::strtoull(hex->c_str(), nullptr, 16);
    std::string aside = platform::joinPath(registry, ".remove-" + std::to_string(n));
    auto moved = moveNoReplace(target, aside);
    if (moved) return aside;
    if (moved.error().sysErrno() != EEXIST) return moved.error();
  }
  return Error::fromErrno("rename", target + " " + platform::joinPath(registry, ".remove-*"), EEXIST);
}

// Whether plugin folder `target` of `registry` is installed: a real folder.
// A folder that seems missing is looked at again once a change under way has
// ended.
Result<bool> installed(const std::string& registry, const std::string& target) {
  auto now = isFolder(target);
  if (!now || *now) return now;
  auto lock = lockRegistry(registry);
  if (!lock) return lock.error();
  return isFolder(target);
}

// Runs `change` under the registry lock, taken before the guard, so the
// guard's own lock is never held while this one is awaited.
Result<void> guarded(const changeGuard& guard, std::string_view id, const std::string& registry,
                     const std::function<Result<void>()>& change) {
  auto lock = lockRegistry(registry);
  if (!lock) return lock.error();
  return guard ? guard(id, change) : change();
}

// Refuses to update development install `id` at `target`. Its source is
// already what runs; a copy in its place would quietly stop the author's
// changes from taking effect, and another source is a new install.
Result<void> unlessDevelopment(const std::string& target, std::string_view id) {
  struct stat st {};
  if (::lstat(platform::joinPath(target, developMarkerName).c_str(), &st) != 0) return success();
  return Error("plugin is installed for development: " + std::string(id) +
               " (changes in its source folder take effect on the next run; uninstall it to install a copy)");
}

}  // namespace

Result<json::Value> catalogStore::update(const std::string& manifestPath, const changeGuard& guard) const {
  auto source = readSource(*this, manifestPath);
  if (!source) return source.error();
  const std::string& id = source->manifest.ID;
  const std::string target = source->target();
  auto present = installed(source->registry, target);
  if (!present) return present.error();
  if (!*present) return notInstalled(id);
  if (auto r = unlessDevelopment(target, id); !r) return r.error();

  // What refuses the swap (the guard, a command running now) refuses the
  // update before the copy is made already; the refusal that counts comes
  // with the swap. Changes take the plugin lock only under the registry
  // lock, so only a run can be holding it.
  if (auto r = guarded(guard, id, source->registry, [&]() -> Result<void> {
        auto running = lockForChange(target, id);
        if (!running) return goneOr(running.error(), id);
        return success();
      });
      !r) {
    return r.error();
  }

  auto staged = stageCopy(*source);
  if (!staged) return staged.error();
  auto swapped = guarded(guard, id, source->registry, [&]() -> Result<void> {
    auto lock = lockForChange(target, id);
    // Removed since the look above: there is nothing to replace any more.
    if (!lock) return goneOr(lock.error(), id);
    if (auto r = unlessDevelopment(target, id); !r) return r;
    auto r = platform::exchangePaths(staged->folder.path(), target);
    if (!r && r.error().notFound()) return notInstalled(id);
    // The replaced folder stays locked until it is removed with the staging
    // folder; the copy, now installed, is free for runs.
    if (r) staged->folder.swapped(std::move(*lock));
    return r;
  });
  if (!swapped) return swapped.error();
  // The staging folder now holds exactly the copy that was replaced; it goes
  // when `staged` does. A replaced plugin that was broken has no version.
  auto previous = readPackage(staged->folder.path());

  json::Value result = json::Value::map();
  result.set("installed", id)
      .set("previous", previous ? previous->Version : std::string())
      .set("version", staged->manifest.Version);
  return result;
}

Result<json::Value> catalogStore::uninstall(const std::string& id, const changeGuard& guard) const {
  // Only a plain entry of the registry may become a path: a valid id, or the
  // folder of a broken plugin as the listing names it.
  if (!registryEntryName(id)) return notInstalled(id);
  if (auto r = registryDirectory(); !r) {
    if (r.error().notFound()) return notInstalled(id);
    return r.error();
  }
  sweepLeftovers(root);
  const std::string target = platform::joinPath(root, id);
  auto present = installed(root, target);
  if (!present) return present.error();
  if (!*present) return notInstalled(id);

  std::string aside;
  // Held until the folder is gone.
  platform::uniqueFd removed;
  auto moved = guarded(guard, id, root, [&]() -> Result<void> {
    auto lock = lockForChange(target, id);
    if (!lock) return goneOr(lock.error(), id);
    removed = std::move(*lock);
    auto r = moveAside(root, target);
    // Removed since the look above.
    if (!r) return r.error().notFound() ? notInstalled(id) : r.error();
    aside = std::move(*r);
    return success();
  });
  if (!moved) return moved.error();
  if (auto r = removeTree(AT_FDCWD, aside); !r) return r.error();
  return json::Value::map().set("uninstalled", id);
}

}  // namespace tolmar
