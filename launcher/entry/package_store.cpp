/*
 * Builds the catalogStore: sdk relative to the executable's folder, root under the configuration
 * directory. packageStore asks the platform for both paths and hands them to packageStoreFrom,
 * which passes on the first error it finds. cleanPath then tidies the joined paths as text alone,
 * so symbolic links are not resolved.
 */
#include "entry/package_store.h"

#include <vector>

#include "platform/platform.h"

namespace tolmar {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b", since nothing lies above the
      // root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps its leading ".."
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Result<catalogStore> packageStoreFrom(const Result<std::string>& executable,
                                      const Result<std::string>& configDirectory) {
  if (!executable.ok()) return executable.error();
  if (!configDirectory.ok()) return configDirectory.error();
  const std::string& exe = *executable;
  auto slash = exe.rfind('/');
  // A bare "tool" gives ".", so sdk becomes "../Resources/PluginSDK"; "/tool" gives "/", and sdk
  // becomes "/Resources/PluginSDK".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  catalogStore store;
  store.sdk = cleanPath(folder + "/../Resources/PluginSDK");
  store.root = cleanPath(*configDirectory + "/TOLMAR/Plugins");
  return store;
}

Result<catalogStore> packageStore() {
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error();
  return packageStoreFrom(exe, platform::configDirectory());
}

}  // namespace tolmar
