// Tests of the editor plugin API without sockets: requests are built in
// memory and handed to `api` the way the editor handler does.
#include "host/editor_api.h"

#include <gtest/gtest.h>

#include <atomic>

#include <future>
#include <thread>

#include "host/host_testing.h"
#include "host/launch.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

namespace http = server::http;
using namespace std::chrono_literals;
using testkit::apiAnswer;
using testkit::headerList;
using testkit::scratchFolder;

// Drives `api` in memory: a test builds a request, hands it over with the decoded path and the
// too-large flag, and checks the status and usually the exact JSON text of the answer. The fixture
// gives each of its tests a fresh scratch folder and host, so installed plugins, the running
// command and the dialog lock never carry over. Tests that need a host with a callback or a log
// folder build their own and post to it through a local lambda. Since a run blocks until its
// command ends, tests that act on a running command post it from another thread and poll the host
// until its latest page is set.
const std::string uiToken(64, 'c');
constexpr const char* hostText = "127.0.0.1:49261";
constexpr const char* origin = "http://127.0.0.1:49261";

class EditorApiTest : public ::testing::Test {
 protected:
  // Must stay declared before `host`, whose initializer reads it. Members are destroyed in reverse
  // order, so the host also goes while the folder object still exists.
  scratchFolder dir;
  pluginHost host{catalogStore{dir.str("sdk"), dir.str("Plugins")}, hostText, uiToken};

  // Creates only "Plugins". The "sdk" folder stays absent, which is why the "example" action fails
  // with 400 in the dialog lock test.
  void SetUp() override { std::filesystem::create_directories(dir.path() / "Plugins"); }

  // `path` goes in twice, as the target of the message and as the decoded path that `api` acts on.
  // `tooLarge` takes the place of the server's own body count, so the limit can be tested without
  // a large body. The return value is kept in `claimed`, apart from the response, because an
  // unclaimed path must leave the response untouched.
  apiAnswer call(std::string_view method, std::string path, headerList headers, std::string body = {},
              bool tooLarge = false) {
    server::Request req = testkit::apiMessage(method, path, headers, std::move(body));
    apiAnswer a;
    a.claimed = api(host, server::ApiRequest{req, path, tooLarge}, a.res);
    return a;
  }

  // A POST of an action through a valid gate.
  apiAnswer action(std::string name, std::string body = {}) {
    // The name is appended as it stands, so an empty name posts to the bare prefix and "run/x" to
    // a nested path.
    return call("POST", "/__tolmar_plugins/" + name, {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}},
                std::move(body));
  }

  // The script is what the command "go" of runBody runs, so its output and exit decide the answer
  // of "run".
  void plugin(std::string_view id, std::string_view script) {
    testkit::installShellPlugin(dir.path() / "Plugins", id, script);
  }

  // Both arguments are pasted in without escaping. The snapshot is raw JSON so that a test can
  // also pass a wrong one: runBody("demo", "null") gives
  // {"plugin_id":"demo","command_id":"go","snapshot":null}.
  static std::string runBody(std::string_view pluginID, std::string_view snapshotJSON) {
    return R"({"plugin_id":")" + std::string(pluginID) + R"(","command_id":"go","snapshot":)" +
           std::string(snapshotJSON) + "}";
  }
};

TEST_F(EditorApiTest, ClaimsOnlyItsOwnPaths) {
  // The bare prefix is claimed too, although it names no action; BodyLimitAndUnknownActions shows
  // that it is then answered with 404.
  for (const char* path : {"/__tolmar_plugins/", "/__tolmar_plugins/list", "/__tolmar_plugins/a/b"}) {
    EXPECT_TRUE(apiClaims(path)) << path;
  }
  // "/mcp" is the MCP endpoint's (mcp/endpoint.h).
  for (const char* path : {"/", "/mcp", "/mcp/", "/MCP", "/__tolmar_plugins", "/__tolmar_pluginsx", "/index.html",
                           "/__tolmar_active", ""}) {
    // Two of these sit right at the edge of the rule: "/__tolmar_plugins" has 17 bytes, one short
    // of the prefix, and "/__tolmar_pluginsx" has the full 18 but ends in another byte.
    EXPECT_FALSE(apiClaims(path)) << path;
    // The headers would pass the gate, so the path alone can be the reason why the request is not
    // answered.
    apiAnswer a = call("POST", path, {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}});
    EXPECT_FALSE(a.claimed) << path;
    EXPECT_EQ(a.res.body(), "") << path;
    EXPECT_EQ(a.header(http::field::content_type), "<none>") << path;
  }
}

