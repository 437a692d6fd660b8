#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "entry/desktop_main.h"
#include "entry/options.h"
#include "entry/run.h"
#include "entry/signal_watch.h"

namespace tolmar::entry {
namespace {

using outcome = parsedOptions::outcome;

// Compared byte for byte, including the tab after the four spaces. The path must equal the program
// argument that the option tests pass to parseOptions.
constexpr const char* usage =
    "Usage of /app/tolmar-launcher:\n"
    "  -serve-only\n"
    "    \trun without opening a browser\n";

// Each row must parse without failure and leave the message empty; the rows differ in the flag's
// value and in what is left over.
TEST(Options, AcceptedFormsAndWhereParsingStops) {
  struct row {
    std::vector<std::string> args;
    bool serveOnly;
    std::vector<std::string> rest;
  };
  // When the option is repeated the last one wins, so "-serve-only" followed by
  // "-serve-only=false" gives false. "--" is dropped from the rest, whereas "-" and "notes.txt"
  // stay in it.
  const row rows[] = {
      {{}, false, {}},
      {{"-serve-only"}, true, {}},
      {{"--serve-only"}, true, {}},
      {{"-serve-only=true"}, true, {}},
      {{"--serve-only=false"}, false, {}},
      {{"-serve-only=1"}, true, {}},
      {{"-serve-only=F"}, false, {}},
      {{"-serve-only=TRUE"}, true, {}},
      {{"-serve-only=False"}, false, {}},
      {{"-serve-only", "-serve-only=false"}, false, {}},
      // A boolean option never takes the next argument as its value.
      {{"-serve-only", "false"}, true, {"false"}},
      {{"notes.txt", "-serve-only"}, false, {"notes.txt", "-serve-only"}},
      {{"-", "-serve-only"}, false, {"-", "-serve-only"}},
      {{"--", "-serve-only"}, false, {"-serve-only"}},
      {{"-serve-only", "--", "-x"}, true, {"-x"}},
      {{"-serve-only", "notes.txt", "-bogus"}, true, {"notes.txt", "-bogus"}},
  };
  for (const auto& r : rows) {
    auto p = parseOptions("/app/tolmar-launcher", r.args);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(p.result, outcome::run);
    EXPECT_EQ(p.serveOnly, r.serveOnly);
    EXPECT_EQ(p.rest, r.rest);
    EXPECT_EQ(p.message, "");
  }
}

// The whole message is compared: the error line, one newline, then the usage listing.
TEST(Options, FailuresPrintTheirLineThenTheUsage) {
  struct row {
    std::vector<std::string> args;
    std::string line;
  };
  // An unknown option is reported with a single dash and without its value, so "--bogus=1" becomes
  // "-bogus"; a syntax error repeats the argument as typed. Names are case-sensitive, hence the
  // failure of "-Serve-only" even after a valid option.
  const row rows[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-serve-only", "-Serve-only"}, "flag provided but not defined: -Serve-only"},
      {{"-serve-only=maybe"}, "invalid boolean value \"maybe\" for -serve-only: parse error"},
      {{"-serve-only="}, "invalid boolean value \"\" for -serve-only: parse error"},
      {{"---serve-only"}, "bad flag syntax: ---serve-only"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // A name from the command line never starts a line of its own.
      {{"-x\nfake: line\x1b[2J"}, "flag provided but not defined: -x\\nfake: line\\x1b[2J"},
  };
  for (const auto& r : rows) {
    auto p = parseOptions("/app/tolmar-launcher", r.args);
    SCOPED_TRACE(r.line);
    EXPECT_EQ(p.result, outcome::failed);
    EXPECT_EQ(p.message, r.line + "\n" + usage);
  }
}

TEST(Options, HelpPrintsOnlyTheUsage) {
  for (std::string arg : {"-help", "--help", "-h", "--h"}) {
    auto p = parseOptions("/app/tolmar-launcher", {arg});
    EXPECT_EQ(p.result, outcome::help) << arg;
    EXPECT_EQ(p.message, usage) << arg;
  }
  // An unknown option before -help wins, as parsing stops there.
  EXPECT_EQ(parseOptions("/app/tolmar-launcher", {"-x", "-help"}).result, outcome::failed);
}

TEST(Run, EditorFolderAndURL) {
  EXPECT_EQ(editorFolderFor("/Applications/TOLMAR.app/Contents/MacOS/tolmar-launcher"),
            "/Applications/TOLMAR.app/Contents/Resources/Editor");
  // The token stands after "#", in the fragment, which a browser does not send to the server in
  // its request.
  EXPECT_EQ(editorURL("127.0.0.1:49261", "ab12"), "http://127.0.0.1:49261/?desktop=1#tolmar=ab12");
}

// The connections fit in the descriptors the launcher was given: macOS's
// usual 256, Linux's 1024, a raised limit and none at all.
TEST(Run, ConnectionCapFollowsTheOpenFileLimit) {
  const std::pair<std::optional<std::uint64_t>, std::size_t> rows[] = {
      {256, 96}, {1024, 480}, {4096, 1024}, {std::uint64_t{1} << 62, 1024}, {std::nullopt, 1024}, {66, 1}, {0, 1},
  };
  for (const auto& [limit, cap] : rows) EXPECT_EQ(connectionCap(limit), cap) << limit.value_or(0);
}

// The composition root sends "/mcp" to the MCP endpoint and the action paths
// to the editor plugin API, and claims nothing else; each answers with the
// refusal of its own gate.
TEST(Run, ApiHooksRouteEachPathToItsAPI) {
  // An empty catalog is enough, because the requests below carry no credentials and are refused at
  // the gate.
  auto host = std::make_shared<pluginHost>(catalogStore{}, "127.0.0.1:49261", std::string(64, 'c'));
  server::editorHandler::apiHooks hooks = apiHooksOf(host);
  struct row {
    std::string path;
    bool claimed;
    std::string refusal;  // the body of the gate's 403
  };
  // The two refusal texts differ, which shows which API answered. Matching is exact for "/mcp", so
  // "/mcp/" and "/MCP" are not claimed, while the plugin prefix needs its trailing slash.
  const row rows[] = {
      {"/mcp", true, "{\"error\":\"Invalid editor instance\"}\n"},
      {"/__tolmar_plugins/", true, "{\"error\":\"Invalid desktop session\"}\n"},
      {"/__tolmar_plugins/list", true, "{\"error\":\"Invalid desktop session\"}\n"},
      {"/__tolmar_plugins/a/b", true, "{\"error\":\"Invalid desktop session\"}\n"},
      {"/", false, ""},
      {"/mcp/", false, ""},
      {"/MCP", false, ""},
      {"/__tolmar_plugins", false, ""},
      {"/__tolmar_pluginsx", false, ""},
      {"/index.html", false, ""},
      {"/__tolmar_active", false, ""},
      {"", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(hooks.claims(r.path), r.claimed);
    server::Request req{server::http::verb::post, r.path, 11};
    server::Response before, after;
    // The check before the body and the full answer must agree: both refuse a claimed path with
    // the same text, and both return false and leave the body empty for another path.
    EXPECT_EQ(hooks.refusesBeforeBody(server::ApiRequest{req, r.path, false}, before), r.claimed);
    EXPECT_EQ(hooks.answer(server::ApiRequest{req, r.path, false}, after), r.claimed);
    EXPECT_EQ(before.body(), r.refusal);
    EXPECT_EQ(after.body(), r.refusal);
  }
}

// The expected text goes through the same local time conversion as logLine, so the test holds in
// any time zone.
TEST(Log, LineIsLocalDateTimeMessage) {
  std::time_t when = 1700000000;
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char want[64];
  std::snprintf(want, sizeof want, "%04d/%02d/%02d %02d:%02d:%02d boom: it failed\n", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(logLine(when, "boom: it failed"), want);
  EXPECT_TRUE(std::regex_match(logLine(std::time(nullptr), "x"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} x\n)")));
}

// Polls up to 500 times with 10 ms between, about five seconds, and returns as soon as the count
// is reached. The final load decides, so a count that arrives during the last sleep still passes.
bool waitFor(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 500 && count.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return count.load() >= want;
}

// Signals sent to the whole process, as a service manager or a terminal
// sends them. This test's thread is the process's only one when it starts.
TEST(SignalWatch, TheFirstEndSignalEndsOnceChildSignalsEveryTimeThenTheMaskIsBack) {
  // A signal sent to the process may be delivered to any thread that does not block it, so a
  // thread started before the watch could take one away from it.
  sigset_t before;
  // With a null set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Declared outside the inner block, so the counters outlive the watch whose callbacks refer to
    // them.
    std::atomic<int> ends{0}, children{0};
    {
      signalWatch watch([&] { ends.fetch_add(1); }, [&] { children.fetch_add(1); });
      ASSERT_EQ(::kill(::getpid(), SIGCHLD), 0);
      // Waiting before the next SIGCHLD matters: pending signals of the same kind merge into one,
      // and the count could then stay at 1.
      EXPECT_TRUE(waitFor(children, 1));
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(waitFor(ends, 1));
      EXPECT_EQ(watch.received(), sig);
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // absorbed: the end has begun
      ASSERT_EQ(::kill(::getpid(), SIGCHLD), 0);
      // A second child signal still gets through after the end signal, and after the absorbed
      // SIGTERM.
      EXPECT_TRUE(waitFor(children, 2));
    }
    // Read once the watch is destroyed, so a late second call would be counted too.
    EXPECT_EQ(ends.load(), 1);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Compared with the earlier mask, not with "unblocked", since the test may be started with
    // some of these blocked.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
  }
}

// Made with defer_lock, as the launcher makes it before its URL line: what
// comes before the start waits, blocked, and is taken then; a watch never
// started swallows at its end what came, and the mask is back either way.
TEST(SignalWatch, DeferredTakesAtItsStartWhatCameBefore) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::atomic<int> ends{0}, children{0};
  {
    signalWatch watch([&] { ends.fetch_add(1); }, [&] { children.fetch_add(1); }, std::defer_lock);
    // Unblocked, this SIGTERM would end the test process by its default action.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGCHLD), 0);
    EXPECT_EQ(ends.load(), 0);
    watch.start();
    EXPECT_TRUE(waitFor(ends, 1));
    EXPECT_TRUE(waitFor(children, 1));
    EXPECT_EQ(watch.received(), SIGTERM);
  }
  {
    signalWatch never([&] { ends.fetch_add(1); }, [&] { children.fetch_add(1); }, std::defer_lock);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  }
  // Still 1 from the first watch: the SIGHUP sent to the one never started ran no callback.
  EXPECT_EQ(ends.load(), 1);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
}

}  // namespace
}  // namespace tolmar::entry
