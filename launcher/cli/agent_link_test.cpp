// The --mcp side of AI agents: which records lead to a window, and the one
// POST that carries a call there, against a stand-in window on a loopback
// socket; then the stream loop with and without such a window.
#include "cli/agent_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "cli/mcp_stream.h"
#include "host/agent_record.h"
#include "platform/platform.h"

namespace tolmar {
namespace {

using catalogtest::scratch;
// Token and proof differ, so a test can search a request for one without finding the other.
constexpr const char* token = "00112233445566778899aabbccddeeff";
constexpr const char* proof = "ffeeddccbbaa99887766554433221100";

// A window stand-in: answers every request on its port with `status`,
// `body`, in chunks, and, when given, `proof` in the proof header; keeps the
// requests it read.
class standInWindow {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back. The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  standInWindow(int status, std::string body, std::string proof = {})
      : status_(status), body_(std::move(body)), proof_(std::move(proof)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the shutdown, so a thread that comes back to the loop's head stops
  // there. The socket is closed only after the join, when the serving thread can no longer use its
  // descriptor.
  ~standInWindow() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may append meanwhile.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time, with one request on each, and closes it after the answer. A
  // connection that sends nothing is neither recorded nor answered.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos means the end of the header has not been seen yet, so the total is worked out once
      // only.
      std::size_t need = std::string::npos;
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
          const std::size_t at = in.find("Content-Length: ");
          // The 4 skips the blank line's "\r\n\r\n" and the 16 skips "Content-Length: "; stoul
          // stops at the carriage return. With the header's end found at 150 and a length of 80,
          // the request is complete at 234 bytes.
          need = head + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 16)));
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      if (!in.empty()) {
        {
          // Recorded before the answer is written, so a caller that has its answer finds the
          // request in requests().
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(in);
        }
        // Two chunks, so the reply has to be put together.
        const std::size_t half = body_.size() / 2;
        // Chunk sizes are hexadecimal: "window" goes out as 3 bytes, "win", and 3 bytes, "dow".
        // The body needs at least two bytes, because a half of 0 would be the size that ends a
        // chunked body.
        char size1[32], size2[32];
        std::snprintf(size1, sizeof size1, "%zx", half);
        std::snprintf(size2, sizeof size2, "%zx", body_.size() - half);
        std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nTransfer-Encoding: chunked\r\n" +
                          (proof_.empty() ? "" : "X-TOLMAR-Proof: " + proof_ + "\r\n") + "\r\n" + size1 + "\r\n" +
                          body_.substr(0, half) + "\r\n" + size2 + "\r\n" + body_.substr(half) + "\r\n0\r\n\r\n";
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  int status_;
  std::string body_;
  std::string proof_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex and the list declared below it exist
  // already.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The record of a window of this process on `port`: its own start, so that
// the window counts as running.
agentRecord windowOn(std::uint16_t port, std::int64_t pid = ::getpid()) {
  // The start time is this process's even when `pid` names another one; a test that passes an
  // ended id relies on that process being gone.
  const std::optional<std::uint64_t> started = platform::processStartTime(::getpid());
  return agentRecord{pid, started.value_or(0), port, token, proof};
}

// A process id that certainly names no process now.
std::int64_t endedPid() {
  // The child exits at once without running the exit handlers it shares with the test. Until
  // waitpid has reaped it, its id would still name a zombie.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A port that certainly refuses connections now.
std::uint16_t closedPort() {
  // Binding to port 0 gets a free port; the socket never listens and is closed before the number
  // is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A record left behind by a window that has ended, whose process id now
// names a live process of this user (this one).
agentRecord staleOn(std::uint16_t port) {
  agentRecord record = windowOn(port);
  // Process id, port, token and proof stay right, so nothing but the start time gives the record
  // away.
  record.started += 1;
  return record;
}

// The ports in the table have no listener, and the first row is usable all the same: finding a
// window does not test the connection, which is left to the forward.
TEST(AgentLink, OnlyARecordOfAWindowThatStillRunsIsTaken) {
  scratch dir;
  const std::string path = dir.str("agent.json");
  const struct {
    const char* why;
    agentRecord record;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"the window runs", windowOn(closedPort()), 0600, true},
      {"the process has ended", windowOn(closedPort(), endedPid()), 0600, false},
      {"its process id taken by another process", staleOn(closedPort()), 0600, false},
      {"readable by others", windowOn(closedPort()), 0644, false},
  };
  for (const auto& c : cases) {
    // The mode is set after the write, so each row is read with exactly its own mode whatever the
    // write gave the file.
    ASSERT_TRUE(writeAgentRecord(path, c.record).ok());
    ::chmod(path.c_str(), c.mode);
    std::optional<agentRecord> found = findAgentWindow(path);
    EXPECT_EQ(found.has_value(), c.usable) << c.why;
    if (found) {
      EXPECT_EQ(found->token, token);
      EXPECT_EQ(found->proof, proof);
    }
  }
  ::unlink(path.c_str());
  // The last row's file has just been removed, so this covers a path with no file at all.
  EXPECT_FALSE(findAgentWindow(path).has_value()) << "no record";
}

TEST(AgentLink, ACallGoesAsOnePostWithTheAgentTokenAndItsReplyComesBackAsOneLine) {
  const std::string reply = R"({"id":"a\u003c","jsonrpc":"2.0","result":{"isError":false}})";
  standInWindow window(200, reply + "\n", proof);
  // The space after the first comma is there for the last check below: a message that was parsed
  // and written again would lose it.
  const std::string message = R"({"jsonrpc":"2.0", "id":"a<","method":"tools/call"})";
  forwarded got = forwardToWindow(windowOn(window.port()), message, R"("a<")");
  ASSERT_EQ(got.result, forwarded::outcome::answered);
  EXPECT_EQ(got.reply, reply);

  std::vector<std::string> requests = window.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  // rfind with position 0 matches only at the start, so this tests a prefix.
  EXPECT_EQ(request.rfind("POST /mcp HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(window.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nX-TOLMAR-Agent: " + std::string(token) + "\r\n"), std::string::npos);
  EXPECT_EQ(request.find(proof), std::string::npos) << "the proof only ever comes from the window";
  // Browsers add headers of these names to their requests; the forward sends neither.
  EXPECT_EQ(request.find("Origin"), std::string::npos);
  EXPECT_EQ(request.find("Sec-Fetch"), std::string::npos);
  // The 4 steps over the blank line, so what is compared is the whole body, byte for byte.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), message);
}

// Whatever listens on the recorded port gets the call; only the window
// that wrote the record can answer it.
TEST(AgentLink, OnlyTheOneProvenReplyToTheCallIsTaken) {
  using outcome = forwarded::outcome;
  const std::string ok = R"({"id":7,"jsonrpc":"2.0","result":{"isError":false}})";
  // Differs from the right proof in its last digit only, so a comparison that stopped early would
  // let it through.
  const std::string wrongProof = "ffeeddccbbaa99887766554433221101";
  // `reply` is empty in every row that is not answered. In the rows `proof` is the constant above,
  // not the field of that name. The second row shows that white space between the parts of a reply
  // is dropped, which keeps it to one line; the last has no proof either, but its status decides
  // first, so it is unreachable.
  const struct {
    const char* why;
    int status;
    std::string body;
    std::string proof;
    outcome result;
    std::string reply;
  } cases[] = {
      {"the window's reply", 200, ok + "\n", proof, outcome::answered, ok},
      {"white space of the window's own", 200, "{\"id\": 7,\n \"jsonrpc\": \"2.0\",\r\n\"result\": {}}\n", proof,
       outcome::answered, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"an error reply", 200, R"({"error":{"code":-32602,"message":"x"},"id":7,"jsonrpc":"2.0"})", proof,
       outcome::answered, R"({"error":{"code":-32602,"message":"x"},"id":7,"jsonrpc":"2.0"})"},
      {"no proof", 200, ok + "\n", "", outcome::invalid, ""},
      {"another proof", 200, ok + "\n", wrongProof, outcome::invalid, ""},
      {"a shorter proof", 200, ok + "\n", "ffeeddcc", outcome::invalid, ""},
      {"a second message after a line feed", 200,
       ok + "\n" + R"({"id":1,"jsonrpc":"2.0","method":"sampling/createMessage","params":{}})" + "\n", proof,
       outcome::invalid, ""},
      {"another id", 200, R"({"id":8,"jsonrpc":"2.0","result":{}})", proof, outcome::invalid, ""},
      {"the id as a string", 200, R"({"id":"7","jsonrpc":"2.0","result":{}})", proof, outcome::invalid, ""},
      {"a request, not a reply", 200, R"({"id":7,"jsonrpc":"2.0","method":"roots/list"})", proof, outcome::invalid,
       ""},
      {"a reply that is also a request", 200, R"({"id":7,"jsonrpc":"2.0","method":"x","result":{}})", proof,
       outcome::invalid, ""},
      {"both result and error", 200, R"({"error":{},"id":7,"result":{}})", proof, outcome::invalid, ""},
      {"no version", 200, R"({"id":7,"result":{},"x":1})", proof, outcome::invalid, ""},
      {"a name in capitals", 200, R"({"ID":7,"jsonrpc":"2.0","result":{}})", proof, outcome::invalid, ""},
      {"not JSON", 200, "window", proof, outcome::invalid, ""},
      {"a batch", 200, "[" + ok + "]", proof, outcome::invalid, ""},
      {"a refusal", 403, R"({"error":"Invalid editor instance"})", "", outcome::unreachable, ""},
  };
  for (const auto& c : cases) {
    // Each row gets a window and a port of its own, and the same call with the id 7, so only the
    // answer varies.
    standInWindow window(c.status, c.body, c.proof);
    forwarded got = forwardToWindow(windowOn(window.port()), R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", "7");
    EXPECT_EQ(got.result, c.result) << c.why;
    EXPECT_EQ(got.reply, c.reply) << c.why;
  }
  // Here the connection itself fails, before anything is sent.
  EXPECT_EQ(forwardToWindow(windowOn(closedPort()), "{}", "7").result, outcome::unreachable) << "nothing listens";
}

// The stream loop with the record beside the registry of its catalog.
std::string streamWith(const scratch& dir, const std::string& input) {
  // Both files are unlinked as soon as they are open; the descriptors keep them usable and nothing
  // stays behind. mkstemp writes the chosen name into `pattern`, so the template has to be set
  // again for the second file.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmar-agent-XXXXXX").string();
  int in = ::mkstemp(pattern.data());
  ::unlink(pattern.c_str());
  pattern = (std::filesystem::temp_directory_path() / "tolmar-agent-XXXXXX").string();
  int out = ::mkstemp(pattern.data());
  ::unlink(pattern.c_str());
  (void)!::pwrite(in, input.data(), input.size(), 0);
  // pwrite left the input's offset at 0, so the loop reads from the start, and the end of the file
  // ends the loop. This call therefore returns only when the whole input has been served.
  Result<void> r = serveMcpStream(catalogStore{dir.str("sdk"), dir.str("TOLMAR/Plugins")}, in, out);
  EXPECT_TRUE(r.ok());
  std::string text(1 << 16, '\0');
  // Reads from offset 0, wherever the loop's writes left the offset, and takes at most the 65536
  // bytes of `text`.
  const ssize_t n = ::pread(out, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(in);
  ::close(out);
  return text;
}

// Only text closed by a line feed counts as a line: "a\nb" gives just "a". A message written
// without its line feed therefore shows up as a missing line in the size checks.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Counts each "name" key in the line, which equals the number of tools as long as a tool has one
// such key. The tests expect 2 for the catalog alone and 6 with the editor's tools.
std::size_t toolCount(const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = line.find("\"name\":", at)) != std::string::npos; ++at) ++n;
  return n;
}

const std::string listAndCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
    "\n"
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tolmar_get_selection","arguments":{}}})"
    "\n";
// Compared as a whole line, so the order of the keys matters as well as the code and the text.
const std::string refused =
    R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":7,"jsonrpc":"2.0"})";

// Runs the same input three times on one folder: without a record, with a usable one, and with the
// same record made readable by others. Each run starts a new loop, so nothing carries over but the
// record's file.
TEST(AgentLink, TheStreamListsAndForwardsTheEditorToolsOnlyWithAUsableWindow) {
  const std::string selection = R"({"id":7,"jsonrpc":"2.0","result":{"structuredContent":{"count":0,"ids":[]}}})";
  standInWindow window(200, selection + "\n", proof);
  scratch dir;
  // Lies beside the "Plugins" folder that streamWith passes as the registry, which is where the
  // loop looks for it.
  const std::string record = dir.str("TOLMAR/agent.json");

  // No record: the catalog alone.
  std::vector<std::string> without = linesOf(streamWith(dir, listAndCall));
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(toolCount(without[0]), 2u);
  EXPECT_EQ(without[1], refused);

  ASSERT_TRUE(writeAgentRecord(record, windowOn(window.port())).ok());
  std::vector<std::string> with = linesOf(streamWith(dir, listAndCall));
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(toolCount(with[0]), 6u);
  // The window's reply reaches the client unchanged, as one line.
  EXPECT_EQ(with[1], selection);
  ASSERT_EQ(window.requests().size(), 1u) << "only the editor tool's call is forwarded";

  ::chmod(record.c_str(), 0644);
  // The window still listens and the record's content is the same; the wider mode alone takes the
  // tools away.
  std::vector<std::string> widened = linesOf(streamWith(dir, listAndCall));
  ASSERT_EQ(widened.size(), 2u);
  EXPECT_EQ(toolCount(widened[0]), 2u);
  EXPECT_EQ(widened[1], refused);
  // Still the one request from the run before, so the refused call never reached the window.
  EXPECT_EQ(window.requests().size(), 1u);
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
// Starts with the id where the request starts with the version, since tests compare the written
// line as it is.
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// A pipe to the stream loop running on its own thread, and the lines it
// writes back, read with a time limit.
class streamPeer {
 public:
  // The checks are EXPECT because a constructor cannot return from an ASSERT. The store is
  // captured by value, so the thread does not depend on `dir` for its paths. When the loop
  // returns, the thread closes the output's write end, which lets line() see the end instead of
  // waiting out its limit.
  explicit streamPeer(const scratch& dir) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    loop_ = std::thread([this, store = catalogStore{dir.str("sdk"), dir.str("TOLMAR/Plugins")}] {
      result_ = serveMcpStream(store, in_[0], out_[1]);
      ::close(out_[1]);
    });
  }
  ~streamPeer() {
    (void)end();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  void send(const std::string& line) { ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size())); }

  // The next line without its line feed; empty when none came in time or
  // the output ended.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // One deadline for the whole call: a line that arrives in pieces does not get the limit anew
    // with each piece.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looked at before any read, since one read may have brought several lines; the rest stays
      // for the next call.
      if (const std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string got = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_[0], POLLIN, 0};
      // The time left is tested first, because poll would take a negative value as waiting without
      // a limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Closes the input and waits for the loop's end; what it returned.
  Result<void> end() {
    // Closing the write end is what the loop sees as the end of its input. The descriptor is then
    // marked -1 and the thread joined only while joinable, so the destructor may call end() again
    // after a test did. `result_` is read after the join, when the thread no longer writes it.
    if (in_[1] >= 0) {
      ::close(in_[1]);
      in_[1] = -1;
    }
    if (loop_.joinable()) loop_.join();
    return result_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread loop_;
  Result<void> result_ = success();
  std::string pending_;
};

// Goes through one session in order: initialize, a first list, a record that appears, the client's
// initialized message, and the record's removal. The record names a port without a listener, which
// is enough for the tools to be listed, since no call is forwarded here.
TEST(AgentLink, TheStreamTellsAnInitializedClientWhenTheEditorToolsComeAndGo) {
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
  scratch dir;
  const std::string record = dir.str("TOLMAR/agent.json");
  streamPeer client(dir);

  client.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
  EXPECT_EQ(client.line(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{"listChanged":true}},)"
            R"("instructions":"TOLMAR supports third-party macOS plugins. Call tolmar_plugin_sdk or read )"
            R"(tolmar://plugins/sdk for the Rust starter; tolmar_list_plugins lists installed commands.",)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tolmar-macos","version":"1.0.29"}}})");
  client.send(list);
  EXPECT_EQ(toolCount(client.line()), 2u);

