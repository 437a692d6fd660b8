// The --mcp side of AI agents: which records lead to a window, and the one
// POST that carries a call there, against a stand-in window on a loopback
// socket; then the stream loop with and without such a window.
#include "cli/agent_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "cli/mcp_stream.h"
#include "host/agent_record.h"

namespace tolmar {
namespace {

using catalogtest::scratch;
constexpr const char* token = "00112233445566778899aabbccddeeff";

// A window stand-in: answers every request on its port with `status` and
// `body`, in chunks, and keeps the requests it read. Connections that close
// without a request (the liveness probe) are fine.
class standInWindow {
 public:
  standInWindow(int status, std::string body) : status_(status), body_(std::move(body)) {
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
  ~standInWindow() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
          const std::size_t at = in.find("Content-Length: ");
          need = head + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 16)));
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      if (!in.empty()) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(in);
        }
        // Two chunks, so the reply has to be put together.
        const std::size_t half = body_.size() / 2;
        char size1[32], size2[32];
        std::snprintf(size1, sizeof size1, "%zx", half);
        std::snprintf(size2, sizeof size2, "%zx", body_.size() - half);
        std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          size1 + "\r\n" + body_.substr(0, half) + "\r\n" + size2 + "\r\n" + body_.substr(half) +
                          "\r\n0\r\n\r\n";
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A process id that certainly names no process now.
std::int64_t endedPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A port that certainly refuses connections now.
std::uint16_t closedPort() {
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

TEST(AgentLink, OnlyARecordOfALiveWindowWhosePortAnswersIsTaken) {
  standInWindow window(200, "{}\n");
  scratch dir;
  const std::string path = dir.str("agent.json");
  const struct {
    const char* why;
    agentRecord record;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"live and listening", {::getpid(), window.port(), token}, 0600, true},
      {"the process has ended", {endedPid(), window.port(), token}, 0600, false},
      {"nothing listens on the port", {::getpid(), closedPort(), token}, 0600, false},
      {"readable by others", {::getpid(), window.port(), token}, 0644, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeAgentRecord(path, c.record).ok());
    ::chmod(path.c_str(), c.mode);
    std::optional<agentRecord> found = findAgentWindow(path);
    EXPECT_EQ(found.has_value(), c.usable) << c.why;
    if (found) {
      EXPECT_EQ(found->token, token);
    }
  }
  ::unlink(path.c_str());
  EXPECT_FALSE(findAgentWindow(path).has_value()) << "no record";
}

TEST(AgentLink, TheFinderSeesEveryChangeOfTheRecordMadeBetweenTwoLooks) {
  standInWindow first(200, "{}\n"), second(200, "{}\n");
  scratch dir;
  // The record's folder is missing at the start, as in a fresh home.
  const std::string path = dir.str("TOLMAR/agent.json");
  agentWindowFinder finder(path);
  auto portFound = [&]() -> int {
    std::optional<agentRecord> found = finder.find();
    return found ? found->port : 0;
  };
  const struct {
    const char* change;
    std::function<void()> make;
    int port;  // what the finder must see next, twice; 0 for no window
  } steps[] = {
      {"nothing yet", [] {}, 0},
      {"a record put in place", [&] { ASSERT_TRUE(writeAgentRecord(path, {::getpid(), first.port(), token}).ok()); },
       first.port()},
      {"the record replaced", [&] { ASSERT_TRUE(writeAgentRecord(path, {::getpid(), second.port(), token}).ok()); },
       second.port()},
      {"the record removed", [&] { ::unlink(path.c_str()); }, 0},
      {"a record put in place again",
       [&] { ASSERT_TRUE(writeAgentRecord(path, {::getpid(), first.port(), token}).ok()); }, first.port()},
      {"the record widened", [&] { ::chmod(path.c_str(), 0644); }, 0},
      {"the record narrowed again in place", [&] { ::chmod(path.c_str(), 0600); }, first.port()},
      {"the folder removed", [&] { std::filesystem::remove_all(dir.str("TOLMAR")); }, 0},
      {"the folder and a record made anew",
       [&] { ASSERT_TRUE(writeAgentRecord(path, {::getpid(), second.port(), token}).ok()); }, second.port()},
  };
  for (const auto& step : steps) {
    step.make();
    EXPECT_EQ(portFound(), step.port) << step.change;
    EXPECT_EQ(portFound(), step.port) << step.change << ", looked for again";
  }
}

