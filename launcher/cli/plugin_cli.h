// pluginCLI: the command-line dispatch of the catalog options and "--mcp".
#pragma once

#include <string>
#include <vector>

namespace tolmar {

// Handles the command line when its first argument is one of its words and
// returns true (the caller then ends with status 0); ends the process with
// status 2 on any failure; returns false, having done nothing, otherwise.
bool pluginCLI(const std::vector<std::string>& args);

}  // namespace tolmar
