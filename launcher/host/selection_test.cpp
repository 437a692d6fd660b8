// Tests of selectElements: the refusals, the freshness rule, the time-out and
// the numbering of requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/host_testing.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::ack;
using testkit::manualClock;
using testkit::tab;
using testkit::testInstance;

// selectElements gives this one text for every failed availability condition, so a match does not
// tell which one refused; the test's own set-up has to pin that down.
constexpr const char* unavailable =
    "Selection is unavailable: open the model and wait for the current command.";

// Snapshot age is measured on the manual clock, which a test moves with `advance`. selectElements
// blocks its caller until a reply or the expiry, so an accepted request runs on a second thread
// while the test thread plays the page.
class SelectElementsTest : public ::testing::Test {
 protected:
  // The expiry runs on the real clock. The product's own is the default, so
  // a slow machine never cuts short a test that confirms its request.
  explicit SelectElementsTest(std::chrono::milliseconds expiry = 8s)
      : host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), testkit::manualTimings(clock, expiry)} {}

  // Must stay declared before `host`: members are initialised in declaration order, and the
  // initialiser of `host` reads this pointer.
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  pluginHost host;

  // std::launch::async forces a thread of its own. A deferred call would start only at `get()`,
  // and waitPending would then find nothing. The lambda copies its arguments, so they outlive this
  // function.
  std::future<Result<json::Value>> request(std::optional<std::vector<std::int64_t>> ids,
                                           std::string instance = testInstance) {
    return std::async(std::launch::async,
                      [this, ids, instance] { return host.selectElements(ids, instance); });
  }

  // Call this between `request` and the next push: until the other thread has stored its request,
  // a push has nothing to hand out. A failed ASSERT leaves this helper but not the calling test.
  void waitPending() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!host.pendingRequest() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host.pendingRequest().has_value());
  }

  // Completes the pending request the way the page does: hand-out, then an
  // acknowledging push with `ids`.
  void confirm(std::vector<std::int64_t> ids) {
    // The first push fetches the request's number, and the second sends that number back with the
    // selection the page reports.
    json::Value answer = host.record(tab("tab-1", "doc", {}));
    ASSERT_NE(answer.find("action_id"), nullptr);
    host.record(ack(tab("tab-1", "doc", std::move(ids)), answer.find("action_id")->asString()));
  }
};

TEST_F(SelectElementsTest, RefusesAnAbsentOrTooLongList) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  // An absent list and one of 100001 IDs, one above maxSelection, are both refused before the
  // host's lock is taken, so the ready command makes no difference.
  for (const auto& ids : {std::optional<std::vector<std::int64_t>>{},
                          std::optional(std::vector<std::int64_t>(100001, 5))}) {
    Result<json::Value> r = host.selectElements(ids, testInstance);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Expected an array of element IDs.");
  }
  EXPECT_EQ(host.pendingRequest(), std::nullopt);

  // Exactly 100000 IDs is still allowed, since the check refuses only sizes greater than
  // maxSelection.
  auto reply = request(std::vector<std::int64_t>(100000, 5));
  waitPending();
  json::Value answer = host.record(tab("tab-1", "doc", {}));
  ASSERT_NE(answer.find("select_ids"), nullptr);
  EXPECT_EQ(answer.find("select_ids")->items().size(), 100000u);
  // Ending the command completes the waiting request with an error, so the future resolves without
  // an acknowledgement or the 8 s expiry.
  host.endCommand();
  EXPECT_EQ(reply.get().error().message(), "The plugin command finished.");
}

TEST_F(SelectElementsTest, AnEmptyListIsHandedOutAsAnEmptyArray) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc", {3}), testInstance).ok());
  // An empty list is a valid request to clear the selection, unlike an absent one. It is the first
  // request of this host, which is why the acknowledgement below can name "1".
  auto reply = request(std::vector<std::int64_t>{});
  waitPending();
  json::Value answer = host.record(tab("tab-1", "doc", {3}));
  ASSERT_NE(answer.find("select_ids"), nullptr);
  EXPECT_EQ(json::write(*answer.find("select_ids")), "[]");
  host.record(ack(tab("tab-1", "doc", {}), "1"));
  Result<json::Value> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"count":0,"ids":[]})");
}

