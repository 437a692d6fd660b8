// The static file server of the editor page.
//
// `serve` maps a decoded URL path into the root folder and never outside it
// (the path is cleaned as a rooted path before it is joined, and a NUL byte
// never reaches the file system), answers "/" with index.html, redirects a
// path ending in "/index.html" to "./", and supports conditional requests on
// Last-Modified (If-Modified-Since, If-Unmodified-Since, If-Range, and the
// "*" forms of If-Match and If-None-Match), single and multiple byte ranges,
// and HEAD. A Content-Type already set on the response is kept; otherwise it
// comes from the extension or the file's first bytes. Folders are never
// listed. Holds only the root path: const, any number of threads at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/url_path.h"

namespace tolmar::server {

// Descriptors of files that one connection was served, kept open so that
// the same file asked for again costs one status query of its path instead
// of an open and a close. A held descriptor stands in for opening the path
// only while the path, resolved afresh, leads to the very file it holds
// (same device and inode, which cannot be reused while the descriptor is
// open) with the same type, permissions, owner and change time; so links,
// folders and the path's confinement are followed exactly as an open
// follows them, and a change of the file's permissions shows. Its bytes are
// read afresh for every answer. Only regular files of at most `largest`
// bytes are held, and only once their last change is two seconds old, so
// that any later change leaves another change time whatever the clock's
// granularity; at most `slots` a connection and `processCap` in all.
// One thread at a time; the descriptors close with the object.
class heldFiles {
 public:
  static constexpr std::size_t slots = 4;
  static constexpr int processCap = 256;
  static constexpr std::int64_t largest = 1 << 20;

  // `clock`: the system clock in seconds since the epoch; tests pass
  // another.
  explicit heldFiles(std::int64_t (*clock)() = nullptr);
  ~heldFiles() { clear(); }
  heldFiles(const heldFiles&) = delete;
  heldFiles& operator=(const heldFiles&) = delete;

  // The descriptor held for `path` when the path leads to its file now,
  // with the path's status in `st`; else -1, and nothing is held for
  // `path` any more.
  int find(const std::string& path, struct stat& st);
  // Holds `fd`, just opened from `path` and of status `st`, when it may be
  // held; true when it took the descriptor.
  bool keep(const std::string& path, int fd, const struct stat& st);
  bool holds(const std::string& path) const;
  void clear();

  // Descriptors held by every connection together.
  static int heldInProcess() { return count_.load(std::memory_order_relaxed); }

 private:
  struct entry {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t changed = 0;
  };
  void drop(entry& e);

  std::int64_t (*clock_)();
  std::array<entry, slots> entries_{};
  std::size_t next_ = 0;
  static std::atomic<int> count_;
};

class fileServer {
 public:
  // With `onlyRootIndex`, a folder is answered 404 unless the target is
  // exactly "/", so no other folder's index.html is served either.
  explicit fileServer(std::string root, bool onlyRootIndex = false)
      : root_(std::move(root)), onlyRootIndex_(onlyRootIndex) {}

  const std::string& root() const { return root_; }

  // Answers a GET or HEAD `req` whose parsed target is `target`. Every
  // answer is complete: status, headers and, except for HEAD, its body.
  // With `held`, the connection's held descriptors are used and kept.
  void serve(const Request& req, const requestTarget& target, Response& res, heldFiles* held = nullptr) const;

 private:
  std::string root_;
  bool onlyRootIndex_;
};

// A byte range [start, start+length) of a file.
struct byteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Reads a Range header against a file of `size` bytes. None with `error`
// set when it is malformed ("invalid range") or no range overlaps the file
// ("invalid range: failed to overlap"); an empty list when the header is
// absent.
struct rangeParse {
  std::vector<byteRange> ranges;
  std::string error;
};
rangeParse parseRanges(std::string_view header, std::uint64_t size);

}  // namespace tolmar::server
