/* The floor of the stdio MCP benchmark: a "server" that answers every input
 * line with one fixed reply, in one write, and does nothing else. Whatever
 * rate the driver reaches against it is the cost of the pipes and the driver
 * itself. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

static const char reply[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

static int answer(void) {
  size_t done = 0;
  while (done < sizeof reply - 1) {
    ssize_t n = write(1, reply + done, sizeof reply - 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

int main(void) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    for (const char* p = buf; (p = memchr(p, '\n', (size_t)(buf + n - p))) != NULL; ++p) {
      if (answer() != 0) return 1;
    }
  }
}
