/*
 * Turns the argument list into one parsedOptions: run, help or failed. parseOptions walks from the
 * front and returns at once on a help request or an error; otherwise whatever follows the options
 * lands in rest. Errors go through failure, which puts the usage listing under the error line.
 */
#include "entry/options.h"

#include <optional>

#include "common/base/terminal_text.h"

namespace tolmar::entry {
namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

parsedOptions failure(std::string_view program, std::string line) {
  parsedOptions p;
  p.result = parsedOptions::outcome::failed;
  p.message = terminalText(line) + "\n" + usageText(program);
  return p;
}

}  // namespace

std::string usageText(std::string_view program) {
  return "Usage of " + terminalText(program) + ":\n  -serve-only\n    \trun without opening a browser\n";
}

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
  parsedOptions p;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // An empty argument ends the options too, and stays in rest.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + std::string(s));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Taken before name is shortened below. Only the first '=' splits, so "-serve-only=a=b" has
      // the value "a=b", which parseBool refuses.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "serve-only") {
      // Any value is ignored here, so "-help=x" is help as well.
      if (name == "help" || name == "h") {
        p.result = parsedOptions::outcome::help;
        p.message = usageText(program);
        return p;
      }
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }
    // "-serve-only=" has an empty value and fails, while "-serve-only false" sets true and leaves
    // "false" in rest. The last repeat wins.
    if (value) {
      auto b = parseBool(*value);
      if (!b) {
        return failure(program, "invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name) +
                                    ": parse error");
      }
      p.serveOnly = *b;
    } else {
      p.serveOnly = true;
    }
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

}  // namespace tolmar::entry
