// Tests of a search of the page's model: the checks of the tool's arguments,
// the page's answer turned into the tool's value, and findElements asking
// the page under the rules of a selection request.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/find.h"
#include "host/host_testing.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::ack;
using testkit::manualClock;
using testkit::tab;
using testkit::testInstance;

// Drives `fromArguments` and `toJSON` from one table: a row passes when the written query, or the
// refusal's message, matches exactly. The expected texts also pin that member names are matched in
// any letter case ("Kind", "LIMIT") and that a null member counts as not given.
TEST(FindQueryTest, ReadsEveryArgumentAndRefusesWrongOnesClearly) {
  struct row {
    std::string raw;
    std::string query;  // toJSON() text, or the refusal's message
    bool ok;
  };
  const std::string wrongIDs = "\"ids\" must be an array of integer element IDs.";
  const std::string wrongLimit = "\"limit\" must be an integer from 1 to 1000.";
  // Integers are judged by how they are written: `1e3` and `2.0` are refused although their values
  // are whole. The size of an ID matters twice: 9223372036854775807 still fits 64 bits and is only
  // left out, while 9223372036854775808, one more, makes the whole argument wrong.
  const row rows[] = {
      {"", R"({"limit":100})", true},
      {"null", R"({"limit":100})", true},
      {"{}", R"({"limit":100})", true},
      {R"({"kind":"Колонна","text":"оФИс","ids":[3,-1,9007199254740991],"limit":1000})",
       R"({"ids":[3,-1,9007199254740991],"kind":"Колонна","limit":1000,"text":"оФИс"})", true},
      // The page would read 2^53 + 1 as 2^53: such IDs match nothing, and never become "no filter".
      {R"({"ids":[101,9007199254740992,9007199254740993,-9007199254740992,9223372036854775807]})",
       R"({"ids":[101],"limit":100})", true},
      {R"({"ids":[9007199254740993]})", R"({"ids":[],"limit":100})", true},
      {R"({"Kind":"Окно","LIMIT":1,"text":null})", R"({"kind":"Окно","limit":1})", true},
      {R"({"ids":[]})", R"({"ids":[],"limit":100})", true},
      {"[]", "Arguments must be a JSON object.", false},
      {R"("kind")", "Arguments must be a JSON object.", false},
      {R"({"name":"Офис"})", R"(Unknown argument "name": use kind, text, ids and limit.)", false},
      {R"({"kind":5})", "\"kind\" must be a string.", false},
      {R"({"text":["a"]})", "\"text\" must be a string.", false},
      {R"({"ids":7})", wrongIDs, false},
      {R"({"ids":[1.5]})", wrongIDs, false},
      {R"({"ids":[1e3]})", wrongIDs, false},
      {R"({"ids":["1"]})", wrongIDs, false},
      {R"({"ids":[9223372036854775808]})", wrongIDs, false},
      {R"({"limit":0})", wrongLimit, false},
      {R"({"limit":1001})", wrongLimit, false},
      {R"({"limit":2.0})", wrongLimit, false},
      {R"({"limit":"5"})", wrongLimit, false},
      {R"({"limit":-3})", wrongLimit, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    Result<findQuery> q = findQuery::fromArguments(r.raw);
    // Must stop the test on a mismatch, because the next line reads the query or the error
    // according to `r.ok`, and only one of them exists.
    ASSERT_EQ(q.ok(), r.ok);
    EXPECT_EQ(r.ok ? json::write(q->toJSON()) : q.error().message(), r.query);
  }

  // Builds 100001 entries (`i` runs from 0 to 100000 inclusive), one over the bound. All of them
  // are the same ID, so the bound is on entries listed, not on distinct IDs.
  std::string many = R"({"ids":[)";
  for (int i = 0; i <= 100000; ++i) many += (i ? ",1" : "1");
  many += "]}";
  Result<findQuery> tooMany = findQuery::fromArguments(many);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message(), "\"ids\" may list at most 100000 element IDs.");
}

// Takes the parse for granted, so it suits only valid JSON: the refused answers below are wrong in
// shape, not in syntax.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// One well-formed element whose area agrees with its bounds (240 × 120 = 28800). "extra" is there
// to show that members outside the tool's value are dropped.
constexpr std::string_view room =
    R"({"id":103,"kind":"Помещение","name":"Офис","bounds":{"x":20,"y":220,"width":240,"height":120},"area":28800,"extra":1})";

