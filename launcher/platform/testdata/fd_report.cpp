// A child for the spawn tests: prints the numbers of the descriptors it holds
// open, one a line. It looks from inside its own main, when the dynamic
// loader has closed whatever it opened, so the list is exactly the table the
// program was started with.
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>

int main() {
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
