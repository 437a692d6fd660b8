// The command runner's parts beside `run` of catalogStore (runner.cpp): the
// text of a command whose output was cut off, the trimming of its answer,
// and the environment a plugin command starts with. The child itself is
// started and supervised by platform/supervise.h. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmar {

// The failure text of a child whose pipes had to be closed by the grace time.
inline constexpr std::string_view incompleteOutputText =
    "output pipes still open after the command ended";

// `text` without white space at either end (ASCII and Unicode spaces).
std::string_view trimUnicodeSpace(std::string_view text);

// The plugin environment: `inherited` without earlier entries of the four
// names, then PWD, TOLMAR_MCP_URL, TOLMAR_MCP_INSTANCE and TOLMAR_COMMAND_ID.
std::vector<std::string> pluginEnvironment(std::vector<std::string> inherited,
                                           std::string_view folder, std::string_view mcpURL,
                                           std::string_view instance, std::string_view commandID);

}  // namespace tolmar
