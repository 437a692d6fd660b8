// Tests of AI agents in the window: the "agents" action and its record, the
// "/mcp" gate for the agent token, and the snapshots and selection requests
// that serve an agent, beside a plugin command or without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "host/agent_record.h"
#include "host/editor_api.h"
#include "host/host_testing.h"
#include "host/plugin_host.h"
#include "mcp/endpoint.h"

namespace tolmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scratch = testkit::scratchFolder;
using testkit::ack;
using testkit::manualClock;
using testkit::tab;
using testkit::testInstance;

// Sixty-four characters, the length the host gives its UI token. One repeated digit keeps its
// 32-character prefix easy to tell from a generated agent token.
const std::string uiToken(64, 'c');
// Has to name the same address and port as the host string given to the fixture's `pluginHost`,
// since `agents` sends it as the page's own origin.
constexpr const char* origin = "http://127.0.0.1:49261";
// The exact text `selectElements` passes to `askPage` for a refusal made before anything is
// parked. It tells a refusal at the door from a request that was accepted and failed later.
constexpr const char* unavailable =
    "Selection is unavailable: open the model and wait for the current command.";
constexpr const char* noSnapshot = "The editor has no recent selection snapshot.";
using testkit::headerList;

// One host on a hand-driven clock, with its files in a scratch folder. Tests reach it through the
// HTTP handlers (`post`, `agents`), through the MCP message layer below the gate (`call`), or
// directly, and play the page themselves by calling `host.record`.
class AgentAccessTest : public ::testing::Test {
 protected:
  // Declared before `host` because members are built in order and the host's paths come from this
  // folder. Destruction runs in reverse, so the host is gone before the folder is.
  scratch dir;
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  pluginHost host{catalogStore{dir.str("sdk"), dir.str("TOLMAR/Plugins")}, "127.0.0.1:49261", uiToken,
                  testkit::manualTimings(clock)};
  // The record sits beside the `Plugins` folder, not inside it. Tests read this path from disk
  // instead of asking the host where it writes.
  const std::string record = dir.str("TOLMAR/agent.json");

  server::Response post(const std::string& path, const headerList& headers, std::string body) {
    server::Request req = testkit::apiMessage("POST", path, headers, std::move(body));
    server::Response res;
    const server::ApiRequest request{req, path, false};
    // Both handlers return whether they took the request, so a path that neither serves fails here
    // and not in a later status check.
    EXPECT_TRUE(path == "/mcp" ? mcp::answer(host, request, res) : api(host, request, res));
    return res;
  }

  server::Response agents(std::string body) {
    return post("/__tolmar_plugins/agents", {{"Origin", origin}, {"X-TOLMAR-UI", uiToken}}, std::move(body));
  }

  // Turns access on through the action and returns the token of the record.
  std::string allow() {
    // EXPECT and not ASSERT throughout: a fatal assertion needs a function returning void, and
    // this one returns the token. If no record can be read the caller gets an empty string.
    server::Response res = agents(R"({"enabled":true})");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "{\"enabled\":true}\n");
    std::optional<agentRecord> r = readAgentRecord(record);
    EXPECT_TRUE(r.has_value());
    return r ? r->token : std::string();
  }

  // Goes straight to the message handler, so the header checks of "/mcp" play no part and a
  // refused token shows up as a tool result, not as status 403. `tool` and `arguments` are spliced
  // in unescaped and must already be valid JSON pieces. The reply must have a "result", which is
  // dereferenced unchecked.
  json::Value call(std::string_view tool, std::string_view token, std::string_view arguments = "{}") {
    std::string message = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                          std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
    std::optional<json::Value> reply = mcp::handleMessage(host, message, token);
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply->find("result") : json::Value();
  }

  static std::string text(const json::Value& result) {
    return result.find("content")->items()[0].find("text")->asString();
  }

  // `selectElements` blocks until the page answers, and the test thread is the page, so the
  // request needs a thread of its own. The list and token are captured by value because the
  // caller's temporaries may be gone before the thread reads them.
  std::future<Result<json::Value>> selectAsync(std::vector<std::int64_t> ids, std::string token) {
    return std::async(std::launch::async, [this, ids, token] { return host.selectElements(ids, token); });
  }

  // Returns once `askPage` has parked the request, so that the next `record` can hand it out.
  // Polls up to 2000 times at 1 ms, roughly two seconds or more. The ASSERT leaves only this
  // helper; the calling test goes on.
  void waitPending() {
    for (int i = 0; i < 2000 && !host.pendingRequest(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host.pendingRequest().has_value());
  }
};