TEST_F(EditorApiTest, OtherMethodsGet405BeforeTheGate) {
  // Methods are case-sensitive in HTTP, so "post" is refused like any other. The headers are left
  // empty and one of the paths names no action: a gate checked first would answer 403, and an
  // action looked up first 404.
  for (const char* method : {"GET", "HEAD", "PUT", "post", "OPTIONS"}) {
    for (const char* path : {"/__tolmar_plugins/list", "/__tolmar_plugins/nothing"}) {
      apiAnswer a = call(method, path, {});
      ASSERT_TRUE(a.claimed);
      EXPECT_EQ(a.status(), 405) << method << " " << path;
      EXPECT_EQ(a.header(http::field::allow), "POST");
      EXPECT_EQ(a.res.body(), "{\"error\":\"POST required\"}\n");
    }
  }
}

TEST_F(EditorApiTest, TheActionGateNeedsTheOriginAndTheToken) {
  std::string oneDigitOff = uiToken;
  // Changes one character in the middle and keeps the length, so comparing only the length or the
  // first characters would not be enough to refuse it.
  oneDigitOff[40] = 'd';
  // Each row breaks one thing: a missing header, a token that differs, is longer or is empty, or
  // an origin with another port, host name, scheme or a trailing slash. The last two rows repeat a
  // header with the valid value second.
  std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {{"Origin", origin}},
      {{"X-TOLMAR-UI", uiToken}},
      {{"Origin", origin}, {"X-TOLMAR-UI", oneDigitOff}},
      {{"Origin", origin}, {"X-TOLMAR-UI", uiToken + "c"}},
      {{"Origin", origin}, {"X-TOLMAR-UI", ""}},
      {{"Origin", "http://127.0.0.1:49262"}, {"X-TOLMAR-UI", uiToken}},
      {{"Origin", "http://localhost:49261"}, {"X-TOLMAR-UI", uiToken}},
      {{"Origin", "https://127.0.0.1:49261"}, {"X-TOLMAR-UI", uiToken}},
      {{"Origin", std::string(origin) + "/"}, {"X-TOLMAR-UI", uiToken}},
      // The first value counts.
      {{"Origin", "null"}, {"Origin", origin}, {"X-TOLMAR-UI", uiToken}},
      {{"Origin", origin}, {"X-TOLMAR-UI", oneDigitOff}, {"X-TOLMAR-UI", uiToken}},
  };
  for (auto& headers : refused) {
    // The body is flagged as too large as well, so the expected 403 also proves that the gate
    // comes before the body limit, which would answer 413.
    apiAnswer a = call("POST", "/__tolmar_plugins/list", headers, "", /*tooLarge=*/true);
    EXPECT_EQ(a.status(), 403);
    EXPECT_EQ(a.res.body(), "{\"error\":\"Invalid desktop session\"}\n");
  }
  // Header names in any case.
  apiAnswer ok = call("POST", "/__tolmar_plugins/list", {{"origin", origin}, {"x-tolmar-ui", uiToken}});
  EXPECT_EQ(ok.status(), 200) << ok.res.body();
}

TEST(EditorApiSession, TheFirstRequestThroughTheGateIsReportedOnceAndNothingElseIs) {
  scratchFolder dir;
  std::atomic<int> used{0};
  // The callback holds `used` by reference, so the counter has to be declared before the host in
  // order to outlive it.
  pluginHost host{catalogStore{dir.str("sdk"), dir.str("Plugins")}, hostText, uiToken, hostTimings{},
                  [&used] { used.fetch_add(1); }};
  auto post = [&](std::string path, headerList headers, bool tooLarge = false) {
    server::Request req = testkit::apiMessage("POST", path, headers);
    server::Response res;
    api(host, server::ApiRequest{req, path, tooLarge}, res);
    return res.result_int();
  };
  std::string wrong = uiToken;
  wrong[0] = 'f';
  // A request the gate refuses must not count as use of the session, whether its token is wrong
  // or, as in the next one, its Origin is missing.
  EXPECT_EQ(post("/__tolmar_plugins/list", {{"Origin", origin}, {"X-TOLMAR-UI", wrong}}), 403u);
  EXPECT_EQ(post("/__tolmar_plugins/list", {{"X-TOLMAR-UI", uiToken}}), 403u);
  EXPECT_EQ(used.load(), 0);
  // Through the gate counts even when the request fails afterwards.
  EXPECT_EQ(post("/__tolmar_plugins/list", {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}}, true), 413u);
  EXPECT_EQ(used.load(), 1);
  // A second request through the gate, with another action and another outcome, must leave the
  // counter at 1.
  EXPECT_EQ(post("/__tolmar_plugins/nothing", {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}}), 404u);
  EXPECT_EQ(used.load(), 1);
}

