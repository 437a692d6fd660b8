// posix_spawn with an explicit descriptor plan: the child's only descriptors
// are 0, 1 and 2 (macOS closes the rest by POSIX_SPAWN_CLOEXEC_DEFAULT, glibc
// by its closefrom action), so nothing of the launcher leaks into it, whoever
// made a descriptor without close-on-exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/subprocess.h"
#include "tolmar_config.h"

extern char** environ;

namespace tolmar::platform {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

// A descriptor at 3 or above, close-on-exec, so dup2 onto 0-2 in the child
// always copies (and so clears close-on-exec) even when the launcher itself
// was started with a standard stream closed.
Result<uniqueFd> aboveStandard(int fd, const char* what) {
  if (fd < 0) return Error::fromErrno(what, "", errno);
  uniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::fromErrno("fcntl", "", errno);
  return uniqueFd(moved);
}

Result<uniqueFd> openNull(int flags) {
  return aboveStandard(::open("/dev/null", flags | O_CLOEXEC), "open /dev/null");
}

struct pipePair {
  uniqueFd read;
  uniqueFd write;
};

// A pipe whose two ends are close-on-exec; false with errno on failure.
bool closeOnExecPipe(int fds[2]) {
#if HAVE_PIPE2
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return false;
    }
  }
  return true;
#endif
}

// A pipe between the launcher and a child; the launcher's end (the read end,
// or for the child's input the write end) is non-blocking.
Result<pipePair> makePipe(bool childReads = false) {
  int fds[2];
  if (!closeOnExecPipe(fds)) return Error::fromErrno("pipe", "", errno);
  uniqueFd r(fds[0]);
  uniqueFd w(fds[1]);
  auto rr = aboveStandard(r.release(), "pipe");
  if (!rr.ok()) return rr.error();
  auto ww = aboveStandard(w.release(), "pipe");
  if (!ww.ok()) return ww.error();
  const int own = childReads ? ww->get() : rr->get();
  // A new pipe's end has no status flag set, so there are none to keep.
  if (::fcntl(own, F_SETFL, O_NONBLOCK) != 0) return Error::fromErrno("fcntl", "", errno);
  return pipePair{std::move(*rr), std::move(*ww)};
}

// Spawn attributes and file actions, destroyed on every way out.
struct spawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~spawnPlan() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

constexpr pid_t kNoGroup = -1;  // the child stays in the launcher's group

// One posix_spawn: `in`, `out` and `err` become 0, 1 and 2 (each at 3 or
// above, so the copy always clears close-on-exec), every other descriptor
// is closed, and every signal is unblocked and at its default. `group` 0
// makes the child lead a group of its own, a pid joins that group.
Result<pid_t> spawnOne(const char* program, char* const* argv, char* const* envp, const std::string& dir,
                       int in, int out, int err, pid_t group) {
  spawnPlan plan;
  if (int rc = posix_spawn_file_actions_init(&plan.actions)) return Error::fromErrno("posix_spawn", "", rc);
  plan.actionsReady = true;
  if (int rc = posix_spawnattr_init(&plan.attr)) return Error::fromErrno("posix_spawn", "", rc);
  plan.attrReady = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group != kNoGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&plan.attr, group);
  }
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&plan.attr, &empty);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  posix_spawnattr_setflags(&plan.attr, flags);

  int rc = 0;
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, in, 0);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, out, 1);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, err, 2);
#if !defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
#endif
  if (!dir.empty()) rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&plan.actions, dir.c_str());
  if (rc) return Error::fromErrno("posix_spawn", "", rc);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program, &plan.actions, &plan.attr, argv, envp);
  if (rc == 0) return pid;
  // The spawn reports a failed chdir with the chdir's errno only.
  if (!dir.empty() && ::access(dir.c_str(), X_OK) != 0) return Error::fromErrno("chdir", dir, rc);
  return Error::fromErrno("start", program, rc);
}

// A guard for the process group `group`: a shell that waits for the end of
// a pipe whose only write end the launcher holds, then kills the group. The
// end comes when the launcher dies, however it dies, so a command never
// outlives a launcher killed hard or crashed; ending the guard first (kill
// and reap it, then close the pipe) leaves the group alone. It ignores the
// signals a stop sends the group, so a launcher killed during the stop's
// grace still takes the group's stubborn members with it.
Result<std::pair<pid_t, uniqueFd>> startGuard(pid_t group) {
  auto pipe = makePipe(/*childReads=*/true);
  if (!pipe.ok()) return pipe.error();
  auto null = openNull(O_WRONLY);
  if (!null.ok()) return null.error();
  static const char* const argv[] = {"sh", "-c", "trap '' TERM INT HUP; read line; kill -s KILL 0", nullptr};
  static const char* const envp[] = {nullptr};
  auto pid = spawnOne("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp), "/",
                      pipe->read.get(), null->get(), null->get(), group);
  if (!pid.ok()) return pid.error();
  return std::pair<pid_t, uniqueFd>(*pid, std::move(pipe->write));
}

}  // namespace

