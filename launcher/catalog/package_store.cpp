/*
 * Works out the catalog's folders from the launcher's location and the user's configuration
 * directory, by joining and cleaning path text.
 */
#include "catalog/package_store.h"


#include "platform/paths.h"
#include "platform/platform.h"

namespace tolmar {

Result<catalogStore> packageStoreFrom(const Result<std::string>& executable,
                                      const Result<std::string>& configDirectory) {
  if (!executable.ok()) return executable.error();
  if (!configDirectory.ok()) return configDirectory.error();
  const std::string folder = platform::parentFolder(*executable);
  catalogStore store;
  // With the launcher at /a/b/launcher the folder is /a/b, and /a/b/../Resources/PluginSDK is
  // cleaned to /a/Resources/PluginSDK.
  store.sdk = platform::cleanPath(folder + "/../Resources/PluginSDK");
  store.root = platform::cleanPath(*configDirectory + "/TOLMAR/Plugins");
  store.logs = platform::cleanPath(*configDirectory + "/TOLMAR/Logs");
  return store;
}

Result<catalogStore> packageStore() {
  auto exe = platform::executablePath();
  // Returns before the configuration directory is even asked for.
  if (!exe.ok()) return exe.error();
  return packageStoreFrom(exe, platform::configDirectory());
}

}  // namespace tolmar