// Checks the shaping alone, without a host: first an answer that must pass, then answers that each
// break one rule and must all end in the same message.
TEST(FoundValueTest, ShapesThePagesAnswerAndRefusesAnUnreadableOne) {
  findQuery limitTwo;
  limitTwo.limit = 2;
  // A total of 3 with one element listed is valid: the total counts the matches, and may exceed
  // what is returned.
  const std::string good = std::string(R"({"title":"Склад А","units":"мм","total":3,"elements":[)") +
                           std::string(room) + "]}";
  json::Value found = parsed(good);
  // The document's name comes from this argument; the page's answer does not carry one.
  Result<json::Value> value = foundValue(&found, limitTwo, "sklad-a.tolmar");
  ASSERT_TRUE(value.ok()) << value.error().message();
  // Only the members a caller gets; the numbers as numbers.
  EXPECT_EQ(json::write(*value),
            R"({"document":"sklad-a.tolmar","elements":[{"area":28800,"bounds":{"height":120,"width":240,)"
            R"("x":20,"y":220},"id":103,"kind":"Помещение","name":"Офис"}],"title":"Склад А","total":3,"units":"мм"})");

  // Each text is meant to fail for a single reason. The one with three rooms gives a total of 3,
  // so that only the limit of 2 is broken and not the rule that the total covers the count.
  const std::string broken[] = {
      "[]",
      R"({"units":"мм","total":0,"elements":[]})",                       // no title
      R"({"title":"T","units":"мм","total":-1,"elements":[]})",          // a negative total
      R"({"title":"T","units":"мм","total":0,"elements":[)" + std::string(room) + "]}",  // total below the count
      R"({"title":"T","units":"мм","total":3,"elements":[)" + std::string(room) + "," + std::string(room) + "," +
          std::string(room) + "]}",                                      // more than the limit
      R"({"title":"T","units":"мм","total":1,"elements":[{"id":1,"kind":"K","name":"N","area":1,)"
      R"("bounds":{"x":0,"y":0,"width":"1","height":1}}]})",              // a width that is no number
      R"({"title":"T","units":"мм","total":1,"elements":[{"id":1.5,"kind":"K","name":"N","area":1,)"
      R"("bounds":{"x":0,"y":0,"width":1,"height":1}}]})",                // an ID that is no integer
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    json::Value answer = parsed(text);
    Result<json::Value> refused = foundValue(&answer, limitTwo, "d");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "The editor's answer to the search could not be read.");
  }
  // A null answer is what `record` passes on when the page acknowledges a search without "found".
  EXPECT_FALSE(foundValue(nullptr, limitTwo, "d").ok());
}

// Plays both sides of a search: `findElements` blocks on a second thread while the test thread
// acts as the page through `record`.
class FindElementsTest : public ::testing::Test {
 protected:
  FindElementsTest() : host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), testkit::manualTimings(clock)} {}

  // Declared before `host` because the constructor hands it to the host's timings; members are
  // initialised in the order of declaration, so the other way round the timings would copy a
  // pointer that does not exist yet.
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  pluginHost host;

  std::future<Result<json::Value>> find(findQuery q, std::string instance = testInstance) {
    // `std::launch::async` is needed: a deferred call would not start before `get()`, and
    // `waitPending` would never see its request. The query and token are captured by value since
    // the call outlives this function.
    return std::async(std::launch::async, [this, q, instance] { return host.findElements(q, instance); });
  }

  // Has to come before the page's push: a push that finds no pending request gets no "action_id"
  // to answer.
  void waitPending() {
    // Measured on the real clock, as the manual one stands still unless a test advances it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!host.pendingRequest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // A failed ASSERT leaves only this helper; the calling test goes on, and its own check for
    // "action_id" stops it.
    ASSERT_TRUE(host.pendingRequest().has_value());
  }
};

