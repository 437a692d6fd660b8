// Test fixture helper: sets the plugin's environment variables for one test
// and puts back what was there before. Tests of one program run one at a
// time, so changing the process environment here is safe.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tolmar::testkit {

class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : {"TOLMAR_MCP_URL", "TOLMAR_MCP_INSTANCE", "TOLMAR_COMMAND_ID"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Sets `name` to `value`, or removes it for nullopt.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tolmar::testkit
