// posix_spawn with an explicit descriptor plan. The child's only descriptors
// are 0, 1 and 2: glibc closes the rest with closefrom in the spawn actions,
// macOS with POSIX_SPAWN_CLOEXEC_DEFAULT (only the dup2 targets survive).
// A system with neither, or without a working-directory spawn action when
// one is asked for, starts the child itself (sharing the launcher's memory
// until the exec where the system can, else by fork) and does the same steps
// in it. So does every start while the launcher's open-file limit differs
// from the one it was started with: posix_spawn has no action that sets a
// limit, and the child must start with the limit the launcher was given, not
// the raised one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/platform_internal.h"
#include "platform/subprocess.h"
#include "tolmar_config.h"

#if HAVE_CLONE_VFORK
#include <sched.h>
#endif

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

#if HAVE_CLOSEFROM_FILE_ACTION || defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
constexpr bool kSpawnClosesTheRest = true;
#else
constexpr bool kSpawnClosesTheRest = false;
#endif

// The highest descriptor open now, from the system's list of them; without
// that list, the highest the process may open.
int highestOpenDescriptor() {
  int highest = -1;
  if (DIR* d = ::opendir("/dev/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > highest) highest = static_cast<int>(fd);
    }
    ::closedir(d);
    if (highest >= 0) return highest;
  }
  long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < INT_MAX ? static_cast<int>(limit - 1) : 1023;
}

// What the child of forkAndExec reports before it ends: the step that failed
// and its errno.
struct childFailure {
  int step;  // 0: chdir, 1: exec
  int err;
};

// Everything the child needs, made ready by the parent: the child only reads
// it and makes system calls.
struct childPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int in, out, err;
  int highest;  // descriptors 3..highest are closed, but `report`
  int report;
  const char* dir;
  bool ownProcessGroup;
  const rlimit* openFiles;
};

// The child's steps up to the exec: async-signal-safe calls only, no memory
// written but its own frame, since on one route it shares the launcher's
// memory until the exec.
[[noreturn]] void startChild(const childPlan& plan) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  if (plan.ownProcessGroup) ::setpgid(0, 0);
  ::dup2(plan.in, 0);
  ::dup2(plan.out, 1);
  ::dup2(plan.err, 2);
  for (int fd = 3; fd <= plan.highest; ++fd) {
    if (fd != plan.report) ::close(fd);
  }
  // setrlimit is a bare system call on both systems (no lock, no memory).
  // Should it fail, the child still starts, with the launcher's limit.
  if (plan.openFiles != nullptr) (void)::setrlimit(RLIMIT_NOFILE, plan.openFiles);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  childFailure failure{0, 0};
  if (plan.dir == nullptr || ::chdir(plan.dir) == 0) {
    failure.step = 1;
    ::execve(plan.program, plan.argv, plan.envp);
  }
  failure.err = errno;
  (void)!::write(plan.report, &failure, sizeof failure);
  ::_exit(127);
}

#if HAVE_CLONE_VFORK
int childEntry(void* plan) { startChild(*static_cast<const childPlan*>(plan)); }

// A fork copies the launcher's page tables, its threads' stacks and arenas
// among them: milliseconds a start. Sharing the memory until the exec, as
// the C library's own spawn does, costs the same whatever the launcher's
// size. The child runs on a stack of its own, so no frame of the parent is
// written while the parent waits for the exec.
pid_t startSharingMemory(const childPlan& plan) {
  constexpr std::size_t kStack = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  return ::clone(childEntry, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 const_cast<childPlan*>(&plan));
}
#endif

// The route for starts that posix_spawn cannot make: a child that shares the
// launcher's memory until its exec where the system offers one, else a
// fork. Descriptors opened by other threads after the scan of the open ones
// are close-on-exec, as every descriptor of the launcher is.
// `openFiles`, when given, becomes the child's open-file limit.
Result<pid_t> forkAndExec(const spawnOptions& options, char* const* argv, char* const* envp, int in,
                          int out, int err, const rlimit* openFiles) {
  int report[2];
  if (!closeOnExecPipe(report)) return Error::fromErrno("pipe", "", errno);
  uniqueFd reportRead(report[0]);
  uniqueFd reportWrite(report[1]);
  const childPlan plan{options.program.c_str(),
                       argv,
                       envp,
                       in,
                       out,
                       err,
                       highestOpenDescriptor(),
                       report[1],
                       options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                       options.ownProcessGroup,
                       openFiles};

  // Every signal stays blocked across the start so that no handler of the
  // launcher runs in the child; the child sets them to their defaults, then
  // unblocks.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
#if HAVE_CLONE_VFORK
  const pid_t pid = startSharingMemory(plan);
#else
  const pid_t pid = ::fork();
  if (pid == 0) startChild(plan);
#endif
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::fromErrno("start", options.program, forkErr);
  reportWrite.reset();

  // The report pipe closes at the exec; a full report means the child failed.
  childFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.step == 0) return Error::fromErrno("chdir", options.workingDirectory, failure.err);
  return Error::fromErrno("start", options.program, failure.err);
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
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill();
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

childProcess::~childProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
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

  pid_t pid = -1;
  const std::optional<rlimit> openFiles = detail::openFileLimitForChildren();
  if (openFiles || !kSpawnClosesTheRest || (!HAVE_ADDCHDIR_FILE_ACTION && !options.workingDirectory.empty())) {
    auto forked = forkAndExec(options, argv.data(), envArray, inRead.get(), outWrite.get(), errWrite.get(),
                              openFiles ? &*openFiles : nullptr);
    if (!forked.ok()) return forked.error();
    pid = *forked;
  } else {
    spawnPlan plan;
    if (int rc = posix_spawn_file_actions_init(&plan.actions)) return Error::fromErrno("posix_spawn", "", rc);
    plan.actionsReady = true;
    if (int rc = posix_spawnattr_init(&plan.attr)) return Error::fromErrno("posix_spawn", "", rc);
    plan.attrReady = true;

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&plan.attr, 0);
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
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, inRead.get(), 0);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, outWrite.get(), 1);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, errWrite.get(), 2);
#if HAVE_CLOSEFROM_FILE_ACTION
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
#endif
#if HAVE_ADDCHDIR_FILE_ACTION
    if (!options.workingDirectory.empty()) {
      rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&plan.actions, options.workingDirectory.c_str());
    }
#endif
    if (rc) return Error::fromErrno("posix_spawn", "", rc);

    rc = ::posix_spawn(&pid, options.program.c_str(), &plan.actions, &plan.attr, argv.data(), envArray);
    if (rc != 0) {
      if (rc == ENOENT && !options.workingDirectory.empty() && ::access(options.workingDirectory.c_str(), F_OK) != 0) {
        return Error::fromErrno("chdir", options.workingDirectory, rc);
      }
      return Error::fromErrno("start", options.program, rc);
    }
  }

  childProcess child;
  child.pid_ = pid;
  child.in_ = std::move(inWrite);
  child.out_ = std::move(outRead);
  child.err_ = std::move(errRead);
  return child;
}

}  // namespace tolmar::platform