TEST_F(EditorApiTest, BodyLimitAndUnknownActions) {
  // The action is unknown too. Getting 413 and not 404 shows that the body limit is checked before
  // the action is looked up.
  apiAnswer big = call("POST", "/__tolmar_plugins/nothing", {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}},
                    "", /*tooLarge=*/true);
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.res.body(), "{\"error\":\"Request too large\"}\n");
  // Action names match whole and in exact case: "RUN", "list/" and "snapshots" each differ
  // slightly from a real action and must not reach it.
  for (const char* name : {"", "run/x", "RUN", "list/", "snapshots", "mcp"}) {
    apiAnswer a = action(name, "{}");
    EXPECT_EQ(a.status(), 404) << name;
    EXPECT_EQ(a.res.body(), "{\"error\":\"Unknown action\"}\n") << name;
  }
}

TEST_F(EditorApiTest, SnapshotAction) {
  struct scenario {
    std::string body;
    int status;
    std::string answer;
  };
  // An empty "ids" array is a valid selection of nothing, while null or a missing member is no
  // selection at all and is refused. The empty body fails earlier, in the JSON parser, and so
  // carries the parser's message.
  for (const scenario& c : std::vector<scenario>{
           {R"({"page":"t","ids":[]})", 200, "{\"ok\":true}\n"},
           {R"({"page":"t","ids":null})", 400, "{\"error\":\"Invalid selection snapshot\"}\n"},
           {R"({"page":"t"})", 400, "{\"error\":\"Invalid selection snapshot\"}\n"},
           {"null", 400, "{\"error\":\"Invalid selection snapshot\"}\n"},
           {"", 400, "{\"error\":\"unexpected end of JSON input\"}\n"},
       }) {
    apiAnswer a = action("snapshot", c.body);
    EXPECT_EQ(a.status(), c.status) << c.body;
    EXPECT_EQ(a.res.body(), c.answer) << c.body;
  }
  // These fail while the JSON is read or decoded, before the snapshot itself is judged. Only the
  // difference from the snapshot message is checked, so the wording of the decoding errors may
  // change freely.
  for (const char* body : {R"({"ids":[1.5]})", R"({"ids":["1"]})", "{", "[1]", R"({"ids":[1]} x)"}) {
    apiAnswer a = action("snapshot", body);
    EXPECT_EQ(a.status(), 400) << body;
    EXPECT_NE(a.res.body(), "{\"error\":\"Invalid selection snapshot\"}\n") << body;
  }
  // Left without its closing brackets so that it can be ended in two ways: "]}" gives exactly
  // 100000 ids, which pass, and ",2]}" gives 100001, which are refused.
  std::string full = R"({"page":"t","ids":[)";
  for (int i = 0; i < 100000; ++i) full += (i ? ",1" : "1");
  EXPECT_EQ(action("snapshot", full + "]}").status(), 200);
  EXPECT_EQ(action("snapshot", full + ",2]}").res.body(), "{\"error\":\"Invalid selection snapshot\"}\n");
}