TEST_F(AgentAccessTest, TheActionWritesAndRemovesTheRecordAndAnswersOnlyTheState) {
  EXPECT_FALSE(fs::exists(record));
  const std::string first = allow();
  ASSERT_EQ(first.size(), 32u);
  std::optional<agentRecord> r = readAgentRecord(record);
  ASSERT_TRUE(r.has_value());
  // The host runs inside the test process, so the recorded pid is our own. The port must match the
  // digits after the colon in the host string.
  EXPECT_EQ(r->pid, ::getpid());
  EXPECT_EQ(r->port, 49261);
  EXPECT_TRUE(host.agentMatches(first));
  EXPECT_NE(first, host.uiToken.substr(0, 32));

  // On again: a fresh token, and the old one is refused.
  const std::string second = allow();
  EXPECT_NE(second, first);
  EXPECT_FALSE(host.agentMatches(first));
  EXPECT_TRUE(host.agentMatches(second));

  // The capital letter is deliberate: the member name is matched without regard to case, so this
  // must turn access off just as "enabled" would.
  server::Response off = agents(R"({"Enabled":false})");
  EXPECT_EQ(off.result_int(), 200u);
  EXPECT_EQ(off.body(), "{\"enabled\":false}\n");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(host.agentMatches(second));
  // The stored token is empty while access is off, and two empty strings compare equal. A match
  // must therefore also require that access is on.
  EXPECT_FALSE(host.agentMatches(""));
}

TEST_F(AgentAccessTest, ABodyThatDoesNotSayWhichWayChangesNothing) {
  const std::string token = allow();
  // Access is on beforehand, so both wrong readings would show: taking a body as "off" would clear
  // the token, and taking it as "on" would replace it with a fresh one.
  for (const char* body : {"", "{}", "[]", "null", R"({"enabled":"yes"})", R"({"enabled":1})", R"({"enabled":null})"}) {
    server::Response res = agents(body);
    EXPECT_EQ(res.result_int(), 400u) << body;
    EXPECT_TRUE(host.agentMatches(token)) << body;
  }
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(AgentAccessTest, TheMcpGateTakesTheAgentTokenOnlyWhileAccessIsOnAndOnlyOutsideABrowser) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto status = [&](const headerList& headers) { return post("/mcp", headers, list).result_int(); };
  EXPECT_EQ(status({{"X-TOLMAR-Agent", std::string(32, '0')}}), 403u) << "before access was ever on";

  const std::string token = allow();
  std::string oneDigitOff = token;
  // Changes the last of the 32 digits to one that surely differs, so a comparison that stopped
  // early would accept it. The two entries after it in the list are one digit too long and one too
  // short.
  oneDigitOff[31] = oneDigitOff[31] == '0' ? '1' : '0';
  const headerList refused[] = {
      {},
      {{"X-TOLMAR-Agent", oneDigitOff}},
      {{"X-TOLMAR-Agent", token + "0"}},
      {{"X-TOLMAR-Agent", token.substr(0, 31)}},
      {{"X-TOLMAR-Agent", token}, {"Origin", origin}},
      {{"X-TOLMAR-Agent", token}, {"Sec-Fetch-Site", "same-origin"}},
      {{"X-TOLMAR-Agent", token}, {"sec-fetch-site", "none"}},
      // A presented instance token is the one that counts.
      {{"X-TOLMAR-Agent", token}, {"X-TOLMAR-Instance", token}},
      {{"X-TOLMAR-UI", uiToken}},
      {{"X-TOLMAR-Instance", uiToken.substr(0, 32)}},
  };
  for (const headerList& headers : refused) {
    server::Response res = post("/mcp", headers, list);
    EXPECT_EQ(res.result_int(), 403u) << (headers.empty() ? "no headers" : headers[0].second);
    EXPECT_EQ(res.body(), "{\"error\":\"Invalid editor instance\"}\n");
    EXPECT_EQ(res.find(mcp::kAgentProofHeader), res.end());
  }

  // The answer proves the window with the record's proof; the token is in
  // no answer.
  server::Response ok = post("/mcp", {{"x-tolmar-agent", token}}, list);
  ASSERT_EQ(ok.result_int(), 200u) << ok.body();
  Result<json::Value> parsed = json::parse(ok.body());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("result")->find("tools")->items().size(), 6u);
  ASSERT_NE(ok.find(mcp::kAgentProofHeader), ok.end());
  EXPECT_EQ(ok[mcp::kAgentProofHeader], readAgentRecord(record)->proof);
  EXPECT_NE(readAgentRecord(record)->proof, token);
  // Looks for the token as a substring of each header value, so it would also be found inside a
  // longer one.
  for (const auto& field : ok) EXPECT_EQ(std::string_view(field.value()).find(token), std::string_view::npos);
  // A message without an "id" is a JSON-RPC notification: it passes the same gate but gets 202 in
  // place of a result.
  server::Response notice = post("/mcp", {{"X-TOLMAR-Agent", token}}, R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(notice.result_int(), 202u);

  // A plugin command is not an agent: its answers carry no proof, whatever
  // else it presents.
  ASSERT_TRUE(host.beginCommand(tab("plan", "a.doc", {1}), testInstance).ok());
  for (const headerList& headers : {headerList{{"X-TOLMAR-Instance", testInstance}},
                                    headerList{{"X-TOLMAR-Instance", testInstance}, {"X-TOLMAR-Agent", token}}}) {
    server::Response command = post("/mcp", headers, list);
    EXPECT_EQ(command.result_int(), 200u);
    EXPECT_EQ(command.find(mcp::kAgentProofHeader), command.end());
  }
  host.endCommand();

  agents(R"({"enabled":false})");
  EXPECT_EQ(status({{"X-TOLMAR-Agent", token}}), 403u) << "after access was turned off";
}

