// The built launcher as a process: a throw-away bundle, a throw-away HOME,
// fake system tools first on PATH, and real HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"

namespace tolmar::testkit {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// POSIX extended expressions (what MatchesRegex uses here) have no \d.
const std::string logPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// Serves both as part of a regular expression and as literal alert text. Its full stops are the
// only special characters and also match themselves.
const std::string missingEditor = "The bundled editor is missing. Extract the complete TOLMAR.app again.";

// A listening socket on 127.0.0.1:`port`, or -1 when it is taken already.
int occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connections of earlier launchers may linger in TIME_WAIT on the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is part of holding the port: on Linux, a port bound with SO_REUSEADDR but not
  // listening can still be bound by another socket that sets the option.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must keep it open for as long as the port is to stay taken.
  return fd;
}

// Fake tools in a folder that is the whole PATH, so no real browser,
// opener or dialog tool is ever found.
class fakeTools {
 public:
  fakeTools() { fs::create_directories(bin()); fs::create_directories(out()); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path tmp() const { return dir_.path(); }
  // Records its arguments, one a line, and (for a browser) the page it got.
  void tool(const std::string& name, int status = 0, const std::string& delay = "0") {
    writeScript(bin() / name, "#!/bin/sh\n/bin/sleep " + delay + "\nprintf '%s\\n' \"$@\" > '" + (out() / name).string() +
                                  ".tmp'\nf=\"${1#--app=file://}\"\n[ -f \"$f\" ] && /bin/cat \"$f\" > '" +
                                  (out() / name).string() + ".page'\n/bin/mv '" + (out() / name).string() +
                                  ".tmp' '" + (out() / name).string() + "'\nexit " + std::to_string(status) + "\n");
  }
  std::optional<std::string> recorded(const std::string& name, std::chrono::milliseconds wait = 0ms) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (fs::exists(out() / name)) return readFile(out() / name);
      // The file is looked for before the clock is read, so a wait of zero still looks once.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Call it only after recorded has returned a value for a browser; before that the page may be
  // missing or half written.
  std::string page(const std::string& name) const { return readFile(out() / (name + ".page")); }
  std::vector<std::string> env(const fs::path& home) const {
    // bin() replaces the whole PATH, and TMPDIR makes the launcher put its private page where
    // pages() can find it.
    return with(baseEnvironment(home, bin().string()), "TMPDIR=" + (dir_ / "tmp").string());
  }
  // The constructor does not make this folder. A test that gets as far as opening a window creates
  // it before the launcher starts.
  fs::path pages() const { return dir_ / "tmp"; }

 private:
  scratchFolder dir_{"tolmar-tools"};
};

class Launcher : public ::testing::Test {
 protected:
  // A copy for each test, so adding editor files or deleting index.html does not reach the other
  // tests.
  throwawayBundle bundle_ = makeThrowawayBundle();
  scratchFolder home_{"tolmar-home"};
};

TEST_F(Launcher, ServeOnlyPrintsExactlyTheEditorURLAndKeepsServing) {
  launcherProcess l(bundle_.launcher);
  ASSERT_TRUE(l.ok()) << l.error();
  // The token stands after the #, the part of an address that a browser does not send to the
  // server.
  EXPECT_THAT(l.url(), MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/\?desktop=1#tolmar=[0-9a-f]{64})"));
  auto page = httpRequest(l.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, readFile(bundle_.editor / "index.html"));
  // Gives surplus output time to arrive; without the pause the next two checks could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l.moreStdout(), "");
  EXPECT_EQ(l.stderrText(), "");
  EXPECT_TRUE(l.running());
  // A second launcher gets another token and, with the port taken, another port.
  launcherProcess other(bundle_.launcher);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other.token(), l.token());
  EXPECT_NE(other.port(), l.port());
}

TEST_F(Launcher, FallsBackToAFreePortWhen49261IsTaken) {
  // Hold the port ourselves when we can; otherwise something else (another
  // launcher, or connections of one lingering in the kernel) holds it, which
  // serves as well as long as it keeps holding it.
  int held = -1;
  // Tries for about a second, 20 times with 50 ms between, in case an earlier holder is just
  // letting go.
  for (int i = 0; i < 20 && held < 0; ++i) {
    held = occupy(49261);
    if (held < 0) std::this_thread::sleep_for(50ms);
  }
  launcherProcess l(bundle_.launcher);
  ASSERT_TRUE(l.ok()) << l.error();
  // Without a socket of our own the port may be freed at any moment. If the launcher then got it,
  // there was no fallback to look at, so the test is skipped and not failed.
  if (held < 0 && l.port() == 49261) GTEST_SKIP() << "port 49261 came free while the launcher started";
  EXPECT_NE(l.port(), 49261);
  EXPECT_EQ(l.host(), "127.0.0.1:" + std::to_string(l.port()));
  EXPECT_EQ(httpRequest(l.port(), "GET", "/__tolmar_active").status, 204);
  // The required host carries the port actually bound.
  auto wrong = httpRequest(l.port(), "GET", "/", {{"Host", "127.0.0.1:49261"}});
  // The usual port is refused as a host here, because the launcher is bound to another one.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "Invalid host\n");
  // Closed only now, so that the port stays taken through all the requests above.
  if (held >= 0) ::close(held);
}

TEST_F(Launcher, HandlerOrderAndTextsOverHTTP) {
  writeFile(bundle_.editor / "app.js", "export {}");
  // The length is given because the data begins with a zero byte; built from the bare literal, the
  // string would be empty.
  writeFile(bundle_.editor / "mod.wasm", std::string("\0asm\1\0\0\0", 8));
  writeFile(bundle_.editor / "sub" / "inner.txt", "inner");
  launcherProcess l(bundle_.launcher);
  ASSERT_TRUE(l.ok()) << l.error();
  const int port = l.port();

  // localhost with the right port is still a wrong host. These are POST requests, so the 400 for /
  // instead of 405 shows that the host is checked before the method.
  for (std::string target : {"/", "/mcp", "/__tolmar_plugins/list"}) {
    auto r = httpRequest(port, "POST", target, {{"Host", "localhost:" + std::to_string(port)}}, "{}");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "Invalid host\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The refusal leaves before the protective headers are set, unlike the 405 below, which
    // carries them.
    EXPECT_EQ(r.header("X-Frame-Options"), std::nullopt);
  }

  auto post = httpRequest(port, "POST", "/", {}, "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed\n");
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(post.header("X-Frame-Options"), "DENY");

  auto mcp = httpRequest(port, "POST", "/mcp", {}, "{}");
  // Only the method is of interest: /mcp takes POST, so whatever the answer to this bare request,
  // it must not be 405.
  EXPECT_NE(mcp.status, 405);
  EXPECT_EQ(mcp.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(mcp.header("X-Content-Type-Options"), "nosniff");

  // The Sec-Fetch-Site header alone turns the ping away; the same request without it is answered
  // with 204 below.
  auto cross = httpRequest(port, "GET", "/__tolmar_active", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "Cross-site request\n");

  auto ping = httpRequest(port, "GET", "/__tolmar_active");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.body, "");
  EXPECT_EQ(ping.header("Cache-Control"), "no-store");
  EXPECT_EQ(ping.header("Cross-Origin-Resource-Policy"), "same-origin");

  // A folder answers like a missing file, with or without the final slash, so its contents are
  // never listed.
  for (std::string target : {"/sub", "/sub/", "/missing.txt"}) {
    auto r = httpRequest(port, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(httpRequest(port, "GET", "/sub/inner.txt").body, "inner");
  EXPECT_EQ(httpRequest(port, "GET", "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(httpRequest(port, "GET", "/mod.wasm").header("Content-Type"), "application/wasm");
  // The page has one address: asking for index.html by name leads back to the folder.
  EXPECT_EQ(httpRequest(port, "GET", "/index.html").header("Location"), "./");
}

TEST_F(Launcher, FileServingStaysInsideTheEditorFolder) {
  writeFile(bundle_.app / "Contents" / "Resources" / "secret.txt", "do not serve");
  writeFile(bundle_.editor / "digits.txt", "0123456789");
  launcherProcess l(bundle_.launcher);
  ASSERT_TRUE(l.ok()) << l.error();
  // The targets spell the climb as plain dots, encoded dots, an encoded slash, an encoded
  // backslash, after a zero byte and from below a subfolder. Each must end as an ordinary 404.
  for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
                             "/%00/../secret.txt", "/sub/../../secret.txt"}) {
    auto r = httpRequest(l.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("do not serve")));
  }
  // Of the ten bytes this asks for 12 and for 56789. Two separate ranges cannot share one plain
  // body, so the answer is multipart.
  auto range = httpRequest(l.port(), "GET", "/digits.txt", {{"Range", "bytes=1-2,5-"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_THAT(range.header("Content-Type").value_or(""), ::testing::StartsWith("multipart/byteranges; boundary="));
  auto head = httpRequest(l.port(), "HEAD", "/digits.txt");
  // HEAD reports the length that GET would send, with no body behind it.
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  auto lm = httpRequest(l.port(), "GET", "/digits.txt").header("Last-Modified");
  ASSERT_TRUE(lm);
  // The server's own date is sent back, so the file counts as unchanged and is not sent again.
  EXPECT_EQ(httpRequest(l.port(), "GET", "/digits.txt", {{"If-Modified-Since", *lm}}).status, 304);
}

TEST_F(Launcher, SlowHeaderIsCutOffAfterFiveSeconds) {
  launcherProcess l(bundle_.launcher);
  ASSERT_TRUE(l.ok()) << l.error();
  httpConnection c(l.port());
  // The header stops in the middle of a line and is never finished, so only the launcher's time
  // limit can end the connection.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: "));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(10s));
  auto took = std::chrono::steady_clock::now() - started;
  // The limit may start counting before this clock does, so slightly less than five seconds is
  // accepted; the upper bound leaves room for a busy machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST_F(Launcher, MissingEditorEndsWithStatusOneAndTheLogLine) {
  fs::remove(bundle_.editor / "index.html");
  fakeTools tools;
  // The alert tool is there to be found, so its missing record means that it was not called.
  tools.tool("zenity");
  auto r = runProgram(bundle_.launcher, {"--serve-only"}, tools.env(home_.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + missingEditor + "\n"));
  // No alert with serve-only.
  EXPECT_EQ(tools.recorded("zenity"), std::nullopt);
}

TEST_F(Launcher, DesktopFailureShowsTheAlertFirstThenLogs) {
  fs::remove(bundle_.editor / "index.html");
  fakeTools tools;
  // The launcher waits for the alert: its record exists once the launcher has ended.
  tools.tool("zenity", 0, "0.3");
  auto r = runProgram(bundle_.launcher, {}, tools.env(home_.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + missingEditor + "\n"));
  // Looks once without waiting, so a launcher that ended before the slow alert did would leave
  // nothing to find.
  auto args = tools.recorded("zenity");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "--error\n--no-markup\n--title=TOLMAR\n--text=" + missingEditor + "\n");
}

TEST_F(Launcher, WithoutAnAlertToolTheFailureIsStillLogged) {
  fs::remove(bundle_.editor / "index.html");
  fakeTools tools;
  // The explicit false selects the desktop role, which would show an alert if PATH held a tool for
  // it.
  auto r = runProgram(bundle_.launcher, {"-serve-only=false"}, tools.env(home_.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + missingEditor + "\n"));
}

TEST_F(Launcher, DesktopRoleStartsTheFirstBrowserWithThePrivatePage) {
  fakeTools tools;
  fs::create_directories(tools.bin() / "google-chrome");  // a folder is no browser
  // With google-chrome ruled out this is the next choice; chromium and xdg-open are there to prove
  // that the search stops at the first browser that starts.
  tools.tool("brave-browser");
  tools.tool("chromium");
  tools.tool("xdg-open");
  launcherProcess::options o;
  o.args = {"notes.txt"};  // not an option: parsing stops, the desktop role starts
  o.environment = tools.env(home_.path());
  o.readURL = false;
  fs::create_directories(tools.pages());
  launcherProcess l(bundle_.launcher, o);
  auto args = tools.recorded("brave-browser", 10s);
  ASSERT_TRUE(args) << l.stderrText();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*args, m, std::regex("--app=file://(/[^\n]+)\n--window-size=1500,920\n"))) << *args;
  const fs::path pageFile = m[1].str();
  // The page lies in a folder of its own directly under TMPDIR, not loose among other files.
  EXPECT_EQ(pageFile.parent_path().parent_path(), tools.pages());
  // Command lines can be read in the process list, so the token may stand only in the page, which
  // the modes below keep to the owner.
  EXPECT_THAT(*args, ::testing::Not(HasSubstr("tolmar=")));
  struct stat st {};
  ASSERT_EQ(::stat(pageFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pageFile.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::smatch u;
  const std::string page = tools.page("brave-browser");
  ASSERT_TRUE(std::regex_search(page, u, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/\?desktop=1#tolmar=[0-9a-f]{64})")));
  // The address taken from the page must lead to the running server, not merely have the right
  // form.
  EXPECT_EQ(httpRequest(std::stoi(u[1].str()), "GET", "/__tolmar_active").status, 204);
  EXPECT_EQ(tools.recorded("chromium"), std::nullopt);
  EXPECT_EQ(tools.recorded("xdg-open"), std::nullopt);
  // Nothing on standard output in the desktop role.
  EXPECT_EQ(l.moreStdout(), "");
  EXPECT_TRUE(l.running());
}

TEST_F(Launcher, ServeOnlyFalseIsTheDesktopRole) {
  fakeTools tools;
  tools.tool("chromium");
  launcherProcess::options o;
  o.args = {"-serve-only=false"};
  o.environment = tools.env(home_.path());
  o.readURL = false;
  fs::create_directories(tools.pages());
  launcherProcess l(bundle_.launcher, o);
  EXPECT_TRUE(tools.recorded("chromium", 10s)) << l.stderrText();
}

TEST_F(Launcher, AFailingFallbackOpenerFailsTheWindow) {
  fakeTools tools;
  // With no browser on PATH the opener is the last resort. Its status 4 must come back in the
  // message as "exit status 4".
  tools.tool("xdg-open", 4);
  tools.tool("zenity");
  fs::create_directories(tools.pages());
  auto r = runProgram(bundle_.launcher, {}, tools.env(home_.path()));
  EXPECT_EQ(r.exitCode, 1);
  // The closing line feed belongs to the text. It ends the log line, and in the alert's record it
  // is the one the fake tool prints after the argument.
  const std::string failure =
      "Cannot open TOLMAR window: no browser window started (looked for google-chrome, brave-browser, "
      "microsoft-edge, chromium on PATH) and the default-browser opener failed: exit status 4. "
      "Start tolmar-launcher --serve-only and open the address it prints in a browser\n";
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + "Cannot open TOLMAR window: [^\n]+\n"));
  // Compared as plain text because the message has brackets and full stops that a pattern would
  // read as operators.
  EXPECT_THAT(r.err, EndsWith(failure));
  auto opener = tools.recorded("xdg-open");
  ASSERT_TRUE(opener);
  EXPECT_THAT(*opener, MatchesRegex("file://[^\n]+\n"));
  EXPECT_THAT(tools.recorded("zenity").value_or(""), HasSubstr("--text=" + failure));
  // The private page went with the failure.
  EXPECT_TRUE(fs::is_empty(tools.pages()));
}

TEST_F(Launcher, NoBrowserAndNoOpenerIsAWindowFailure) {
  fakeTools tools;
  fs::create_directories(tools.pages());
  auto r = runProgram(bundle_.launcher, {}, tools.env(home_.path()));
  EXPECT_EQ(r.exitCode, 1);
  // Differs from the failing opener above: here xdg-open is not found at all, so the message gives
  // the search error in place of an exit status.
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + "Cannot open TOLMAR window: no browser window started .+ "
                                              "xdg-open: executable file not found in \\$PATH\\. "
                                              "Start tolmar-launcher --serve-only .+\n"));
}

TEST_F(Launcher, UnknownOptionsAndHelp) {
  fakeTools tools;
  // The usage text names the program by the path it was started with.
  const std::string usage = "Usage of " + bundle_.launcher.string() + ":\n  -serve-only\n    \trun without opening a browser\n";
  auto bad = runProgram(bundle_.launcher, {"-bogus"}, tools.env(home_.path()));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage);
  auto help = runProgram(bundle_.launcher, {"-help"}, tools.env(home_.path()));
  EXPECT_EQ(help.exitCode, 0);
  // -help with one dash is left to the option parser, which writes its usage to standard error,
  // whereas --help prints the longer text on standard output.
  EXPECT_EQ(help.err, usage);
}

TEST_F(Launcher, WithoutHomeTheStoreFails) {
  auto env = without(baseEnvironment(home_.path()), "HOME");
  auto r = runProgram(bundle_.launcher, {"--serve-only"}, env);
  // Here the missing HOME is a logged start failure with status 1; the plugin words report the
  // same text with status 2 and no time stamp.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, MatchesRegex(logPrefix + R"(\$HOME is not defined)" + "\n"));
}

}  // namespace
}  // namespace tolmar::testkit