TEST_F(EditorApiTest, RunAction) {
  plugin("demo", "echo '<out> & more'\n");
  apiAnswer ok = action("run", runBody("demo", R"({"page":"t","ids":[]})"));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.res.body(), "{\"output\":\"\\u003cout\\u003e \\u0026 more\"}\n");

  struct scenario {
    std::string body, message;
  };
  const std::string missing = "Missing current editor tab or selection snapshot.";
  // The page of 97 bytes is one over the limit. The body "null" has no plugin id either, yet the
  // answer speaks of the snapshot, so the snapshot is checked before the ids of the plugin and the
  // command.
  for (const scenario& c : std::vector<scenario>{
           {runBody("demo", R"({"page":")" + std::string(97, 'p') + R"(","ids":[]})"), missing},
           {runBody("demo", R"({"page":"t","ids":null})"), missing},
           {runBody("demo", R"({"page":"","ids":[]})"), missing},
           {runBody("demo", "null"), missing},
           {"null", missing},
           {runBody("Demo!", R"({"page":"t","ids":[]})"), "invalid plugin or command id"},
           {"", "unexpected end of JSON input"},
       }) {
    apiAnswer a = action("run", c.body);
    EXPECT_EQ(a.status(), 400) << c.body;
    EXPECT_EQ(a.res.body(), "{\"error\":" + json::write(json::Value(c.message)) + "}\n") << c.body;
  }
  EXPECT_EQ(host.viewFor("").latest.Page, "");  // idle again

  // A page of exactly 96 bytes with 100000 ids is accepted.
  std::string ids = "[1";
  // Starts at 1 because "[1" already holds the first id, which makes 100000 in all.
  for (int i = 1; i < 100000; ++i) ids += ",2";
  apiAnswer wide = action("run", runBody("demo", R"({"page":")" + std::string(96, 'p') + R"(","ids":)" + ids + "]}"));
  EXPECT_EQ(wide.status(), 200) << wide.res.body();
}

TEST_F(EditorApiTest, ASecondRunIsRefusedWhileOneRuns) {
  plugin("slow", "sleep 0.5\necho finished\n");
  // `api` returns only when the command has ended, so the first run needs a thread of its own. The
  // script sleeps long enough for the second request to arrive while it still runs.
  auto first = std::async(std::launch::async,
                          [&] { return action("run", runBody("slow", R"({"page":"t","ids":[]})")); });
  // Waits until the host has registered the run, for at least 2 seconds if it never does (2000
  // sleeps of 1 ms). Without this the second request could win the race and become the first.
  for (int i = 0; i < 2000 && host.viewFor("").latest.Page.empty(); ++i) std::this_thread::sleep_for(1ms);
  // The plugin id is invalid on purpose: the answer must still be the one about the running
  // command, so that check comes before the check of the ids.
  apiAnswer second = action("run", runBody("Not-valid", R"({"page":"u","ids":[]})"));
  EXPECT_EQ(second.status(), 400);
  EXPECT_EQ(second.res.body(), "{\"error\":\"Дождитесь завершения команды плагина.\"}\n");
  apiAnswer done = first.get();
  EXPECT_EQ(done.res.body(), "{\"output\":\"finished\"}\n");
  // The end of the first run must have freed the host for another one.
  EXPECT_EQ(action("run", runBody("slow", R"({"page":"t","ids":[]})")).status(), 200);
}

TEST_F(EditorApiTest, CancelStopsTheRunningCommandAndOnlyThroughTheGate) {
  EXPECT_EQ(action("cancel").res.body(), "{\"ok\":false}\n");  // nothing runs
  EXPECT_EQ(call("POST", "/__tolmar_plugins/cancel", {{"Origin", origin}}).status(), 403);

  // With exec the shell is replaced by sleep, so the process to be stopped is the command itself
  // and not a child that could outlive its shell.
  plugin("slow", "echo started\nexec sleep 30\n");
  auto run = std::async(std::launch::async,
                        [&] { return action("run", runBody("slow", R"({"page":"t","ids":[]})")); });
  for (int i = 0; i < 2000 && host.viewFor("").latest.Page.empty(); ++i) std::this_thread::sleep_for(1ms);
  // Both refused requests are sent while the command runs and before the valid cancel, which must
  // still find a command to stop.
  EXPECT_EQ(call("GET", "/__tolmar_plugins/cancel", {}).status(), 405);
  EXPECT_EQ(call("POST", "/__tolmar_plugins/cancel", {{"X-TOLMAR-UI", uiToken}}).status(), 403);
  auto asked = std::chrono::steady_clock::now();
  apiAnswer cancelled = action("cancel");
  EXPECT_EQ(cancelled.status(), 200);
  EXPECT_EQ(cancelled.res.body(), "{\"ok\":true}\n");
  apiAnswer ran = run.get();
  // Far below the 30 seconds of the script, so the run can only have ended this early because of
  // the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(ran.status(), 400);
  EXPECT_EQ(ran.res.body(), "{\"error\":\"plugin command cancelled\"}\n");
  EXPECT_EQ(action("cancel").res.body(), "{\"ok\":false}\n");  // idle again
}

