/*
 * Answers a request path with a file from below a root folder, filling in the status, headers and
 * body of the response. The work is a chain of steps, each of which either completes the answer
 * and ends the chain or lets the next one run: index redirect, opening, conditional headers,
 * content type, ranges. The descriptor and the status read from it travel together, so size, time
 * and bytes come from the same open file. The Range header travels as a string that the
 * conditional step may empty, and an empty one means the whole file. Bodies are read into memory
 * in full before they are handed to the response.
 */
#include "server/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "server/content_type.h"
#include "server/http_date.h"

namespace tolmar::server {
namespace {

// Without the spaces and tabs that HTTP allows around header values.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes decimal digits only, and all of the text must be used up: "12" gives 12, while "12x",
// "-1", an empty text and a number too big for 64 bits give nothing.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Maps the errno of a failed open to an answer. Paths that cannot name a file, such as a symlink
// loop or an overlong name, count as not found; whatever is not listed becomes a 500.
void openFailure(Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    plainText(res, http::status::not_found, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    plainText(res, http::status::forbidden, "403 Forbidden");
  } else {
    plainText(res, http::status::internal_server_error, "500 Internal Server Error");
  }
}

// Opens `path` for reading, with O_NONBLOCK so that a named pipe cannot
// stall the thread; a folder is reported through `st`.
platform::uniqueFd openForServing(const std::string& path, struct stat& st, int& err) {
  platform::uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // errno is saved at once, because later calls, such as closing the descriptor, may overwrite
    // it.
    err = errno;
    return {};
  }
  return fd;
}

// Appends exactly `length` bytes to `out`, behind what it already holds, which lets the multipart
// answer collect its parts in one string. On false, `out` has already grown and its tail is not
// valid data, so callers must drop it.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  std::size_t base = out.size();
  out.resize(base + length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    // That is a failure too, as the promised length can no longer be met.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The last position is inclusive: start 500 and length 500 of 1000 bytes give "bytes
// 500-999/1000". The length must be at least 1, which holds for every range that parseRanges
// returns.
std::string contentRange(const byteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

enum class precondition { proceed, notModified, failed };

// An If-Match header switches off If-Unmodified-Since, and If-None-Match switches off
// If-Modified-Since, by being present at all. So a request with an entity tag in If-None-Match
// gets the file even when its If-Modified-Since date would have allowed a 304.
precondition checkPreconditions(const Request& req, std::int64_t modtime, std::string& rangeHeader) {
  // A time of 0 stands for unknown: date conditions are then skipped, and serve sends no
  // Last-Modified.
  const bool timeKnown = modtime != 0;
  auto ifMatch = req.find(http::field::if_match);
  if (ifMatch != req.end()) {
    // Without entity tags only the "*" form can match.
    if (trimBlanks(ifMatch->value()) != "*") return precondition::failed;
  } else if (auto ius = req.find(http::field::if_unmodified_since); ius != req.end() && timeKnown) {
    // A date that does not parse is ignored, as if the header were absent.
    if (auto t = parseHTTPDate(ius->value()); t && modtime > *t) return precondition::failed;
  }
  auto ifNoneMatch = req.find(http::field::if_none_match);
  if (ifNoneMatch != req.end()) {
    if (trimBlanks(ifNoneMatch->value()) == "*") return precondition::notModified;
  } else if (auto ims = req.find(http::field::if_modified_since); ims != req.end() && timeKnown) {
    // Equal times count as unmodified, so a client that sends back the Last-Modified it was given
    // gets a 304.
    if (auto t = parseHTTPDate(ims->value()); t && modtime <= *t) return precondition::notModified;
  }
  if (!rangeHeader.empty()) {
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      auto t = parseHTTPDate(ir->value());
      // If-Range needs the exact time, not just a later one: a part may be joined to an older copy
      // only if the file is the same. Anything that is not a date clears the range as well.
      if (!timeKnown || !t || *t != modtime) rangeHeader.clear();
    }
  }
  return precondition::proceed;
}

// ---- The steps of serve, in order; each true (or nothing) when it has
// answered the request.

// A path ending in "/index.html" is redirected to its folder.
bool redirectsIndex(const std::string& urlPath, const requestTarget& target, Response& res) {
  constexpr std::string_view index = "/index.html";
  // The size check comes first because the subtraction would wrap around for a shorter path.
  if (urlPath.size() < index.size() || urlPath.compare(urlPath.size() - index.size(), index.size(), index) != 0) {
    return false;
  }
  // A relative "./" can never point at another host, whatever the path.
  std::string location = "./";
  // For "/docs/index.html?x=1" the location is "./?x=1", which the browser resolves to
  // "/docs/?x=1".
  if (!target.rawQuery.empty()) location += "?" + target.rawQuery;
  res.result(http::status::moved_permanently);
  res.set(http::field::location, location);
  res.body().clear();
  return true;
}

// A regular file opened for serving, with its status and its name below the
// root (which picks its content type).
struct servedFile {
  platform::uniqueFd fd;
  struct stat st {};
  std::string name;
  // The size at the time of opening; ranges and Content-Length are both worked out from it.
  std::uint64_t size() const { return static_cast<std::uint64_t>(st.st_size); }
};

// Confinement: the path is cleaned as a rooted path before it is joined to
// the root, so it never leaves it; a folder stands for its index.html, or is
// not found when `folderRefused`.
std::optional<servedFile> openConfined(const std::string& root, const std::string& urlPath, bool folderRefused,
                                       Response& res) {
  servedFile file;
  file.name = platform::cleanRooted(urlPath);
  // The C string passed to open would end at the NUL, so a different file from the one named would
  // be opened.
  if (file.name.find('\0') != std::string::npos) {
    plainText(res, http::status::not_found, "404 page not found");
    return std::nullopt;
  }
  const std::string full = file.name == "/" ? root : root + file.name;
  int err = 0;
  file.fd = openForServing(full, file.st, err);
  if (!file.fd.valid()) {
    // A folder that cannot be opened is still a folder.
    if (folderRefused && ::stat(full.c_str(), &file.st) == 0 && S_ISDIR(file.st.st_mode)) err = ENOENT;
    openFailure(res, err);
    return std::nullopt;
  }
  if (S_ISDIR(file.st.st_mode) && folderRefused) {
    plainText(res, http::status::not_found, "404 page not found");
    return std::nullopt;
  }
  if (S_ISDIR(file.st.st_mode)) {
    file.name = (file.name == "/" ? "" : file.name) + "/index.html";
    // This replaces both the folder's descriptor and its status, so that size and time from here
    // on are those of the index file.
    file.fd = openForServing(root + file.name, file.st, err);
    if (!file.fd.valid()) {
      openFailure(res, err);
      return std::nullopt;
    }
  }
  // Pipes, devices and an index.html that is itself a folder end here; only a regular file has a
  // size to serve ranges from.
  if (!S_ISREG(file.st.st_mode)) {
    plainText(res, http::status::not_found, "404 page not found");
    return std::nullopt;
  }
  return file;
}

// 412 or 304 when the conditional headers say so; an If-Range that does not
// match clears `rangeHeader`, so the whole file is sent.
bool answersPreconditions(const Request& req, std::int64_t modtime, std::string& rangeHeader, Response& res) {
  switch (checkPreconditions(req, modtime, rangeHeader)) {
    case precondition::failed:
      res.result(http::status::precondition_failed);
      res.body().clear();
      return true;
    case precondition::notModified:
      res.result(http::status::not_modified);
      // A content type may have been set before the file was looked at, as editorHandler does for
      // ".js" and ".wasm"; a 304 has no body for it to describe.
      res.erase(http::field::content_type);
      res.erase(http::field::content_length);
      res.body().clear();
      return true;
    case precondition::proceed:
      break;
  }
  return false;
}

// The type already set on the answer, else the extension's, else the one
// the first bytes suggest; nothing (the answer a 500) when those cannot be
// read.
std::optional<std::string> contentTypeOf(const servedFile& file, Response& res) {
  if (auto ct = res.find(http::field::content_type); ct != res.end()) return std::string(ct->value());
  if (auto byExt = typeByExtension(extensionOf(file.name))) return std::string(*byExt);
  std::string head;
  // An empty file reads zero bytes, which succeeds, and its type is then judged from an empty
  // head.
  if (!readAt(file.fd.get(), 0, file.size() < 512 ? file.size() : 512, head)) {
    plainText(res, http::status::internal_server_error, "500 Internal Server Error");
    return std::nullopt;
  }
  return sniffContentType(head);
}

// The body: the whole file, one range, or several as multipart/byteranges;
// only the headers for HEAD.
void answerRanges(const Request& req, const servedFile& file, const std::string& contentType,
                  const std::string& rangeHeader, Response& res) {
  const std::uint64_t size = file.size();
  auto ranges = parseRanges(rangeHeader, size);
  if (!ranges.error.empty()) {
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    plainText(res, http::status::range_not_satisfiable, ranges.error);
    return;
  }
  std::uint64_t sum = 0;
  for (const auto& r : ranges.ranges) sum += r.length;
  // Overlapping ranges that add up to more than the file get the whole file.
  if (sum > size) ranges.ranges.clear();

  const int fd = file.fd.get();
  const bool head = req.method() == http::verb::head;
  std::string body;
  bool ok = true;
  res.set(http::field::accept_ranges, "bytes");
  if (ranges.ranges.empty()) {
    res.result(http::status::ok);
    res.set(http::field::content_type, contentType);
    if (!head) ok = readAt(fd, 0, size, body);
    // The length is set for HEAD as well, where the body stays empty, so that the headers match
    // those of a GET.
    res.content_length(size);
  } else if (ranges.ranges.size() == 1) {
    const auto& r = ranges.ranges.front();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, contentType);
    res.set(http::field::content_range, contentRange(r, size));
    if (!head) ok = readAt(fd, r.start, r.length, body);
    res.content_length(r.length);
  } else {
    auto boundary = platform::randomHex(16);
    std::string b = boundary.ok() ? *boundary : "3d6b6a416f9b5d0c8a2e5f1c7b4e9a20";
    // The first delimiter has no line break before it; the later ones do, since that break belongs
    // to the delimiter and not to the part. A failed read ends the loop.
    for (std::size_t i = 0; i < ranges.ranges.size() && ok; ++i) {
      const auto& r = ranges.ranges[i];
      body += (i == 0 ? "--" : "\r\n--") + b + "\r\n";
      body += "Content-Range: " + contentRange(r, size) + "\r\n";
      body += "Content-Type: " + contentType + "\r\n\r\n";
      ok = readAt(fd, r.start, r.length, body);
    }
    body += "\r\n--" + b + "--\r\n";
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + b);
    res.content_length(body.size());
    // HEAD builds the full body too, because its length, delimiters and part headers included, is
    // known only then.
    if (head) body.clear();
  }
  if (!ok) {
    // These headers were set before the read failed and would describe bytes that the error answer
    // does not carry.
    res.erase(http::field::content_range);
    res.erase(http::field::accept_ranges);
    plainText(res, http::status::internal_server_error, "500 Internal Server Error");
    return;
  }
  res.body() = std::move(body);
}

}  // namespace