TEST_F(AgentAccessTest, WithoutACommandTheShownTabServesTheAgentWithinTheRecentLimit) {
  // Pushed while access is off and no command runs, so the host must not keep it; the next read
  // proves that turning access on does not expose it.
  EXPECT_EQ(json::write(host.record(tab("plan", "a.doc", {1}))), R"({"ok":true})");
  const std::string token = allow();
  EXPECT_EQ(text(call("tolmar_get_selection", token)), noSnapshot) << "nothing pushed since access went on";

  host.record(tab("plan", "a.doc", {4, 5}));
  EXPECT_EQ(json::write(*call("tolmar_get_selection", token).find("structuredContent")), R"({"count":2,"ids":[4,5]})");
  // The person switches to another tab: its pushes are the ones kept now.
  host.record(tab("facade", "b.doc", {9}));
  EXPECT_EQ(json::write(*call("tolmar_get_selection", token).find("structuredContent")), R"({"count":1,"ids":[9]})");

  // The limit is inclusive: a snapshot aged exactly 120 s is still served, and one nanosecond more
  // makes it too old.
  clock->advance(120s);
  EXPECT_FALSE(call("tolmar_status", token).find("isError")->asBool());
  clock->advance(1ns);
  EXPECT_EQ(text(call("tolmar_status", token)), noSnapshot);

  // The reads are reported to the page once, in the next push's answer.
  host.record(tab("facade", "b.doc", {9}));
  EXPECT_EQ(json::write(host.record(tab("facade", "b.doc", {9}))), R"({"ok":true})");
  call("tolmar_get_selection", token);
  call("tolmar_status", token);
  // Reads are listed in the order they were made. The two pushes before them emptied the list of
  // earlier calls and showed that a second push reports nothing again.
  EXPECT_EQ(json::write(host.record(tab("facade", "b.doc", {9}))),
            R"({"agent_calls":["tolmar_get_selection","tolmar_status"],"ok":true})");

  // Off: the agents' snapshot is dropped with their access.
  agents(R"({"enabled":false})");
  EXPECT_EQ(json::write(host.record(tab("plan", "a.doc", {1}))), R"({"ok":true})");
  EXPECT_EQ(text(call("tolmar_get_selection", token)), noSnapshot);
}

