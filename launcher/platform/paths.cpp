/*
 * Works on slash-separated paths, mostly as plain text: only resolvePath and absolutePath ask the
 * system anything, so elsewhere a symbolic link counts as an ordinary name. pathElements does the
 * splitting and folding on which cleanPath, cleanRooted and insideDir rest. joinPath and
 * parentFolder do not fold "." or "..".
 */
#include "platform/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tolmar::platform {

// The views point into the caller's text, which must outlive them. "/a/./b//../c" gives a, c.
std::vector<std::string_view> pathElements(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view e = path.substr(0, slash);
    if (e == "..") {
      // A ".." cancels the name before it but never another "..", so "../../x" keeps both. At the
      // root there is nothing to climb to, and "/../x" gives just x.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = rooted ? "/" : "";
  const std::vector<std::string_view> parts = pathElements(path);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

namespace {

// Rooted, with no empty, "." or ".." element and no final slash: what
// cleaning would give back unchanged.
bool isCleanRooted(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view e = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string cleanRooted(std::string_view path) {
  // Most paths asked for are clean already.
  if (isCleanRooted(path)) return std::string(path);
  // The added slash does no harm to a path that has one, since the empty element between them is
  // dropped. It also stops a relative path from climbing: "../a" becomes "/a".
  std::string rooted = "/";
  rooted.append(path);
  return cleanPath(rooted);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

// Repeated calls end at "/" or ".", each its own parent; pathWatch::arm relies on that to stop
// climbing.
std::string parentFolder(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string_view lastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Compares whole elements, so "/ab" is not inside "/a", while a folder is inside itself.
bool insideDir(std::string_view base, std::string_view target) {
  bool baseAbsolute = !base.empty() && base.front() == '/';
  bool targetAbsolute = !target.empty() && target.front() == '/';
  if (baseAbsolute != targetAbsolute) return false;
  std::vector<std::string_view> b = pathElements(base);
  std::vector<std::string_view> t = pathElements(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // Anything left of the base means the way from it starts with "..";
  // so does a target that itself climbs above a relative base.
  if (common < b.size()) return false;
  return common == t.size() || t[common] != "..";
}

Result<std::string> resolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Error::fromErrno("realpath", path, errno);
  return std::string(buf);
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string cwd(4096, '\0');
  // On failure the path comes back still relative.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return joinPath(cwd, path);
}

}  // namespace tolmar::platform
