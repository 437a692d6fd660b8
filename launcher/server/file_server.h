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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/url_path.h"

namespace tolmar::server {

class fileServer {
 public:
  // With `onlyRootIndex`, a folder is answered 404 unless the target is
  // exactly "/", so no other folder's index.html is served either.
  explicit fileServer(std::string root, bool onlyRootIndex = false)
      : root_(std::move(root)), onlyRootIndex_(onlyRootIndex) {}

  const std::string& root() const { return root_; }

  // Answers a GET or HEAD `req` whose parsed target is `target`. Every
  // answer is complete: status, headers and, except for HEAD, its body.
  void serve(const Request& req, const requestTarget& target, Response& res) const;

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