std::string exitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  if (const char* name = signalName(signal)) return std::string("signal: ") + name;
  std::string text = ::strsignal(signal) ? ::strsignal(signal) : "signal " + std::to_string(signal);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

childProcess::childProcess(childProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      guard_(std::exchange(other.guard_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      guardPipe_(std::move(other.guardPipe_)) {}

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill();
      (void)wait();
    }
    endGuard();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    guard_ = std::exchange(other.guard_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    guardPipe_ = std::move(other.guardPipe_);
  }
  return *this;
}

childProcess::~childProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
  endGuard();
}

void childProcess::endGuard() {
  if (guard_ <= 0) return;
  // Reaped before its pipe closes, so the close cannot set it off.
  ::kill(guard_, SIGKILL);
  while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
  }
  guard_ = -1;
  guardPipe_.reset();
}

static exitStatus decode(int status) {
  exitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

Result<exitStatus> childProcess::wait() {
  if (pid_ <= 0 || reaped_) return Error("wait: no child to wait for");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    reaped_ = true;
    return Error::fromErrno("wait", "", err);
  }
  reaped_ = true;
  return decode(status);
}

std::optional<exitStatus> childProcess::tryWait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return decode(status);
}

bool childProcess::hasEnded() const {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // WNOHANG leaves si_pid zero while the child still runs.
  return r == 0 && info.si_pid == pid_;
}

void childProcess::release() {
  endGuard();
  pid_ = -1;
  reaped_ = false;
  in_.reset();
  out_.reset();
  err_.reset();
}

void childProcess::kill() {
  // Only while unreaped: after the reap the pid may belong to someone else.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Result<childProcess> spawnProcess(const spawnOptions& options) {
  if (options.argv.empty()) return Error("start " + options.program + ": empty argument list");

  uniqueFd inRead, inWrite, outWrite, errWrite, outRead, errRead;
  if (options.inputPipe) {
    auto i = makePipe(true);
    if (!i.ok()) return i.error();
    inRead = std::move(i->read);
    inWrite = std::move(i->write);
  } else {
    auto i = openNull(O_RDONLY);
    if (!i.ok()) return i.error();
    inRead = std::move(*i);
  }
  if (options.captureOutput) {
    auto o = makePipe();
    if (!o.ok()) return o.error();
    outRead = std::move(o->read);
    outWrite = std::move(o->write);
  } else {
    auto o = openNull(O_WRONLY);
    if (!o.ok()) return o.error();
    outWrite = std::move(*o);
  }
  if (!options.errorFile.empty()) {
    const int fd = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno("open", options.errorFile, errno);
    auto e = aboveStandard(fd, "open");
    if (!e.ok()) return e.error();
    errWrite = std::move(*e);
  } else if (options.captureOutput) {
    auto e = makePipe();
    if (!e.ok()) return e.error();
    errRead = std::move(e->read);
    errWrite = std::move(e->write);
  } else {
    auto e = openNull(O_WRONLY);
    if (!e.ok()) return e.error();
    errWrite = std::move(*e);
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envArray = environ;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  auto pid = spawnOne(options.program.c_str(), argv.data(), envArray, options.workingDirectory, inRead.get(),
                      outWrite.get(), errWrite.get(), options.ownProcessGroup ? 0 : kNoGroup);
  if (!pid.ok()) return pid.error();

  childProcess child;
  child.pid_ = *pid;
  child.in_ = std::move(inWrite);
  child.out_ = std::move(outRead);
  child.err_ = std::move(errRead);
  if (options.ownProcessGroup) {
    // Joined while the child is unreaped, so its group still exists. A
    // child that has already made a session of its own cannot be joined
    // (EPERM): it runs unguarded rather than fail after it started.
    auto guard = startGuard(*pid);
    if (guard.ok()) {
      child.guard_ = guard->first;
      child.guardPipe_ = std::move(guard->second);
    } else if (guard.error().sysErrno() != EPERM) {
      ::kill(-*pid, SIGKILL);
      return guard.error();  // the child is reaped on its way out
    }
  }
  return child;
}

}  // namespace tolmar::platform
