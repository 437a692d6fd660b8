// Child processes: posix_spawn with an explicit environment, working folder
// and standard streams.
//
// The child receives no descriptor of the launcher but its three standard
// streams: every other descriptor is closed in the child whatever its
// close-on-exec flag. Its signals are unblocked and at their defaults.
// Standard input is the null device unless a pipe is asked for. A
// `childProcess` that is destroyed without having been waited for is killed
// and reaped, so no child or zombie outlives its owner by accident.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "platform/unique_fd.h"

namespace tolmar::platform {

// How a child ended.
struct exitStatus {
  bool exited = false;  // ended normally with `code`
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited

  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string describe() const;
};

struct spawnOptions {
  std::string program;            // absolute path of the executable
  std::vector<std::string> argv;  // the whole argument vector, argument zero first
  // "NAME=value" entries; none: the launcher's own environment.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;   // empty: the launcher's
  bool captureOutput = false;     // standard output and error to pipes, else the null device
  bool inputPipe = false;         // standard input from a pipe (stdinPipe), else the null device
  // Standard error to this file instead (created or emptied, mode 0600),
  // with or without captureOutput.
  std::string errorFile = {};
  // The child leads a process group of its own, so the group (the child and
  // what it starts) can be signalled as one, and a terminal's signals meant
  // for the launcher do not reach it. While the `childProcess` lives, the
  // group is killed should the launcher die (a guard process in the group
  // sees its pipe from the launcher close), so a hard kill or a crash leaves
  // no command running unsupervised.
  bool ownProcessGroup = false;
};

class childProcess {
 public:
  childProcess() = default;
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  ~childProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the output pipes (non-blocking, close-on-exec); invalid
  // unless captureOutput was set. The caller may take them over.
  uniqueFd& stdoutPipe() { return out_; }
  uniqueFd& stderrPipe() { return err_; }
  // The write end of the input pipe (non-blocking, close-on-exec); invalid
  // unless inputPipe was set. Closing it ends the child's input.
  uniqueFd& stdinPipe() { return in_; }

  // Waits for the child to end (once).
  Result<exitStatus> wait();
  // The status if the child has ended, without waiting.
  std::optional<exitStatus> tryWait();
  // Whether the child has ended, without waiting and without reaping it, so
  // its pid (and the id of a group it leads) stays reserved.
  bool hasEnded() const;
  // SIGKILL to the child itself (not to processes it started).
  void kill();
  // Lets go of the child without killing or reaping it (it outlives this
  // object; whoever reaps the launcher's orphans reaps it).
  void release();

 private:
  friend Result<childProcess> spawnProcess(const spawnOptions& options);
  // Kills and reaps the group's guard, leaving the group itself alone.
  void endGuard();
  pid_t pid_ = -1;
  bool reaped_ = false;
  pid_t guard_ = -1;  // with ownProcessGroup
  uniqueFd in_;
  uniqueFd out_;
  uniqueFd err_;
  uniqueFd guardPipe_;  // the write end the guard waits on
};

Result<childProcess> spawnProcess(const spawnOptions& options);

// The launcher's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

}  // namespace tolmar::platform