TEST_F(FindElementsTest, HandsTheQueryToThePageAndReturnsItsAnswer) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "sklad-a.tolmar"), testInstance).ok());
  findQuery q = findQuery::fromArguments(R"({"kind":"Помещение","limit":5})").value();
  auto reply = find(q);
  waitPending();
  // The first push after the request delivers it. `record` hands a request out once and accepts an
  // acknowledgement only after that, so the answer must come in a second push.
  json::Value answer = host.record(tab("tab-1", "sklad-a.tolmar"));
  // A search carries "find" in place of "select_ids".
  ASSERT_NE(answer.find("action_id"), nullptr);
  EXPECT_EQ(answer.find("select_ids"), nullptr);
  ASSERT_NE(answer.find("find"), nullptr);
  EXPECT_EQ(json::write(*answer.find("find")), R"({"kind":"Помещение","limit":5})");

  snapshot done = ack(tab("tab-1", "sklad-a.tolmar"), answer.find("action_id")->asString());
  done.Found = parsed(std::string(R"({"title":"Склад А","units":"мм","total":1,"elements":[)") + std::string(room) + "]}");
  host.record(done);
  Result<json::Value> value = reply.get();
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(value->find("document")->asString(), "sklad-a.tolmar");
  EXPECT_EQ(value->find("elements")->items().size(), 1u);
  // `record` takes the request out of the pending slot before completing it, so the slot is
  // already empty when the reply is ready.
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

// All rows run under one command: each ending drops only the pending request, so the next search
// can use the same token.
TEST_F(FindElementsTest, EndsLikeASelectionRequest) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  // The page's error, an unreadable answer, another document.
  struct ending {
    const char* name;
    // Gets the "action_id" just delivered. The document change ignores it, because `record`
    // compares documents before it looks at any acknowledgement.
    std::function<void(const std::string& id)> page;
    std::string message;
  };
  const ending endings[] = {
      {"the page's error",
       [&](const std::string& id) { host.record(ack(tab("tab-1", "doc"), id, "no model")); }, "no model"},
      {"no answer", [&](const std::string& id) { host.record(ack(tab("tab-1", "doc"), id)); },
       "The editor's answer to the search could not be read."},
      {"another document", [&](const std::string&) { host.record(tab("tab-1", "other")); },
       "The active document changed."},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.name);
    // Puts the tab back on "doc", so that no row depends on the document the row before it left
    // behind.
    host.record(tab("tab-1", "doc"));
    auto reply = find(findQuery{});
    waitPending();
    json::Value answer = host.record(tab("tab-1", "doc"));
    ASSERT_NE(answer.find("action_id"), nullptr);
    e.page(answer.find("action_id")->asString());
    Result<json::Value> r = reply.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), e.message);
  }
}

// Searches and selections share a single pending slot. The later requests are refused at once and
// do not displace the first search, which is still there to be ended by `endCommand`.
TEST_F(FindElementsTest, SharesTheOneRequestAtATimeWithSelections) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  auto search = find(findQuery{});
  waitPending();
  Result<json::Value> select = host.selectElements(std::vector<std::int64_t>{1}, testInstance);
  ASSERT_FALSE(select.ok());
  EXPECT_EQ(select.error().message(), "Selection is unavailable: open the model and wait for the current command.");
  Result<json::Value> second = host.findElements(findQuery{}, testInstance);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Search is unavailable: open the model and wait for the current command.");
  // Not the command's token: refused without a request.
  host.endCommand();
  // `endCommand` completes the pending request itself, so this `get()` returns without any push
  // from the page.
  EXPECT_EQ(search.get().error().message(), "The plugin command finished.");
  EXPECT_EQ(host.findElements(findQuery{}, testInstance).error().message(),
            "Search is unavailable: open the model and wait for the current command.");
}

// No page pushes here, so the call can block the test's own thread. The manual clock never moves;
// the 200 ms run out on the real one.
TEST(FindElementsExpiryTest, AnUnansweredSearchExpires) {
  auto clock = std::make_shared<manualClock>();
  pluginHost host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), testkit::manualTimings(clock, 200ms)};
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  Result<json::Value> r = host.findElements(findQuery{}, testInstance);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The editor did not answer the search in time.");
  // Expiry must also free the slot, or the abandoned search would keep blocking later requests.
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

}  // namespace
}  // namespace tolmar