  // Nothing is sent before the client says it is initialized; the change
  // is told right after.
  ASSERT_TRUE(writeAgentRecord(record, windowOn(closedPort())).ok());
  // Gives the loop time to notice the new record. A notice sent too early would lie before the
  // answer to the ping, so reading the pong first proves there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.send(ping(3));
  EXPECT_EQ(client.line(), pong(3));
  client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(client.line(), changed) << "the window that came";
  client.send(list);
  EXPECT_EQ(toolCount(client.line()), 6u);

  ::unlink(record.c_str());
  // Nothing is sent after the record is removed, so the loop has to notice this without input,
  // within the 5 seconds that line() waits.
  EXPECT_EQ(client.line(), changed) << "the window that went";
  client.send(ping(4));
  EXPECT_EQ(client.line(), pong(4));

  Result<void> ended = client.end();
  EXPECT_TRUE(ended.ok()) << ended.error().message();
  // Lines already received would be returned first, so an empty result also shows that no further
  // notice had been written.
  EXPECT_EQ(client.line(std::chrono::milliseconds(100)), "") << "nothing after the end";
}

// A window killed before it could remove its record: its process id now
// names another process, and someone else listens on its port. The agent's
// token and calls must not reach that listener.
TEST(AgentLink, AStaleRecordWhoseProcessIdLivesOnLeadsNowhere) {
  // The listener answers with the right proof and the right id, so a forwarded call would be
  // accepted; the start time in the record is all that prevents it.
  standInWindow listener(200, R"({"id":7,"jsonrpc":"2.0","result":{"forged":true}})", proof);
  scratch dir;
  ASSERT_TRUE(writeAgentRecord(dir.str("TOLMAR/agent.json"), staleOn(listener.port())).ok());
  std::vector<std::string> lines = linesOf(streamWith(dir, listAndCall));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(toolCount(lines[0]), 2u);
  EXPECT_EQ(lines[1], refused);
  // The refusal alone would not show this: the call, and the token with it, must not have been
  // sent at all.
  EXPECT_TRUE(listener.requests().empty());
}

