// Shared harness of the process tests: throw-away bundles (the folders and
// files themselves are scratch_folder.h's), running a built program to its
// end, a launcher in serve-only mode, and a small blocking HTTP/1.1 client.
//
// Everything here is for tests: failures are reported as values (an empty
// `error` or a failed status) so a test can assert on them, and every folder,
// child and socket is released by its owner's destructor. Objects are not
// shared between threads; distinct objects may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/subprocess.h"
#include "tests/support/scratch_folder.h"

namespace tolmar::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the built TOLMAR.app (TOLMAR_APP_DIR) in a temp folder, so a test
// may change its Editor or PluginSDK folders.
struct throwawayBundle {
  scratchFolder folder;
  fs::path app;        // .../TOLMAR.app
  fs::path launcher;   // .../TOLMAR.app/Contents/MacOS/tolmar-launcher
  fs::path editor;     // .../TOLMAR.app/Contents/Resources/Editor
  fs::path sdk;        // .../TOLMAR.app/Contents/Resources/PluginSDK
};
throwawayBundle makeThrowawayBundle();

// An environment list for a child: PATH from this process (unless `path` is
// given), HOME set to `home`, and nothing else. `with` adds or replaces one
// entry ("NAME=value").
std::vector<std::string> baseEnvironment(const fs::path& home, std::optional<std::string> path = {});
std::vector<std::string> with(std::vector<std::string> env, std::string entry);
std::vector<std::string> without(std::vector<std::string> env, std::string_view name);

struct programResult {
  bool started = false;
  std::string error;     // why it could not start
  bool timedOut = false;  // killed at the time-out
  bool exited = false;
  int exitCode = -1;      // when exited
  int signal = 0;         // when ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` (argument zero is its path) with `args`, the full
// environment `env`, `stdinText` on standard input, and waits at most
// `timeout` (then kills it).
programResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view stdinText = {},
                         std::chrono::milliseconds timeout = 30s, const fs::path& workingDir = {});

// A running launcher. By default it starts the bundle's launcher with
// "--serve-only" and reads the one line it prints, the editor URL. The process
// is killed and reaped on destruction. Its standard error goes to a file,
// readable at any time with stderrText().
class launcherProcess {
 public:
  struct options {
    std::vector<std::string> args{"--serve-only"};
    std::vector<std::string> environment;  // full list; empty: baseEnvironment(own temp HOME)
    bool readURL = true;                    // wait for the URL line
    std::chrono::milliseconds startTimeout = 10s;
  };
  explicit launcherProcess(const fs::path& executable) : launcherProcess(executable, options{}) {}
  launcherProcess(const fs::path& executable, options opts);
  launcherProcess(const launcherProcess&) = delete;
  launcherProcess& operator=(const launcherProcess&) = delete;
  ~launcherProcess();

  // Empty when the URL line was read; else why not (with standard error).
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string& url() const { return url_; }      // the whole line, without its line feed
  const std::string& host() const { return host_; }    // "127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& token() const { return token_; }  // the 64 digits after "#tolmar="
  pid_t pid() const { return child_.pid(); }
  const fs::path& home() const { return home_.path(); }

  // Standard output after the URL line, read without waiting.
  std::string moreStdout();
  std::string stderrText() const;

  // Waits for the process to end by itself (at most `timeout`); the exit
  // code, or -1 for a signal, or nullopt when it was still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // SIGTERM then reap; returns once the process is gone.
  void stop();
  bool running();

 private:
  scratchFolder home_{"tolmar-home"};
  scratchFolder logs_{"tolmar-log"};
  platform::childProcess child_;
  std::optional<int> exitCode_;  // once reaped
  int stdoutFd_ = -1;            // child_'s, non-blocking
  std::string error_, url_, host_, token_;
  int port_ = 0;
};

struct httpHeader {
  std::string name;
  std::string value;
};

struct httpResponse {
  std::string error;  // empty on success (connect, write or read failure text)
  int status = 0;
  std::string reason;
  std::vector<httpHeader> headers;  // in the order received
  std::string body;
  bool ok() const { return error.empty(); }
  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// One request on a fresh connection to 127.0.0.1:`port`, read to the end of
// its answer (Content-Length or chunked; for HEAD, no body). Host defaults to
// "127.0.0.1:<port>" and Connection to "close" unless `headers` set them;
// Content-Length is added for a non-empty body.
httpResponse httpRequest(int port, std::string_view method, std::string_view target,
                         const std::vector<httpHeader>& headers = {}, std::string_view body = {},
                         std::chrono::milliseconds timeout = 10s);

// A client connection that stays open between requests. Requests go out as
// written plus Host ("127.0.0.1:<port>") and Content-Length where missing;
// no "Connection" header is added, so the connection is kept alive.
class httpConnection {
 public:
  explicit httpConnection(int port);
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  httpResponse request(std::string_view method, std::string_view target,
                       const std::vector<httpHeader>& headers = {}, std::string_view body = {},
                       std::chrono::milliseconds timeout = 10s);
  // Reads one answer (for a HEAD request: no body).
  httpResponse read(bool head = false, std::chrono::milliseconds timeout = 10s);
  // True when the server ends the connection within `timeout`: a read gives
  // end of stream or a reset (data still arriving is read and dropped).
  bool closedByPeer(std::chrono::milliseconds timeout);

 private:
  int port_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the previous answer
};

// Sends `bytes` as they are and reads until the server closes the
// connection or `timeout` passes; returns everything read.
std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = 10s);

// A connected TCP socket to 127.0.0.1:`port`, or -1; the caller owns it.
int connectLoopback(int port);

// Raises this process's soft limit of descriptors to at least `wanted` (up
// to the hard limit); false when the hard limit is lower.
bool raiseDescriptorLimit(std::uint64_t wanted);

}  // namespace tolmar::testkit