TEST_F(AgentAccessTest, WhileACommandRunsItsTabRulesForTheAgentToo) {
  const std::string token = allow();
  host.record(tab("plan", "a.doc", {1}));
  // Beginning a command makes its own snapshot the latest one, so the agent reads 7 at once,
  // without waiting for a push from that tab.
  ASSERT_TRUE(host.beginCommand(tab("facade", "b.doc", {7}), testInstance).ok());
  host.record(tab("plan", "a.doc", {2}));  // not the command's tab: ignored
  EXPECT_EQ(json::write(*call("tolmar_get_selection", token).find("structuredContent")), R"({"count":1,"ids":[7]})");
  // The command's own tab shows another document now: no answer for either.
  host.record(tab("facade", "c.doc", {7}));
  EXPECT_EQ(text(call("tolmar_get_selection", token)), noSnapshot);
  EXPECT_EQ(text(call("tolmar_get_selection", testInstance)), noSnapshot);
  host.endCommand();
  EXPECT_EQ(text(call("tolmar_get_selection", token)), noSnapshot) << "until the page pushes again";
  host.record(tab("plan", "a.doc", {3}));
  EXPECT_EQ(json::write(*call("tolmar_get_selection", token).find("structuredContent")), R"({"count":1,"ids":[3]})");
}

TEST_F(AgentAccessTest, TheAgentsSelectionIsHandedOutMarkedAndConfirmedByThePage) {
  const std::string token = allow();
  host.record(tab("plan", "a.doc", {1}));
  // Exactly at the 5 s freshness limit, which `askPage` compares with `<=`, so the request is
  // still accepted.
  clock->advance(5s);
  auto reply = selectAsync({3, 4, 5}, token);
  waitPending();
  // This push hands the request out. The counter starts at zero and is raised before use, so the
  // first request has id "1".
  json::Value answer = host.record(tab("plan", "a.doc", {1}));
  ASSERT_NE(answer.find("agent"), nullptr);
  EXPECT_TRUE(answer.find("agent")->asBool());
  EXPECT_EQ(answer.find("action_id")->asString(), "1");
  // Completion needs the acknowledged id together with the requested elements in the snapshot. The
  // push also renews the snapshot's time, from which the next step counts.
  host.record(ack(tab("plan", "a.doc", {3, 4, 5}), "1"));
  Result<json::Value> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"count":3,"ids":[3,4,5]})");

  // A snapshot more than 5 s old no longer takes a request.
  clock->advance(5s + 1ns);
  // Safe to call on the test thread: an unavailable request is refused before anything is parked,
  // so it returns without waiting.
  Result<json::Value> stale = host.selectElements(std::vector<std::int64_t>{1}, token);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), unavailable);
}

TEST_F(AgentAccessTest, OneRequestAtATimeIsSharedWithThePluginCommand) {
  const std::string token = allow();
  ASSERT_TRUE(host.beginCommand(tab("plan", "a.doc", {1}), testInstance).ok());
  struct order {
    std::string first;
    std::string second;
  };
  // Both orders are tried because the single pending slot has no priority: whoever comes second is
  // refused, be it the command or the agent.
  for (const order& o : {order{testInstance, token}, order{token, testInstance}}) {
    host.record(tab("plan", "a.doc", {1}));
    auto waiting = selectAsync({2}, o.first);
    waitPending();
    Result<json::Value> refused = host.selectElements(std::vector<std::int64_t>{3}, o.second);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), unavailable);
    json::Value answer = host.record(tab("plan", "a.doc", {1}));
    EXPECT_EQ(answer.find("agent") != nullptr, o.first == token);
    // The id is read from the answer because the counter goes on between rounds; the refused
    // request does not use one up.
    host.record(ack(tab("plan", "a.doc", {2}), answer.find("action_id")->asString()));
    EXPECT_TRUE(waiting.get().ok());
  }
  host.endCommand();
}