TEST(AgentLink, ACallGoesAsOnePostWithTheAgentTokenAndComesBackAsItWas) {
  const std::string reply = R"({"id":"a\u003c","jsonrpc":"2.0","result":{"isError":false}})";
  standInWindow window(200, reply + "\n");
  const std::string message = R"({"jsonrpc":"2.0", "id":"a<","method":"tools/call"})";
  std::optional<std::string> got = forwardToWindow(agentRecord{::getpid(), window.port(), token}, message);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, reply);

  std::vector<std::string> requests = window.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_EQ(request.rfind("POST /mcp HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(window.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nX-TOLMAR-Agent: " + std::string(token) + "\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Origin"), std::string::npos);
  EXPECT_EQ(request.find("Sec-Fetch"), std::string::npos);
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), message);
}

TEST(AgentLink, ARefusalOrNoAnswerIsNoReply) {
  standInWindow refusing(403, "{\"error\":\"Invalid editor instance\"}\n");
  EXPECT_FALSE(forwardToWindow(agentRecord{::getpid(), refusing.port(), token}, "{}").has_value());
  EXPECT_FALSE(forwardToWindow(agentRecord{::getpid(), closedPort(), token}, "{}").has_value());
}

// The stream loop with the record beside the registry of its catalog.
std::string streamWith(const scratch& dir, const std::string& input) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmar-agent-XXXXXX").string();
  int in = ::mkstemp(pattern.data());
  ::unlink(pattern.c_str());
  pattern = (std::filesystem::temp_directory_path() / "tolmar-agent-XXXXXX").string();
  int out = ::mkstemp(pattern.data());
  ::unlink(pattern.c_str());
  (void)!::pwrite(in, input.data(), input.size(), 0);
  Result<void> r = serveMcpStream(catalogStore{dir.str("sdk"), dir.str("TOLMAR/Plugins")}, in, out);
  EXPECT_TRUE(r.ok());
  std::string text(1 << 16, '\0');
  const ssize_t n = ::pread(out, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(in);
  ::close(out);
  return text;
}

TEST(AgentLink, TheStreamListsAndForwardsTheEditorToolsOnlyWithAUsableWindow) {
  const std::string selection = R"({"id":7,"jsonrpc":"2.0","result":{"structuredContent":{"count":0,"ids":[]}}})";
  standInWindow window(200, selection + "\n");
  scratch dir;
  const std::string record = dir.str("TOLMAR/agent.json");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tolmar_get_selection","arguments":{}}})"
      "\n";
  const std::string refused =
      R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":7,"jsonrpc":"2.0"})";
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(text.substr(at, end - at));
    }
    return out;
  };
  auto toolCount = [](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = line.find("\"name\":", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  // No record: the catalog alone.
  std::vector<std::string> without = lines(streamWith(dir, input));
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(toolCount(without[0]), 2u);
  EXPECT_EQ(without[1], refused);

  ASSERT_TRUE(writeAgentRecord(record, agentRecord{::getpid(), window.port(), token}).ok());
  std::vector<std::string> with = lines(streamWith(dir, input));
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(toolCount(with[0]), 6u);
  EXPECT_EQ(with[1], selection);
  ASSERT_EQ(window.requests().size(), 1u) << "only the editor tool's call is forwarded";

  ::chmod(record.c_str(), 0644);
  std::vector<std::string> widened = lines(streamWith(dir, input));
  ASSERT_EQ(widened.size(), 2u);
  EXPECT_EQ(toolCount(widened[0]), 2u);
  EXPECT_EQ(widened[1], refused);
  EXPECT_EQ(window.requests().size(), 1u);
}

TEST(AgentLink, AWindowThatRefusesTheCallLeavesTheCallRefusedAsWithoutOne) {
  standInWindow window(403, "{\"error\":\"Invalid editor instance\"}\n");
  scratch dir;
  ASSERT_TRUE(writeAgentRecord(dir.str("TOLMAR/agent.json"), agentRecord{::getpid(), window.port(), token}).ok());
  EXPECT_EQ(streamWith(dir, R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"tolmar_status"}})"),
            R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":"x","jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace tolmar