TEST_F(SelectElementsTest, IsUnavailableUnlessTheEditorIsReady) {
  struct scenario {
    const char* name;
    std::function<void(pluginHost&, manualClock&)> setUp;
    std::string instance = testInstance;
  };
  // The empty-token case matters because an empty instance could equal an unset command token.
  // With no active page, sameDocument takes the value of `agent`, which needs a non-empty agent
  // token, so the request is still refused.
  std::vector<scenario> cases = {
      {"no command runs", [](pluginHost&, manualClock&) {}},
      {"no command runs, empty token", [](pluginHost&, manualClock&) {}, ""},
      {"another command's token",
       [](pluginHost& h, manualClock&) { ASSERT_TRUE(h.beginCommand(tab("t", "doc"), testInstance).ok()); },
       "ffffffffffffffffffffffffffffffff"},
      {"no document in the tab",
       [](pluginHost& h, manualClock&) { ASSERT_TRUE(h.beginCommand(tab("t", ""), testInstance).ok()); }},
      {"the tab shows another document",
       [](pluginHost& h, manualClock&) {
         ASSERT_TRUE(h.beginCommand(tab("t", "doc"), testInstance).ok());
         h.record(tab("t", "doc-2"));
       }},
      {"the last snapshot is older than 5 s",
       [](pluginHost& h, manualClock& c) {
         ASSERT_TRUE(h.beginCommand(tab("t", "doc"), testInstance).ok());
         // The limit is inclusive, so one nanosecond past 5 s is the smallest step that makes the
         // snapshot stale.
         c.advance(5s + 1ns);
       }},
  };
  // Each case gets its own clock and host, so neither an advanced clock nor a running command
  // leaks into the next. With a 150 ms expiry, a request accepted by mistake fails quickly with
  // the time-out text instead of stalling the run.
  for (scenario& c : cases) {
    auto clk = std::make_shared<manualClock>();
    pluginHost h(catalogStore{}, "127.0.0.1:1", "", testkit::manualTimings(clk, 150ms));
    c.setUp(h, *clk);
    Result<json::Value> r = h.selectElements(std::vector<std::int64_t>{1}, c.instance);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), unavailable) << c.name;
    EXPECT_EQ(h.pendingRequest(), std::nullopt) << c.name;
  }
}

TEST_F(SelectElementsTest, ASnapshotExactlyFiveSecondsOldIsStillFresh) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  clock->advance(5s);
  auto reply = request(std::vector<std::int64_t>{7, 8});
  waitPending();
  confirm({7});
  Result<json::Value> r = reply.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The page's report wins over what was asked for.
  EXPECT_EQ(json::write(*r), R"({"count":1,"ids":[7]})");
}

TEST_F(SelectElementsTest, ASecondRequestIsRefusedAndDoesNotCount) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  auto first = request(std::vector<std::int64_t>{1});
  waitPending();
  // Called on the test thread because a refusal returns at once. The refusal comes before the
  // counter is raised, so the third request gets "2" and not "3".
  Result<json::Value> second = host.selectElements(std::vector<std::int64_t>{2}, testInstance);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), unavailable);
  EXPECT_EQ(host.pendingRequest(), "1");
  confirm({1});
  ASSERT_TRUE(first.get().ok());

  auto third = request(std::vector<std::int64_t>{3});
  waitPending();
  EXPECT_EQ(host.pendingRequest(), "2");
  confirm({3});
  ASSERT_TRUE(third.get().ok());
}

// Short enough to wait for, long enough that the hand-out in between comes
// first even on a loaded machine.
class SelectionExpiryTest : public SelectElementsTest {
 protected:
  SelectionExpiryTest() : SelectElementsTest(1500ms) {}
};

TEST_F(SelectionExpiryTest, TimesOutWithoutAReplyAndFreesTheSlot) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  // No page answers, so this call blocks for the real 1.5 s. The manual clock stands still
  // meanwhile, which keeps the snapshot fresh enough for the second request.
  Result<json::Value> r = host.selectElements(std::vector<std::int64_t>{1}, testInstance);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The editor did not confirm the requested selection in time.");
  EXPECT_EQ(host.pendingRequest(), std::nullopt);

  // A delivered request that is never acknowledged times out the same way;
  // its late acknowledgement changes nothing, and the numbering goes on.
  auto second = request(std::vector<std::int64_t>{2});
  waitPending();
  json::Value answer = host.record(tab("tab-1", "doc"));
  ASSERT_NE(answer.find("action_id"), nullptr);
  EXPECT_EQ(answer.find("action_id")->asString(), "2");
  Result<json::Value> late = second.get();
  EXPECT_EQ(late.error().message(), "The editor did not confirm the requested selection in time.");
  // The slot is already empty, so the late acknowledgement gets the plain answer: no error and no
  // new hand-out.
  EXPECT_EQ(json::write(host.record(ack(tab("tab-1", "doc", {2}), "2"))), R"({"ok":true})");
  EXPECT_EQ(host.pendingRequest(), std::nullopt);
}

TEST_F(SelectElementsTest, ACompletedSlotNeverBlocksALaterCompleter) {
  selectionChange change;
  change.complete({json::Value(1), std::nullopt});
  change.complete({std::nullopt, Error("second")});  // dropped, returns at once
  // The deadline is already reached, so this returns a value only because the first completion is
  // stored. All calls share one thread; a second `complete` that waited for room would hang the
  // test.
  std::optional<selectionReply> r = change.waitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->err.has_value());
  EXPECT_EQ(json::write(*r->value), "1");
}

}  // namespace
}  // namespace tolmar
