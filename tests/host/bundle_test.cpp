// The built bundle is a macOS application: its Info.plist, read by the
// property-list reader of Python's standard library, names the launcher and
// carries the project's version and the minimum macOS the README states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.h"
#include "support/harness.h"
#include "tolmar_config.h"

namespace tolmar::testkit {
namespace {

constexpr std::string_view kPrintKeys = R"PY(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    info = plistlib.load(f)
for key in sorted(info):
    print(key + '=' + str(info[key]))
)PY";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Bundle, InfoPlistDescribesTheApplication) {
  auto python = platform::findOnPath("python3");
  ASSERT_TRUE(python) << "python3 is needed to read the property list";
  const fs::path plist = fs::path(TOLMAR_APP_DIR) / "Contents" / "Info.plist";
  ASSERT_TRUE(fs::is_regular_file(plist));
  auto r = runProgram(*python, {"-c", std::string(kPrintKeys), plist.string()}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;

  std::map<std::string, std::string> keys;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::pair<const char*, std::string> want[] = {
      {"CFBundleExecutable", "tolmar-launcher"},
      {"CFBundleName", "TOLMAR"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", TOLMAR_VERSION},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(keys[key], value) << key;
  EXPECT_THAT(keys["CFBundleIdentifier"], ::testing::MatchesRegex("[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+"));
  EXPECT_TRUE(fs::is_regular_file(plist.parent_path() / "MacOS" / keys["CFBundleExecutable"]));

  // The minimum is a choice the README explains; the two must agree.
  const std::string minimum = keys["LSMinimumSystemVersion"];
  EXPECT_THAT(minimum, ::testing::MatchesRegex("[0-9]+\\.[0-9]+(\\.[0-9]+)?"));
  EXPECT_THAT(readText(fs::path(TOLMAR_SOURCE_DIR) / "README.md"),
              ::testing::HasSubstr("macOS " + minimum + " or newer"));
}

}  // namespace
}  // namespace tolmar::testkit
