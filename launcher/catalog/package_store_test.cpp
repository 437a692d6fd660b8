/*
 * Checks the computed catalog folders on fixed inputs, then once with the values of the machine
 * running the test, where only the shape of the paths can be known.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "catalog/package_store.h"
#include "platform/paths.h"

namespace tolmar {
namespace {

TEST(PackageStore, ComputesTheFoldersForEitherPlatformsConfigDirectory) {
  struct row {
    std::string exe, config, sdk, root;
  };
  // The third row has a doubled slash, a "." element and a trailing slash, which must all vanish
  // from the results. In the last one the launcher lies in the root folder, where ".." leads back
  // to the root, so the SDK is /Resources/PluginSDK.
  const row rows[] = {
      {"/Applications/TOLMAR.app/Contents/MacOS/tolmar-launcher", "/Users/me/Library/Application Support",
       "/Applications/TOLMAR.app/Contents/Resources/PluginSDK",
       "/Users/me/Library/Application Support/TOLMAR/Plugins"},
      {"/opt/TOLMAR.app/Contents/MacOS/tolmar-launcher", "/home/me/.config",
       "/opt/TOLMAR.app/Contents/Resources/PluginSDK", "/home/me/.config/TOLMAR/Plugins"},
      {"/opt//x/./TOLMAR.app/Contents/MacOS/tolmar-launcher", "/xdg/conf/",
       "/opt/x/TOLMAR.app/Contents/Resources/PluginSDK", "/xdg/conf/TOLMAR/Plugins"},
      {"/tolmar-launcher", "/c", "/Resources/PluginSDK", "/c/TOLMAR/Plugins"},
  };
  for (const auto& r : rows) {
    auto s = packageStoreFrom(r.exe, r.config);
    ASSERT_TRUE(s.ok()) << r.exe;
    EXPECT_EQ(s->sdk, r.sdk);
    EXPECT_EQ(s->root, r.root);
    // The run logs lie beside the registry.
    EXPECT_EQ(s->logs, r.root.substr(0, r.root.size() - std::string_view("Plugins").size()) + "Logs");
  }
}

TEST(PackageStore, ExecutableErrorsComeFirst) {
  // Both inputs fail here, so the message shows which one is looked at first.
  auto both = packageStoreFrom(Error("cannot find executable path"), Error("$HOME is not defined"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "cannot find executable path");
  auto home = packageStoreFrom(std::string("/a/b/c"), Error("$HOME is not defined"));
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(), "$HOME is not defined");
}

TEST(PackageStore, RealInputsGiveAbsoluteCleanPaths) {
  auto s = packageStore();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->sdk.front(), '/');
  // Cleaning a path that is already clean changes nothing, so equality shows that no ".." is left
  // in it.
  EXPECT_EQ(s->sdk, platform::cleanPath(s->sdk));
  EXPECT_THAT(s->sdk, ::testing::EndsWith("/Resources/PluginSDK"));
  EXPECT_THAT(s->root, ::testing::EndsWith("/TOLMAR/Plugins"));
}

}  // namespace
}  // namespace tolmar