// Three outcomes: an error text, ranges to send, or neither, which means the whole file. Ranges
// keep the order of the header, are cut to the file's size and are never empty. One malformed part
// spoils the entire header.
rangeParse parseRanges(std::string_view header, std::uint64_t size) {
  rangeParse out;
  if (header.empty()) return out;
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) {
    out.error = "invalid range";
    return out;
  }
  header.remove_prefix(unit.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view part = trimBlanks(header.substr(0, comma));
    // Empty list items, as in "0-1,,5-6", are skipped.
    if (!part.empty()) {
      std::size_t dash = part.find('-');
      if (dash == std::string_view::npos) {
        out.error = "invalid range";
        out.ranges.clear();
        return out;
      }
      std::string_view first = trimBlanks(part.substr(0, dash));
      std::string_view last = trimBlanks(part.substr(dash + 1));
      byteRange r;
      if (first.empty()) {
        // "-N": the final N bytes.
        auto n = parseCount(last);
        if (!n) {
          out.error = "invalid range";
          out.ranges.clear();
          return out;
        }
        // "-0" asks for no bytes and an empty file has none to give: well formed, but nothing to
        // send.
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // Of 1000 bytes, "-300" gives start 700 and length 300; "-2000" is cut to the whole
          // file, which also keeps the subtraction from wrapping.
          std::uint64_t len = *n > size ? size : *n;
          out.ranges.push_back({size - len, len});
        }
      } else {
        auto start = parseCount(first);
        std::optional<std::uint64_t> end;
        if (!last.empty()) end = parseCount(last);
        if (!start || (!last.empty() && (!end || *end < *start))) {
          out.error = "invalid range";
          out.ranges.clear();
          return out;
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          // An open or too large end stops at the last byte: "990-2000" of 1000 bytes gives e =
          // 999 and length 10.
          std::uint64_t e = (!end || *end >= size) ? size - 1 : *end;
          r.start = *start;
          r.length = e - *start + 1;
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A range beyond the end matters only if no other one fits: "0-9,5000-" of 1000 bytes still
  // sends the first ten bytes.
  if (noOverlap && out.ranges.empty()) out.error = "invalid range: failed to overlap";
  return out;
}

// The redirect goes by the path alone, before any file is opened, so it also answers for an
// index.html that does not exist.
void fileServer::serve(const Request& req, const requestTarget& target, Response& res) const {
  std::string urlPath = target.path;
  if (urlPath.empty() || urlPath.front() != '/') urlPath.insert(urlPath.begin(), '/');
  if (redirectsIndex(urlPath, target, res)) return;

  // With onlyRootIndex_ set, "/" still yields the root's index.html, while any other folder is a
  // 404.
  std::optional<servedFile> file = openConfined(root_, urlPath, onlyRootIndex_ && target.path != "/", res);
  if (!file) return;
  const std::int64_t modtime = static_cast<std::int64_t>(file->st.st_mtime);
  // Set ahead of the conditional checks, so that a 304 or 412 carries it too.
  if (modtime != 0) res.set(http::field::last_modified, formatHTTPDate(modtime));

  std::string rangeHeader;
  if (auto r = req.find(http::field::range); r != req.end()) rangeHeader = std::string(r->value());
  // Comes before the content type, which may have to read the file; a 304 needs no such read.
  if (answersPreconditions(req, modtime, rangeHeader, res)) return;

  std::optional<std::string> contentType = contentTypeOf(*file, res);
  if (!contentType) return;
  answerRanges(req, *file, *contentType, rangeHeader, res);
}

}  // namespace tolmar::server
