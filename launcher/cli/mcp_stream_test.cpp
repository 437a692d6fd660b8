// The standard-stream loop on real descriptors: framing of the input lines,
// one reply line per request, the ends of the loop and their errors.
#include "cli/mcp_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolmar {
namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
// The id is null because a message that cannot be parsed has no id to repeat.
const std::string kInvalidJSON = "{\"error\":{\"code\":-32700,\"message\":\"Invalid JSON\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; }

// An unnamed temporary file, closed with the object.
class tempFile {
 public:
  // The name is removed at once, so the file vanishes when its descriptor is closed, even if a
  // test fails midway.
  tempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolmar-stream-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ >= 0) ::unlink(pattern.c_str());
  }
  ~tempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // pwrite does not move the file position, so the loop under test reads from the first byte
  // without a seek.
  void write(const std::string& text) {
    ASSERT_EQ(::pwrite(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  // Reads from explicit offsets, because the loop's writes have left the shared position at the
  // end of the output.
  std::string read() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

struct run {
  Result<void> result;
  std::string output;
};

// Runs the loop to its end over files instead of pipes: input of a megabyte or more can be stored
// in full beforehand, with no second thread to drain it.
run serve(const std::string& input) {
  tempFile in, out;
  in.write(input);
  Result<void> r = serveMcpStream(catalogStore{}, in.fd(), out.fd());
  return {std::move(r), out.read()};
}

// A ping of exactly `size` bytes, padded inside with blanks.
std::string paddedPing(std::size_t size) {
  // Head and tail take 24 and 16 bytes, so size must be at least 40 or the subtraction below wraps
  // around. For 1048575 bytes, 1048535 blanks go in between.
  std::string head = R"({"jsonrpc":"2.0","id":1,)";
  std::string tail = R"("method":"ping"})";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(McpStream, FramesLinesAndAnswersEachRequestOnce) {
  // Empty and blank lines are not skipped: each is a message that fails to parse and gets its own
  // error line. A lone carriage return at the end of input counts too, since stripping it leaves
  // an empty line. Only the notification gets no reply.
  const struct {
    std::string name;
    std::string input;
    std::string output;
  } cases[] = {
      {"closed at once", "", ""},
      {"one request", kPing + "\n", kPong},
      {"carriage return before the line feed", kPing + "\r\n", kPong},
      {"last line without a line feed", ping(1) + "\n" + ping(2), pong(1) + pong(2)},
      {"last line of a carriage return only", ping(1) + "\n\r", pong(1) + kInvalidJSON},
      {"empty line", "\n" + ping(2) + "\n", kInvalidJSON + pong(2)},
      {"blank line", " \t \n", kInvalidJSON},
      {"empty line just before the end", ping(3) + "\n\n", pong(3) + kInvalidJSON},
      {"notification then request",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" + ping(4) + "\n",
       pong(4)},
      {"two messages on one line", kPing + kPing + "\n" + ping(5) + "\n", kInvalidJSON + pong(5)},
      {"blanks around a message stay and do no harm", "  " + kPing + " \t\r\n", kPong},
      {"replies escape <, > and &",
       R"({"jsonrpc":"2.0","id":"<&>","method":"nope"})"
       "\n",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"\\u003c\\u0026\\u003e\",\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const auto& c : cases) {
    run r = serve(c.input);
    EXPECT_TRUE(r.result.ok()) << c.name << ": " << r.result.error().message();
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// With no usable window, the list holds the two catalog tools and a call of an editor tool is
// refused. The third request shows that the refusal comes even when its arguments are not an
// object.
TEST(McpStream, OffersOnlyTheCatalogTools) {
  run r = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tolmar_get_selection"}})"
                "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tolmar_select_elements","arguments":7}})"
                "\n");
  ASSERT_TRUE(r.result.ok()) << r.result.error().message();
  const std::string schema = R"({"additionalProperties":false,"properties":{},"type":"object"})";
  // The whole text is compared, so the order of tools and keys is fixed along with the content.
  EXPECT_EQ(r.output,
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Discover the Rust plugin SDK and package contract.",)"
            R"("inputSchema":)" + schema + R"(,"name":"tolmar_plugin_sdk"},{"description":"List installed TOLMAR plugin commands.",)"
            R"("inputSchema":)" + schema + R"(,"name":"tolmar_list_plugins"}]}})"
            "\n"
            R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":2,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32602,"message":"This tool requires a running editor window."},"id":3,"jsonrpc":"2.0"})"
            "\n");
}

TEST(McpStream, LinesUpToTheLimitAreReadAndLongerOnesEndTheLoop) {
  // One byte less than the reader's largest buffer of 1048576, which must also hold the line feed.
  // The buffer gets there from 8192 in seven doublings.
  constexpr std::size_t kMax = 1048575;
  // Short lines first, so the long one starts mid-buffer and the buffer has
  // to move and grow under it.
  const std::string prefix = ping(1) + "\n" + ping(2) + "\n";
  const std::string prefixReplies = pong(1) + pong(2);
  // A carriage return counts towards the limit although it is stripped later: kMax - 1 bytes and a
  // CR still fit, kMax bytes and a CR do not. Replies to earlier lines stand, and the ping after
  // an overlong line is never answered.
  const struct {
    std::string name;
    std::string input;
    bool ok;
    std::string output;
  } cases[] = {
      {"longest line", prefix + paddedPing(kMax) + "\n" + ping(3) + "\n", true, prefixReplies + kPong + pong(3)},
      {"longest line ending in CR LF", prefix + paddedPing(kMax - 1) + "\r\n", true, prefixReplies + kPong},
      {"longest last line", prefix + paddedPing(kMax), true, prefixReplies + kPong},
      {"one byte too long", prefix + paddedPing(kMax + 1) + "\n" + ping(3) + "\n", false, prefixReplies},
      {"too long with its CR", prefix + paddedPing(kMax) + "\r\n" + ping(3) + "\n", false, prefixReplies},
      {"last line one byte too long", prefix + paddedPing(kMax + 1), false, prefixReplies},
      {"far too long", std::string(3 * kMax, '[') + "\n" + ping(3) + "\n", false, ""},
  };
  for (const auto& c : cases) {
    run r = serve(c.input);
    EXPECT_EQ(r.result.ok(), c.ok) << c.name;
    if (!c.ok && !r.result.ok()) {
      EXPECT_EQ(r.result.error().message(), "read standard input: line too long") << c.name;
    }
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST(McpStream, AFailedReadEndsTheLoopWithItsError) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // A directory can be opened for reading, but read on it fails, which gives a read error that is
  // neither a retry nor the end of input.
  int in = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  tempFile out;
  Result<void> r = serveMcpStream(catalogStore{}, in, out.fd());
  ::close(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read standard input: is a directory");
  EXPECT_EQ(out.read(), "");
}

// With the pipe's read end closed, the first reply fails with a broken pipe. The SIGPIPE that
// comes with it would end the process by default, so the loop has to hold it back and return an
// error instead.
TEST(McpStream, AClosedReaderEndsTheLoopWithoutKillingTheProcess) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  tempFile in;
  in.write(kPing + "\n" + ping(2) + "\n");
  Result<void> r = serveMcpStream(catalogStore{}, in.fd(), pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write standard output: broken pipe");

  // The thread's signal mask is as before, with no SIGPIPE left pending.
  sigset_t mask, pending;
  // With a null set the call changes nothing and only reports the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Each reply leaves in one write: on a datagram socket every write is one
// datagram, so each must hold exactly one whole line.
TEST(McpStream, EachReplyIsOneWrite) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sockets), 0);
  tempFile in;
  // Four messages go in, but the second has no id and so gets no reply, which leaves three
  // datagrams.
  in.write(ping(1) + "\n" + R"({"jsonrpc":"2.0","method":"ping"})" + "\n" +
           R"({"jsonrpc":"2.0","id":2,"method":"initialize"})" + "\n" + ping(3) + "\n");
  Result<void> r = serveMcpStream(catalogStore{}, in.fd(), sockets[1]);
  ::close(sockets[1]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> datagrams;
  char buf[65536];
  // MSG_DONTWAIT ends this loop once the queue is empty, where a plain recv could block.
  for (ssize_t n; (n = ::recv(sockets[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    datagrams.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(sockets[0]);
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(datagrams[0], pong(1));
  EXPECT_TRUE(datagrams[1].starts_with(R"({"id":2,"jsonrpc":"2.0","result":{"capabilities")")) << datagrams[1];
  // The first line feed is also the last byte, so the datagram holds one line and no part of
  // another.
  EXPECT_EQ(datagrams[1].find('\n'), datagrams[1].size() - 1);
  EXPECT_EQ(datagrams[2], pong(3));
}

}  // namespace
}  // namespace tolmar