// A cancel racing the command's own end: whenever it is answered true, the
// run reports the cancel; when it comes too late it is answered false.
TEST_F(EditorApiTest, ACancelRacingTheEndIsAnsweredConsistently) {
  plugin("quick", "echo done\n");
  int cancelledRuns = 0;
  for (int round = 0; round < 40; ++round) {
    auto run = std::async(std::launch::async,
                          [&] { return action("run", runBody("quick", R"({"page":"t","ids":[]})")); });
    // The delay grows from 0 to 3.9 ms over the 40 rounds, so the cancel lands at different
    // moments of the run, from before its start to after its end.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
    const bool accepted = action("cancel").res.body() == "{\"ok\":true}\n";
    apiAnswer ran = run.get();
    // A false answer can mean that the cancel came before the run had started or after it had
    // ended. In both cases the run must report its normal output.
    if (accepted) {
      ++cancelledRuns;
      EXPECT_EQ(ran.res.body(), "{\"error\":\"plugin command cancelled\"}\n");
    } else {
      EXPECT_EQ(ran.res.body(), "{\"output\":\"done\"}\n") << "round " << round;
    }
  }
  // Recorded and not checked, because how many rounds are cancelled depends on the speed of the
  // machine.
  RecordProperty("cancelled_runs", cancelledRuns);
}

TEST_F(EditorApiTest, AChooserActionIsRefusedWhileTheDialogLockIsHeld) {
  std::unique_lock<Mutex> held = host.tryDialogs();
  ASSERT_TRUE(held.owns_lock());
  // No plugin is installed here, so an "update" that looked for "demo" first would fail in another
  // way. The 409 shows that the dialog lock is tried before that.
  for (const char* name : {"install", "develop", "create", "update"}) {
    apiAnswer a = action(name, R"({"id":"demo"})");
    EXPECT_EQ(a.status(), 409);
    EXPECT_EQ(a.res.body(), "{\"error\":\"Уже открыт диалог выбора.\"}\n");
  }
  // Actions without a chooser go on.
  EXPECT_EQ(action("list").status(), 200);
  EXPECT_EQ(action("example").status(), 400);  // no SDK folder here, but not refused
}

TEST_F(EditorApiTest, UpdateAndUninstallAreRefusedWhileThePluginsCommandRuns) {
  plugin("demo", "echo hi\n");
  plugin("other", "echo hi\n");
  // Registers the command directly, without a process, so that "demo" counts as running until
  // endCommand below and the test depends on no timing.
  ASSERT_TRUE(host.beginCommand(testkit::tab("t", "doc"), testkit::testInstance, "demo").ok());
  const std::string refused = "{\"error\":\"plugin command is running: demo\"}\n";
  for (const char* name : {"update", "uninstall"}) {
    apiAnswer a = action(name, R"({"id":"demo"})");
    EXPECT_EQ(a.status(), 400) << name;
    EXPECT_EQ(a.res.body(), refused) << name;
  }
  // A refused uninstall must not have begun to delete: the plugin's own file has to be there
  // still.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Plugins" / "demo" / "tool"));
  // Another plugin may go meanwhile.
  EXPECT_EQ(action("uninstall", R"({"id":"other"})").res.body(), "{\"uninstalled\":\"other\"}\n");

  host.endCommand();
  // The same request that was refused above succeeds once the command has ended. Repeating it then
  // finds nothing to remove and gets an error, not a second success.
  EXPECT_EQ(action("uninstall", R"({"id":"demo"})").res.body(), "{\"uninstalled\":\"demo\"}\n");
  EXPECT_EQ(action("uninstall", R"({"id":"demo"})").res.body(),
            "{\"error\":\"plugin is not installed: demo\"}\n");
}

