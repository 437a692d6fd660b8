// posix_spawn with an explicit descriptor plan. The child's only descriptors
// are 0, 1 and 2: Linux closes the rest with closefrom in the spawn actions,
// macOS with POSIX_SPAWN_CLOEXEC_DEFAULT (only the dup2 targets survive).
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

extern char** environ;

namespace tolmar::platform {

uniqueFd& uniqueFd::operator=(uniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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

Result<pipePair> makePipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return Error::fromErrno("pipe", "", errno);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", "", errno);
#endif
  uniqueFd r(fds[0]);
  uniqueFd w(fds[1]);
  auto rr = aboveStandard(r.release(), "pipe");
  if (!rr.ok()) return rr.error();
  auto ww = aboveStandard(w.release(), "pipe");
  if (!ww.ok()) return ww.error();
  int flags = ::fcntl(rr->get(), F_GETFL);
  if (flags < 0 || ::fcntl(rr->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::fromErrno("fcntl", "", errno);
  }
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

void childProcess::kill() {
  // Only while unreaped: after the reap the pid may belong to someone else.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Result<childProcess> spawnProcess(const spawnOptions& options) {
  if (options.argv.empty()) return Error("start " + options.program + ": empty argument list");

  auto in = openNull(O_RDONLY);
  if (!in.ok()) return in.error();
  uniqueFd outWrite, errWrite, outRead, errRead;
  if (options.captureOutput) {
    auto o = makePipe();
    if (!o.ok()) return o.error();
    auto e = makePipe();
    if (!e.ok()) return e.error();
    outRead = std::move(o->read);
    outWrite = std::move(o->write);
    errRead = std::move(e->read);
    errWrite = std::move(e->write);
  } else {
    auto o = openNull(O_WRONLY);
    if (!o.ok()) return o.error();
    auto e = openNull(O_WRONLY);
    if (!e.ok()) return e.error();
    outWrite = std::move(*o);
    errWrite = std::move(*e);
  }

  spawnPlan plan;
  if (int rc = posix_spawn_file_actions_init(&plan.actions)) return Error::fromErrno("posix_spawn", "", rc);
  plan.actionsReady = true;
  if (int rc = posix_spawnattr_init(&plan.attr)) return Error::fromErrno("posix_spawn", "", rc);
  plan.attrReady = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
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
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, in->get(), 0);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, outWrite.get(), 1);
  rc = rc ? rc : posix_spawn_file_actions_adddup2(&plan.actions, errWrite.get(), 2);
#if !defined(__APPLE__)
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
#endif
  if (!options.workingDirectory.empty()) {
    rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&plan.actions, options.workingDirectory.c_str());
  }
  if (rc) return Error::fromErrno("posix_spawn", "", rc);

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
  rc = ::posix_spawn(&pid, options.program.c_str(), &plan.actions, &plan.attr, argv.data(), envArray);
  if (rc != 0) {
    if (rc == ENOENT && !options.workingDirectory.empty() && ::access(options.workingDirectory.c_str(), F_OK) != 0) {
      return Error::fromErrno("chdir", options.workingDirectory, rc);
    }
    return Error::fromErrno("start", options.program, rc);
  }

  childProcess child;
  child.pid_ = pid;
  child.out_ = std::move(outRead);
  child.err_ = std::move(errRead);
  return child;
}

}  // namespace tolmar::platform
