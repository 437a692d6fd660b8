// The option parser of the desktop role: one boolean option, "serve-only".
//
// Reads the arguments after the program name: "-serve-only" or
// "--serve-only", optionally "=true" / "=false" (and the other spellings of
// a boolean: 1, 0, t, f, T, F, TRUE, FALSE, True, False); stops at the first
// argument that is not an option ("-" alone is not one; "--" ends the options
// and is dropped). Pure function, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmar::entry {

struct parsedOptions {
  enum class outcome { run, help, failed } result = outcome::run;
  bool serveOnly = false;
  // Text for standard error: the usage listing for help; the error line and
  // the usage listing for a failure.
  std::string message;
  std::vector<std::string> rest;  // the arguments from the first non-option on
};

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and the option with its description.
std::string usageText(std::string_view program);

}  // namespace tolmar::entry
