// confinedRoot: a package directory opened once, with every later name
// resolved beneath it.
//
// The directory is opened when the root is made and its descriptor is kept
// until the root is destroyed; later lookups start from that descriptor, so
// renaming or replacing the directory's path afterwards does not redirect
// them. A name is relative, uses "/" as separator and is resolved without
// following any symbolic link on the way or at its end, and without leaving
// the directory: an absolute name or a ".." element fails ("path escapes from
// package directory"), a link in the middle fails with the system's ELOOP or
// ENOTDIR error. On Linux the kernel does the walk (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where it offers that; elsewhere, and
// when forced for tests, the walk goes one element at a time with O_NOFOLLOW.
//
// Errors are one line naming the operation and the root's path joined with
// the name ("lstat /p/bin/tool: no such file or directory"). Every descriptor
// is close-on-exec. A root is not copied but may be moved; its const methods
// may be called from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "platform/unique_fd.h"

namespace tolmar {

class confinedRoot {
 public:
  enum class resolver {
    automatic,  // the kernel's confined lookup where available
    portable,   // one element at a time, as on macOS
  };

  // Opens the directory `path`; a symbolic link as its last element is not
  // followed (it fails), links earlier in `path` are the caller's choice.
  static Result<confinedRoot> open(std::string path, resolver how = resolver::automatic);

  confinedRoot(confinedRoot&&) noexcept = default;
  confinedRoot& operator=(confinedRoot&&) noexcept = default;

  // The directory's path exactly as it was opened.
  const std::string& path() const { return path_; }
  int fd() const { return dir_.get(); }
  // path() joined with `name` by "/" (path() itself for an empty name).
  std::string pathOf(std::string_view name) const;

  // Status of `name` without following a final symbolic link (a link reports
  // itself). An empty name is the root itself.
  Result<struct stat> lstat(std::string_view name) const;

  // Opens `name` read-only, non-blocking (so a named pipe cannot hang the
  // caller) and without following a link at its end. The file's type is not
  // checked: the caller looks at it with fstat on the descriptor.
  Result<platform::uniqueFd> openFile(std::string_view name) const;

  // Opens the directory `name` (the root itself for an empty name).
  Result<platform::uniqueFd> openDirectory(std::string_view name) const;

  struct entry {
    std::string name;
    mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... as the file system reports it
  };
  // The entries of directory `name` without "." and "..", in ascending byte
  // order of their names.
  Result<std::vector<entry>> readDirectory(std::string_view name) const;

 private:
  confinedRoot(std::string path, platform::uniqueFd dir, resolver how)
      : path_(std::move(path)), dir_(std::move(dir)), how_(how) {}

  // The directory holding the last element of `name` (opened beneath the
  // root) and that element; `op` names the operation in errors.
  struct parent {
    platform::uniqueFd owned;  // invalid when the parent is the root itself
    int fd = -1;
    std::string last;
  };
  Result<parent> openParent(std::string_view name, std::string_view op) const;
  Result<platform::uniqueFd> openBeneath(std::string_view name, int flags, std::string_view op) const;

  std::string path_;
  platform::uniqueFd dir_;
  // Read only where the kernel can do the confined walk itself.
  [[maybe_unused]] resolver how_ = resolver::automatic;
};

}  // namespace tolmar