// A page that was reloaded or lost its connection learns from "status"
// whether its command (known by the ticket it gave) still runs, and how it
// ended: with its output, its error, or as cancelled.
TEST_F(EditorApiTest, StatusTellsTheRunningCommandAndHowTheLastEnded) {
  // Before the first run both "last" and "running" are present as null, so the page can read them
  // without testing whether they exist.
  EXPECT_EQ(action("status").res.body(),
            "{\"agents\":{\"enabled\":false,\"window\":\"\"},\"last\":null,\"running\":null}\n");
  auto status = [&] {
    apiAnswer a = action("status");
    EXPECT_EQ(a.status(), 200);
    Result<json::Value> v = json::parse(a.res.body());
    EXPECT_TRUE(v.ok()) << a.res.body();
    return v ? *v : json::Value();
  };
  // Copies both views into strings that the lambda owns, because the thread may read them after
  // the caller's text is gone.
  auto runWith = [&](std::string_view id, std::string_view ticket) {
    return std::async(std::launch::async, [this, id = std::string(id), ticket = std::string(ticket)] {
      return action("run", R"({"plugin_id":")" + id + R"(","command_id":"go","ticket":")" + ticket +
                               R"(","snapshot":{"page":"t","ids":[]}})");
    });
  };

  plugin("slow", "echo started\nexec sleep 30\n");
  const auto before = std::chrono::system_clock::now();
  auto run = runWith("slow", "t-1");
  for (int i = 0; i < 2000 && host.viewFor("").latest.Page.empty(); ++i) std::this_thread::sleep_for(1ms);
  json::Value now = status();
  // If an ASSERT ends the test here, the destructor of `run` still waits for its thread, so the
  // host is not destroyed under a running command.
  ASSERT_NE(now.find("running"), nullptr);
  const json::Value& running = *now.find("running");
  ASSERT_TRUE(running.isObject()) << json::write(now);
  EXPECT_EQ(running.find("plugin")->asString(), "slow");
  EXPECT_EQ(running.find("command")->asString(), "go");
  EXPECT_EQ(running.find("ticket")->asString(), "t-1");
  const std::int64_t startedMs = running.find("started_ms")->toInt64().value();
  // `before` is cut down to whole milliseconds, so a start within the same millisecond passes:
  // 1000.7 becomes 1000, and a start reported as 1000 is accepted.
  EXPECT_GE(startedMs, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_TRUE(now.find("last")->isNull());

  EXPECT_EQ(action("cancel").res.body(), "{\"ok\":true}\n");
  EXPECT_EQ(run.get().res.body(), "{\"error\":\"plugin command cancelled\"}\n");
  // Assigning `now` replaces the value that `running` refers to, so `running` must not be used
  // from here on. The start time was copied out for the comparison below.
  now = status();
  EXPECT_TRUE(now.find("running")->isNull());
  const json::Value* last = now.find("last");
  ASSERT_TRUE(last != nullptr && last->isObject()) << json::write(now);
  EXPECT_EQ(last->find("ticket")->asString(), "t-1");
  EXPECT_EQ(last->find("started_ms")->toInt64().value(), startedMs);
  EXPECT_GE(last->find("ended_ms")->toInt64().value(), startedMs);
  EXPECT_FALSE(last->find("ok")->asBool());
  EXPECT_EQ(last->find("error")->asString(), "plugin command cancelled");

  // The next run's end replaces it, with its output.
  plugin("quick", "echo done\n");
  EXPECT_EQ(runWith("quick", "t-2").get().res.body(), "{\"output\":\"done\"}\n");
  // `now` is assigned first and `last` is then taken from the new value; the old pointer went into
  // the value just replaced.
  last = (now = status()).find("last");
  EXPECT_EQ(last->find("ticket")->asString(), "t-2");
  EXPECT_TRUE(last->find("ok")->asBool());
  EXPECT_EQ(last->find("output")->asString(), "done");
  // A successful run has no "error" member at all, not an empty one.
  EXPECT_EQ(last->find("error"), nullptr);

  // A start the runner refuses ends like any other run.
  EXPECT_EQ(runWith("Not-valid", "t-3").get().res.body(), "{\"error\":\"invalid plugin or command id\"}\n");
  EXPECT_EQ(status().find("last")->find("ticket")->asString(), "t-3");
  EXPECT_EQ(status().find("last")->find("error")->asString(), "invalid plugin or command id");

  // A ticket is a short mark, not a place to store data.
  apiAnswer long_ = action("run", R"({"plugin_id":"quick","command_id":"go","ticket":")" + std::string(65, 'a') +
                                      R"(","snapshot":{"page":"t","ids":[]}})");
  EXPECT_EQ(long_.res.body(), "{\"error\":\"Invalid run ticket\"}\n");
}