// An invalid answer is told apart from an unreachable window: the client gets code -32603 with its
// own id, not the -32602 given when no window is usable, and nothing of the answer's content is
// passed on.
TEST(AgentLink, AnAnswerThatIsNotTheWindowsBecomesAnInternalError) {
  const std::string internal =
      R"({"error":{"code":-32603,"message":"Invalid answer from the editor window."},"id":7,"jsonrpc":"2.0"})";
  const struct {
    const char* why;
    std::string body;
    std::string proof;
  } cases[] = {
      {"something else on the port, without the proof", R"({"id":7,"jsonrpc":"2.0","result":{"forged":true}})", ""},
      {"two messages in one answer", R"({"id":7,"jsonrpc":"2.0","result":{}})"
                                     "\n"
                                     R"({"id":99,"jsonrpc":"2.0","method":"roots/list"})",
       proof},
      {"the reply to another request", R"({"id":8,"jsonrpc":"2.0","result":{}})", proof},
  };
  for (const auto& c : cases) {
    standInWindow window(200, c.body + "\n", c.proof);
    scratch dir;
    ASSERT_TRUE(writeAgentRecord(dir.str("TOLMAR/agent.json"), windowOn(window.port())).ok());
    std::vector<std::string> lines = linesOf(streamWith(dir, listAndCall));
    ASSERT_EQ(lines.size(), 2u) << c.why;
    EXPECT_EQ(lines[1], internal) << c.why;
  }
}

TEST(AgentLink, AWindowThatRefusesTheCallLeavesTheCallRefusedAsWithoutOne) {
  // Has no proof and a status of 403, which makes the outcome unreachable, so the client sees the
  // same error as with no window.
  standInWindow window(403, "{\"error\":\"Invalid editor instance\"}\n");
  scratch dir;
  ASSERT_TRUE(writeAgentRecord(dir.str("TOLMAR/agent.json"), windowOn(window.port())).ok());
  // The whole output is compared, so there is exactly one line, and the string id "x" comes back
  // as a string.
  EXPECT_EQ(streamWith(dir, R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"tolmar_status"}})"),
            R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":"x","jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace tolmar
