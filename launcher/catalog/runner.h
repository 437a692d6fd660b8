// The command runner's parts: the capture buffer of one output stream, and
// the supervision of a child process under a deadline with both output pipes
// drained by one poll loop. `run` of catalogStore (runner.cpp) uses them for
// plugin commands; the native chooser (host/launch.cpp) for its tool.
//
// Nothing here keeps state between calls or takes a lock; supervision blocks
// only its calling thread. The buffers are touched by that thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "platform/subprocess.h"

namespace tolmar {

// Keeps at most `limit` bytes of a stream and records that it dropped some.
struct packageOutput {
  std::string buf;
  bool overflow = false;
  std::size_t limit = 131072;

  // Takes the whole block, always: what does not fit is dropped, so a full
  // buffer never stops or blocks the writer.
  std::size_t write(std::string_view block);
};

// How supervision of a child ended.
struct childOutcome {
  // The child's end, or why it could not be learned.
  Result<platform::exitStatus> status = Error("child was not waited for");
  bool deadlineExceeded = false;  // the deadline passed and the child was killed
  bool outputIncomplete = false;  // the pipes were still open after the grace time
};

// The failure text of a child whose pipes had to be closed by the grace time.
inline constexpr std::string_view incompleteOutputText =
    "output pipes still open after the command ended";

// Waits until `child` has ended and both its output pipes (taken over from
// it) have closed, copying what arrives into `out` and `err`. When `deadline`
// passes first the child itself is killed at once (not what it started).
// Pipes still open `grace` after the child's end or the kill, whichever came
// first, are closed and the wait ends. The child is always reaped.
childOutcome superviseChild(platform::childProcess& child,
                            std::chrono::steady_clock::time_point deadline,
                            std::chrono::milliseconds grace, packageOutput& out,
                            packageOutput& err);

// `text` without white space at either end (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view text);

// The plugin environment: `inherited` without earlier entries of the four
// names, then PWD, TOLMAR_MCP_URL, TOLMAR_MCP_INSTANCE and TOLMAR_COMMAND_ID.
std::vector<std::string> pluginEnvironment(std::vector<std::string> inherited,
                                           std::string_view folder, std::string_view mcpURL,
                                           std::string_view instance, std::string_view commandID);

}  // namespace tolmar