TEST_F(AgentAccessTest, TurningAccessOffFailsTheAgentsWaitingRequestAndOnlyThat) {
  const std::string token = allow();
  host.record(tab("plan", "a.doc", {1}));
  auto agentWaits = selectAsync({2}, token);
  // Without this wait, access could go off before the request is parked, and it would fail with
  // the "unavailable" text instead. Once it is parked the order no longer matters, as the reply
  // slot keeps a reply that comes before the waiter.
  waitPending();
  agents(R"({"enabled":false})");
  Result<json::Value> r = agentWaits.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Access for AI agents was turned off in the editor.");
  EXPECT_EQ(host.pendingRequest(), std::nullopt);

  // A command's request outlives the agents' access.
  allow();
  ASSERT_TRUE(host.beginCommand(tab("plan", "a.doc", {1}), testInstance).ok());
  auto commandWaits = selectAsync({2}, testInstance);
  waitPending();
  agents(R"({"enabled":false})");
  EXPECT_TRUE(host.pendingRequest().has_value());
  json::Value answer = host.record(tab("plan", "a.doc", {1}));
  host.record(ack(tab("plan", "a.doc", {2}), answer.find("action_id")->asString()));
  EXPECT_TRUE(commandWaits.get().ok());
  host.endCommand();
}

TEST_F(AgentAccessTest, TheHostsEndRemovesTheRecordForGood) {
  const std::string token = allow();
  host.endAgents();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(host.agentMatches(token));
  server::Response res = agents(R"({"enabled":true})");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(AgentAccessTest, AnUnwritableRecordLeavesAccessOff) {
  // Puts a folder where the record file belongs, so that writing the record fails whatever the
  // user's permissions are.
  fs::create_directories(dir.path() / "TOLMAR" / "agent.json" / "taken");
  server::Response res = agents(R"({"enabled":true})");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body().find("\"enabled\""), std::string::npos);
  host.record(tab("plan", "a.doc", {1}));
  EXPECT_EQ(json::write(host.record(tab("plan", "a.doc", {1}))), R"({"ok":true})");
}

// Access turned on and off while agents call through the gate: every call
// is either served or refused whole, and the record is gone at the end.
TEST_F(AgentAccessTest, TogglingWhileAgentsCallIsSafe) {
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // The last pass has i = 199, which is odd, so the loop ends with access off. `stop` is set
    // after it, which lets the callers finish.
    for (int i = 0; i < 200; ++i) {
      agents(i % 2 == 0 ? R"({"enabled":true})" : R"({"enabled":false})");
      host.record(tab("plan", "a.doc", {1}));
    }
    stop = true;
  });
  std::vector<std::thread> callers;
  for (int k = 0; k < 3; ++k) {
    callers.emplace_back([&] {
      while (!stop) {
        std::optional<agentRecord> r = readAgentRecord(record);
        if (!r) continue;
        const unsigned code =
            post("/mcp", {{"X-TOLMAR-Agent", r->token}},
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tolmar_get_selection"}})")
                .result_int();
        // The record may be replaced or withdrawn between reading it and posting, so a token that
        // was valid a moment ago can rightly get 403. Other codes would mean a half-made change
        // was seen.
        EXPECT_TRUE(code == 200u || code == 403u) << code;
      }
    });
  }
  toggler.join();
  for (std::thread& t : callers) t.join();
  agents(R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

}  // namespace
}  // namespace tolmar

namespace tolmar {
namespace {

// The launcher ends while the page turns access on: whichever comes first,
// no record outlives the end.
TEST(AgentAccessEnd, NoRecordOutlivesTheEndWhateverTheOrder) {
  for (int round = 0; round < 40; ++round) {
    scratch dir;
    // Uses the default clocks, as nothing here depends on the age of a snapshot. A new host each
    // round is needed because `endAgents` is final.
    pluginHost host{catalogStore{dir.str("sdk"), dir.str("TOLMAR/Plugins")}, "127.0.0.1:49261", uiToken};
    std::atomic<bool> go{false};
    std::thread page([&] {
      while (!go) std::this_thread::yield();
      // Results are dropped on purpose: calls made before the end succeed and later ones fail, and
      // where the change falls differs from round to round.
      for (int i = 0; i < 20; ++i) (void)host.allowAgents(true);
    });
    go = true;
    // Even rounds delay the end by 0 to 1900 microseconds and odd rounds not at all, so it falls
    // before, among or after the page's twenty calls.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    host.endAgents();
    // Joined before the checks, so that a call still under way at the end has had its chance to
    // leave a record behind.
    page.join();
    EXPECT_FALSE(fs::exists(dir.str("TOLMAR/agent.json"))) << "round " << round;
    EXPECT_FALSE(host.agentMatches(std::string(32, '0')));
  }
}

}  // namespace
}  // namespace tolmar
