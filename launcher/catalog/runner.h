// The command runner's parts: the capture buffer of one output stream, and
// the supervision of a child process under a deadline with both output pipes
// drained by one poll loop. `run` of catalogStore (runner.cpp) uses them for
// plugin commands; the native chooser (host/launch.cpp) for its tool.
//
// Supervision keeps no state between calls and blocks only its calling
// thread; the buffers are touched by that thread alone. `runningChildren` is
// the one shared piece: the children being supervised right now, so that the
// launcher's end can stop them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/base/thread_annotations.h"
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

// The supervised children of one owner (the window's pluginHost), each the
// leader of a process group of its own. While the owner lives, a child's end
// ends nothing else: what it started may outlive it. `endAll` is the owner's
// end: every group gets SIGTERM, and what is left after the grace SIGKILL;
// children that enter later are killed at once.
//
// Any thread. `mu_` is held only around non-blocking calls (kill, a waitpid
// that does not wait), never while waiting; a child is signalled only while
// it is unreaped, so its process group id cannot belong to anyone else.
class runningChildren {
 public:
  class entry;

  runningChildren() = default;
  runningChildren(const runningChildren&) = delete;
  runningChildren& operator=(const runningChildren&) = delete;

  // Blocks for at most `grace` (plus the waits of a few system calls).
  void endAll(std::chrono::milliseconds grace) TOLMAR_EXCLUDES(mu_);
  bool ending() const TOLMAR_EXCLUDES(mu_);

 private:
  friend class entry;
  struct record {
    platform::childProcess* child;
    bool ended = false;  // reaped: its pid is no longer ours to signal
  };
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  bool ending_ TOLMAR_GUARDED_BY(mu_) = false;
  std::list<record> records_ TOLMAR_GUARDED_BY(mu_);
};

// One child in a runningChildren set, from its start until it is reaped or
// let go; leaves the set on destruction.
class runningChildren::entry {
 public:
  entry(runningChildren& set, platform::childProcess& child);
  ~entry();
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;

  // The child's status once it has ended (it is then reaped), else none.
  // While the set is ending, the rest of its group is killed before the reap.
  std::optional<platform::exitStatus> tryWait();
  // Out of the set before a wait that blocks; while the set is ending, an
  // unreaped child's group is killed first.
  void leave();

 private:
  runningChildren& set_;
  platform::childProcess& child_;
  std::list<record>::iterator it_;
  bool in_ = true;
};

// Waits until `child` has ended and both its output pipes (taken over from
// it) have closed, copying what arrives into `out` and `err`. When `deadline`
// passes first the child itself is killed at once (not what it started).
// Pipes still open `grace` after the child's end or the kill, whichever came
// first, are closed and the wait ends. The child is always reaped; with an
// `entry`, through it.
childOutcome superviseChild(platform::childProcess& child,
                            std::chrono::steady_clock::time_point deadline,
                            std::chrono::milliseconds grace, packageOutput& out,
                            packageOutput& err, runningChildren::entry* entry = nullptr);

// Starts `options` with captured output and supervises it as above. With
// `children`, the child leads a process group of its own and belongs to that
// set while it runs. A failed start is the outcome's status.
childOutcome runSupervised(platform::spawnOptions options,
                           std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds grace, packageOutput& out,
                           packageOutput& err, runningChildren* children = nullptr);

// `text` without white space at either end (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view text);

// The plugin environment: `inherited` without earlier entries of the four
// names, then PWD, TOLMAR_MCP_URL, TOLMAR_MCP_INSTANCE and TOLMAR_COMMAND_ID.
std::vector<std::string> pluginEnvironment(std::vector<std::string> inherited,
                                           std::string_view folder, std::string_view mcpURL,
                                           std::string_view instance, std::string_view commandID);

}  // namespace tolmar
