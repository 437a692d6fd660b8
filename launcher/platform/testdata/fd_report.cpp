// A child for the spawn tests. Without arguments it prints the numbers of the
// descriptors it holds open, one a line; with "signals", every signal it was
// started with blocked or not at its default disposition. It looks from
// inside its own main, when the dynamic loader has closed whatever it opened,
// so what it prints is exactly what the program was started with.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

void reportSignals() {
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  for (int sig = 1; sig < NSIG; ++sig) {
    // Signals the C library keeps for itself cannot be named by a program.
    sigset_t one;
    sigemptyset(&one);
    if (sigaddset(&one, sig) != 0) continue;
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler != SIG_DFL) std::printf("%d handled or ignored\n", sig);
    if (sigismember(&blocked, sig) == 1) std::printf("%d blocked\n", sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "signals") == 0) {
    reportSignals();
    return 0;
  }
  rlimit lim{};
  long last = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    last = static_cast<long>(lim.rlim_cur);
  }
  if (last > 65536) last = 65536;
  for (long fd = 0; fd < last; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) std::printf("%ld\n", fd);
  }
  return 0;
}