// One window at a time holds the agents' access; "status" names it.
TEST_F(EditorApiTest, StatusNamesTheWindowThatHoldsTheAgentsAccess) {
  auto agents = [&](std::string body) { return action("agents", std::move(body)).res.body(); };
  ASSERT_EQ(agents(R"({"enabled":true,"window":"w1"})"), "{\"enabled\":true}\n");
  EXPECT_EQ(action("status").res.body(),
            "{\"agents\":{\"enabled\":true,\"window\":\"w1\"},\"last\":null,\"running\":null}\n");
  // The second window takes the access over without the first one giving it up.
  EXPECT_EQ(agents(R"({"enabled":true,"window":"w2"})"), "{\"enabled\":true}\n");
  EXPECT_EQ(action("status").res.body(),
            "{\"agents\":{\"enabled\":true,\"window\":\"w2\"},\"last\":null,\"running\":null}\n");
  // The request comes from "w1", which lost the access to "w2" above, and it still leaves the
  // access off with no window named.
  EXPECT_EQ(agents(R"({"enabled":false,"window":"w1"})"), "{\"enabled\":false}\n");
  EXPECT_EQ(action("status").res.body(),
            "{\"agents\":{\"enabled\":false,\"window\":\"\"},\"last\":null,\"running\":null}\n");
}

TEST_F(EditorApiTest, LogAnswersTheLastRunOfAPlugin) {
  // Works on the same plugin folder as the fixture's host but has a third folder, for logs. The
  // fixture's `call` is tied to its own host, hence the lambda below.
  pluginHost logged{catalogStore{dir.str("sdk"), dir.str("Plugins"), dir.str("Logs")}, hostText, uiToken};
  auto logAction = [&](std::string body) {
    const std::string path = "/__tolmar_plugins/log";
    server::Request req = testkit::apiMessage("POST", path, {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}},
                                              std::move(body));
    apiAnswer a;
    a.claimed = api(logged, server::ApiRequest{req, path, false}, a.res);
    return a;
  };
  plugin("demo", "echo 'careful' >&2\necho done\n");
  // An installed plugin that has not run yet has a null log, which is not an error.
  EXPECT_EQ(logAction(R"({"id":"demo"})").res.body(), "{\"log\":null}\n");
  ASSERT_TRUE(launch(logged, "demo", "go", testkit::tab("t", "doc")));
  apiAnswer a = logAction(R"({"id":"demo"})");
  EXPECT_EQ(a.status(), 200);
  EXPECT_NE(a.res.body().find(R"("command":"go")"), std::string::npos) << a.res.body();
  // Inside the raw string, \n is a backslash and an n, the JSON escape of a newline: the log keeps
  // the line end of stderr.
  EXPECT_NE(a.res.body().find(R"("outcome":"exit status 0","stderr":"careful\n")"), std::string::npos)
      << a.res.body();
  // Joined to the log folder as it stands, this id would lead back to the log of "demo" that was
  // just written. The error shows that the id is checked first.
  EXPECT_EQ(logAction(R"({"id":"../Logs/demo"})").res.body(), "{\"error\":\"invalid plugin or command id\"}\n");
}

TEST_F(EditorApiTest, UninstallReadsItsBody) {
  struct scenario {
    std::string body, answer;
  };
  // A missing id is read as empty and ends as "not installed". The last row spells the member
  // "ID", which is accepted for "id", and joined to the plugin folder its value would name that
  // folder itself.
  for (const scenario& c : std::vector<scenario>{
           {"", "{\"error\":\"unexpected end of JSON input\"}\n"},
           {"{}", "{\"error\":\"plugin is not installed: \"}\n"},
           {R"({"ID":"../Plugins"})", "{\"error\":\"plugin is not installed: ../Plugins\"}\n"},
       }) {
    apiAnswer a = action("uninstall", c.body);
    EXPECT_EQ(a.status(), 400) << c.body;
    EXPECT_EQ(a.res.body(), c.answer) << c.body;
  }
  EXPECT_EQ(action("uninstall", "[1]").status(), 400);
  // None of the refused requests may have removed the plugin folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Plugins"));
}

}  // namespace
}  // namespace tolmar
