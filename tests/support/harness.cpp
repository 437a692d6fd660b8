/*
 * Runs built programs and a launcher as child processes and speaks HTTP/1.1 to them over loopback
 * sockets. Most waits turn a time-out into a fixed point on the steady clock and poll for what is
 * left, so interrupted calls and partial reads do not extend them. The launcher's constructor
 * reads the URL line first; port and token come from it, and tests pass that port to the HTTP
 * functions. Requests are built as text, sent, then parsed by Beast through a small stream
 * adapter, with bytes beyond one answer handed on to the next read on the same connection.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/base/result.h"
#include "platform/subprocess.h"

namespace tolmar::testkit {

namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds left, cut to 0 once the deadline has passed, because a negative time-out
// makes poll wait without end. The cast truncates, so 0.9 ms left also gives 0; poll then still
// reports whatever is ready at that moment.
int remainingMs(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A blocking-with-deadline read stream over a socket, for Beast's parser.
struct deadlineStream {
  // Borrowed: the stream does not close it.
  int fd;
  clock::time_point deadline;

  // Returns after the first successful recv, into the first buffer that has room, so a short read
  // is normal and Beast calls again for more. Buffers of size 0 are skipped, since a recv of 0
  // bytes would return 0 and look like the end of the stream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r == 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = http::error::end_of_stream;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool sendAll(int fd, std::string_view bytes, clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, and so return false here, rather
    // than raise SIGPIPE in the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A send may take only part: of 10 bytes with 4 taken, the last 6 go round the loop again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- bundles -------------------------------------------------------------------

throwawayBundle makeThrowawayBundle() {
  throwawayBundle b{scratchFolder("tolmar-bundle"), {}, {}, {}, {}};
  b.app = b.folder.path() / "TOLMAR.app";
  // copy_symlinks copies a link as a link instead of the file behind it, so the copy keeps the
  // bundle's structure.
  fs::copy(TOLMAR_APP_DIR, b.app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  b.launcher = b.app / "Contents" / "MacOS" / "tolmar-launcher";
  b.editor = b.app / "Contents" / "Resources" / "Editor";
  b.sdk = b.app / "Contents" / "Resources" / "PluginSDK";
  return b;
}

// --- environment --------------------------------------------------------------

std::vector<std::string> baseEnvironment(const fs::path& home, std::optional<std::string> path) {
  const char* own = std::getenv("PATH");
  std::vector<std::string> env;
  // Only a missing path falls back to this process's PATH; a given but empty one is kept and
  // yields "PATH=".
  env.push_back("PATH=" + (path ? *path : std::string(own ? own : "/usr/bin:/bin")));
  env.push_back("HOME=" + home.string());
  return env;
}

std::vector<std::string> without(std::vector<std::string> env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    // The size check makes e[name.size()] a valid index, and the '=' check demands the whole name:
    // removing "PATH" leaves "PATHS=x" in place. Every duplicate of the name goes.
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  return env;
}

std::vector<std::string> with(std::vector<std::string> env, std::string entry) {
  auto eq = entry.find('=');
  // The name is a view into entry, so entry may be moved only after this call. Without a '=' the
  // whole text counts as the name and is appended unchanged. A replaced entry moves to the end of
  // the list.
  env = without(std::move(env), std::string_view(entry).substr(0, eq));
  env.push_back(std::move(entry));
  return env;
}

// --- programs -------------------------------------------------------------------

programResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view stdinText,
                         std::chrono::milliseconds timeout, const fs::path& workingDir) {
  programResult r;
  platform::spawnOptions options;
  options.program = program.string();
  options.argv.push_back(options.program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = env;
  options.workingDirectory = workingDir.string();
  options.captureOutput = true;
  options.inputPipe = true;
  Result<platform::childProcess> spawned = platform::spawnProcess(options);
  if (!spawned.ok()) return r.error = spawned.error().message(), r;
  r.started = true;
  platform::childProcess& child = *spawned;
  platform::uniqueFd& in = child.stdinPipe();
  platform::uniqueFd& out = child.stdoutPipe();
  platform::uniqueFd& err = child.stderrPipe();
  // With nothing to send, closing the pipe now gives the child end of file at its first read
  // instead of leaving it waiting.
  if (stdinText.empty()) in.reset();

  auto deadline = clock::now() + timeout;
  std::size_t written = 0;
  bool killed = false;
  // Input and both outputs are served from one poll. Writing all the input first could deadlock:
  // the child blocks on a full output pipe while this side blocks on a full input pipe.
  while (out.valid() || err.valid()) {
    std::vector<pollfd> fds;
    if (out.valid()) fds.push_back({out.get(), POLLIN, 0});
    if (err.valid()) fds.push_back({err.get(), POLLIN, 0});
    if (in.valid()) fds.push_back({in.get(), POLLOUT, 0});
    // After the kill the deadline is spent, so each further poll gets 2 seconds to collect output
    // still in the pipes.
    int wait = killed ? 2000 : remainingMs(deadline);
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (killed) break;  // a grandchild holds the pipes
      child.kill();
      killed = true;
      r.timedOut = true;
      in.reset();
      continue;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.get()) {
        ssize_t w = ::write(in.get(), stdinText.data() + written, stdinText.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte tells the child that its input has ended. A real write
        // error, such as a child that closed its standard input, also ends the writing but not the
        // reading of its output.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) in.reset();
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      const bool isOut = p.fd == out.get();
      std::string& sink = isOut ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        (isOut ? out : err).reset();
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();
  // The pipes closed; give the process the rest of the time to end.
  for (;;) {
    if (std::optional<platform::exitStatus> status = child.tryWait()) {
      r.exited = status->exited;
      if (r.exited) r.exitCode = status->code;
      r.signal = status->signal;
      break;
    }
    // Reached by a process that closed its outputs but keeps running. A child killed in the loop
    // above is not killed twice, only waited for.
    if (clock::now() >= deadline && !killed) {
      child.kill();
      killed = true;
      r.timedOut = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return r;
}

// --- launcher -----------------------------------------------------------------

launcherProcess::launcherProcess(const fs::path& executable, options opts) {
  // Only this default points HOME at home_; a caller that passes its own environment sets HOME
  // itself.
  if (opts.environment.empty()) opts.environment = baseEnvironment(home_.path());
  platform::spawnOptions spawn;
  spawn.program = executable.string();
  spawn.argv.push_back(spawn.program);
  spawn.argv.insert(spawn.argv.end(), opts.args.begin(), opts.args.end());
  spawn.environment = opts.environment;
  spawn.captureOutput = true;  // standard output; standard error goes to the file
  // A file cannot fill up like a pipe that nobody drains, so the launcher never blocks on its
  // error output while a test is busy elsewhere.
  spawn.errorFile = (logs_.path() / "stderr.txt").string();
  Result<platform::childProcess> spawned = platform::spawnProcess(spawn);
  if (!spawned.ok()) {
    error_ = spawned.error().message();
    return;
  }
  child_ = std::move(*spawned);
  stdoutFd_ = child_.stdoutPipe().get();
  // Without the URL line ok() is true, but url, host and token stay empty and port stays 0.
  if (!opts.readURL) return;

  auto deadline = clock::now() + opts.startTimeout;
  std::string line;
  for (;;) {
    pollfd p{stdoutFd_, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      error_ = "no URL line within the start time-out; stderr: " + stderrText();
      return;
    }
    char c;
    // One byte at a time, so that whatever follows the line feed stays in the pipe for
    // moreStdout().
    ssize_t got = ::read(stdoutFd_, &c, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      // Gives the process time to end, so that its last error output is in the file before
      // stderrText() reads it.
      waitExit(2s);
      error_ = "launcher ended before printing its URL; stdout: " + line + "; stderr: " + stderrText();
      return;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  url_ = line;
  const std::string scheme = "http://";
  auto slash = line.find('/', scheme.size());
  auto mark = line.find("#tolmar=");
  if (line.rfind(scheme, 0) != 0 || slash == std::string::npos || mark == std::string::npos) {
    error_ = "unexpected URL line: " + line;
    return;
  }
  host_ = line.substr(scheme.size(), slash - scheme.size());
  port_ = std::atoi(host_.substr(host_.rfind(':') + 1).c_str());
  token_ = line.substr(mark + 8);
}

// Stopping here, before the members are destroyed, means the process is gone while its home and
// log folders still exist.
launcherProcess::~launcherProcess() { stop(); }

std::string launcherProcess::moreStdout() {
  std::string out;
  if (stdoutFd_ < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file and "nothing there yet" both end the loop, so an empty result does not show that
    // the launcher has ended.
    break;
  }
  return out;
}

std::string launcherProcess::stderrText() const { return readFile(logs_.path() / "stderr.txt"); }

std::optional<int> launcherProcess::waitExit(std::chrono::milliseconds timeout) {
  if (child_.pid() <= 0) return std::nullopt;
  // A process can be reaped once, so the first result is kept and answers all later calls.
  if (exitCode_) return exitCode_;
  auto deadline = clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so a time-out of 0 still makes one attempt.
    if (std::optional<platform::exitStatus> status = child_.tryWait()) {
      exitCode_ = status->exited ? status->code : -1;
      return exitCode_;
    }
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Not a pure query: the zero-length wait may reap the process and record its exit code.
bool launcherProcess::running() { return child_.pid() > 0 && !exitCode_ && !waitExit(0ms).has_value(); }

void launcherProcess::stop() {
  // Once reaped, the pid may belong to another process, so no signal may be sent to it.
  if (child_.pid() <= 0 || exitCode_) return;
  ::kill(child_.pid(), SIGTERM);
  if (!waitExit(5s)) {
    child_.kill();
    waitExit(60s);
  }
}

// --- HTTP ---------------------------------------------------------------------

std::optional<std::string> httpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> httpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) values.push_back(h.value);
  }
  return values;
}

bool raiseDescriptorLimit(std::uint64_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= wanted) return true;
  // An unlimited hard limit is tested by name rather than compared as a number.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < wanted) return false;
  rl.rlim_cur = static_cast<rlim_t>(wanted);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int noSigpipe = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigpipe, sizeof noSigpipe);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

std::string requestText(int port, std::string_view method, std::string_view target,
                        const std::vector<httpHeader>& headers, std::string_view body, bool addClose) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasConnection = false, hasLength = false;
  for (const auto& h : headers) {
    hasHost |= iequals(h.name, "Host");
    hasConnection |= iequals(h.name, "Connection");
    // Transfer-Encoding counts as a length too, since a chunked request must not also carry
    // Content-Length. The body must then already be in chunks, as it is appended unchanged.
    hasLength |= iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding");
    req.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!hasHost) req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  if (addClose && !hasConnection) req.append("Connection: close\r\n");
  if (!hasLength && !body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  return req;
}

// Beast's parser over a socket, starting with bytes already read.
httpResponse readOne(int fd, std::string& pending, bool head, clock::time_point deadline) {
  httpResponse res;
  deadlineStream stream{fd, deadline};
  boost::beast::flat_buffer buffer;
  if (!pending.empty()) {  // an empty buffer has no storage to copy into
    // Bytes left from the previous answer go in front of anything the socket delivers next.
    auto into = buffer.prepare(pending.size());
    std::memcpy(into.data(), pending.data(), pending.size());
    buffer.commit(pending.size());
  }
  pending.clear();
  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  // Lifts Beast's default body limit, which would fail a large answer.
  parser.body_limit(boost::none);
  // An answer to HEAD may state a Content-Length yet has no body; without the skip the parser
  // would wait for one until the deadline.
  if (head) parser.skip(true);
  boost::system::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) return res.error = "read: " + ec.message(), res;
  auto rest = buffer.data();
  // One recv can bring the end of this answer and the start of the next; that start is kept for
  // the next call.
  pending.assign(static_cast<const char*>(rest.data()), rest.size());
  const auto& msg = parser.get();
  res.status = static_cast<int>(msg.result_int());
  res.reason = std::string(msg.reason());
  for (const auto& f : msg) res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  res.body = msg.body();
  return res;
}

}  // namespace

httpResponse httpRequest(int port, std::string_view method, std::string_view target,
                         const std::vector<httpHeader>& headers, std::string_view body,
                         std::chrono::milliseconds timeout) {
  httpResponse res;
  auto deadline = clock::now() + timeout;
  int fd = connectLoopback(port);
  if (fd < 0) return res.error = std::string("connect: ") + std::strerror(errno), res;
  // Closes the socket on each return path below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  if (!sendAll(fd, requestText(port, method, target, headers, body, true), deadline)) {
    return res.error = "write failed", res;
  }
  std::string pending;
  return readOne(fd, pending, iequals(method, "HEAD"), deadline);
}

// A failed connect leaves fd_ at -1, which the other methods check before they use the socket.
httpConnection::httpConnection(int port) : port_(port), fd_(connectLoopback(port)) {}

httpConnection::~httpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool httpConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  return fd_ >= 0 && sendAll(fd_, bytes, clock::now() + timeout);
}

httpResponse httpConnection::request(std::string_view method, std::string_view target,
                                     const std::vector<httpHeader>& headers, std::string_view body,
                                     std::chrono::milliseconds timeout) {
  // Writing and reading each get the full timeout, so with 10 s a request may take about 20 s.
  if (!send(requestText(port_, method, target, headers, body, false), timeout)) {
    httpResponse res;
    res.error = "write failed";
    return res;
  }
  return read(iequals(method, "HEAD"), timeout);
}

httpResponse httpConnection::read(bool head, std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    httpResponse res;
    res.error = "not connected";
    return res;
  }
  return readOne(fd_, pending_, head, clock::now() + timeout);
}

bool httpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  // A connection that was never made counts as closed, so check connected() first where the
  // difference matters.
  if (fd_ < 0) return true;
  auto deadline = clock::now() + timeout;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    // What arrives here is dropped and not added to pending_, so a later read() cannot find it.
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string got;
  // An empty result can mean a failed connect, a failed send or a server that sent nothing.
  if (sendAll(fd, bytes, deadline)) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, remainingMs(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
  }
  ::close(fd);
  return got;
}

}  // namespace tolmar::testkit
