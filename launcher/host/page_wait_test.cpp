// Tests of the page's wait: answered at once for a count the page has not
// seen, held until something waits for the page, let go on every way out,
// and never holding the host state while it waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/host_testing.h"
#include "host/plugin_host.h"

namespace tolmar {
namespace {

using namespace std::chrono_literals;
using testkit::manualClock;
using testkit::tab;
using testkit::testInstance;

class PageWaitTest : public ::testing::Test {
 protected:
  PageWaitTest() : host{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), timings()} {}

  hostTimings timings() {
    hostTimings t = testkit::manualTimings(clock);
    t.pageWait = 30s;  // longer than any test: a wait that ends did so for its reason
    return t;
  }

  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  pluginHost host;

  std::uint64_t count() { return host.waitForPage(std::nullopt, {}).count; }

  std::future<pluginHost::pageWake> park(std::uint64_t after, std::string window = {}) {
    return std::async(std::launch::async, [this, after, window] { return host.waitForPage(after, window); });
  }

  // A parked wait must stay parked: nothing has happened for it.
  static void stillWaiting(std::future<pluginHost::pageWake>& wait) {
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  }
  static pluginHost::pageWake answered(std::future<pluginHost::pageWake>& wait) {
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready) << "the wait was not let go";
    return wait.get();
  }
};

TEST_F(PageWaitTest, AnswersAtOnceForACountThePageHasNotSeen) {
  const std::uint64_t now = count();
  for (std::optional<std::uint64_t> after : {std::optional<std::uint64_t>{}, std::optional(now + 1)}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.waitForPage(after, "w").count, now);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  EXPECT_EQ(host.waitForPage(now, "w").count, now + 1);  // the command began in between
}

TEST_F(PageWaitTest, ARequestForThePageEndsTheWaitAndIsHandedToThePushThatFollows) {
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance).ok());
  auto wait = park(count());
  stillWaiting(wait);
  auto reply = std::async(std::launch::async, [this] { return host.selectElements(std::vector<std::int64_t>{7}, testInstance); });
  const pluginHost::pageWake wake = answered(wait);
  EXPECT_FALSE(wake.replaced);
  EXPECT_FALSE(wake.busy);
  json::Value answer = host.record(tab("tab-1", "doc"));
  ASSERT_NE(answer.find("action_id"), nullptr);
  host.record(testkit::ack(tab("tab-1", "doc", {7}), answer.find("action_id")->asString()));
  EXPECT_EQ(json::write(reply.get().value()), R"({"count":1,"ids":[7]})");
}

// Each way out of the page's pushing lets its wait go, so that no request of
// the page stays open for nothing.
TEST_F(PageWaitTest, EveryWayOutLetsTheWaitGo) {
  struct way {
    const char* name;
    std::function<void(pluginHost&)> happen;
  };
  const way ways[] = {
      {"cancel", [](pluginHost& h) { EXPECT_TRUE(h.cancelCommand()); }},
      {"end of the command", [](pluginHost& h) { h.endCommand(); }},
      {"access off", [](pluginHost& h) { EXPECT_FALSE(h.allowAgents(false).value()); }},
      {"the host's end", [](pluginHost& h) { h.endPageWaits(); }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    host.endCommand();
    ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc"), testInstance, "demo",
                                  std::make_shared<std::atomic<bool>>(false))
                    .ok());
    const std::uint64_t before = count();
    auto wait = park(before);
    stillWaiting(wait);
    w.happen(host);
    answered(wait);
  }
  // After the host's end no wait is held at all.
  const auto start = std::chrono::steady_clock::now();
  host.waitForPage(count(), "w");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PageWaitTest, AWindowThatWaitsAgainLetsItsOlderWaitGo) {
  const std::uint64_t now = count();
  auto old = park(now, "window-1");
  auto other = park(now, "window-2");
  stillWaiting(old);
  // The reloaded page asks first without a count, as a new page does.
  EXPECT_FALSE(host.waitForPage(std::nullopt, "window-1").replaced);
  EXPECT_TRUE(answered(old).replaced);
  stillWaiting(other);
  host.endPageWaits();
  EXPECT_FALSE(answered(other).replaced);
}

// A page that stops pushing lets its wait go, also the one it sent just
// before that reaches the host only after the stop.
TEST_F(PageWaitTest, APageThatStopsLetsItsWaitGoEvenOneThatArrivesLate) {
  const std::uint64_t now = count();
  auto parked = park(now, "window-1");
  stillWaiting(parked);
  EXPECT_EQ(host.waitForPage(std::nullopt, "window-1", true).count, now);
  const pluginHost::pageWake wake = answered(parked);
  EXPECT_FALSE(wake.replaced);  // a stop, not another page of the window

  host.waitForPage(std::nullopt, "window-1", true);
  auto late = park(now, "window-1");
  answered(late);
  // Only that once: the window's next wait is held again.
  auto next = park(now, "window-1");
  stillWaiting(next);
  host.endPageWaits();
  answered(next);
}

TEST_F(PageWaitTest, WaitsPastTheBoundAreAnsweredAtOnceAsBusy) {
  const std::uint64_t now = count();
  std::vector<std::future<pluginHost::pageWake>> waits;
  for (std::size_t i = 0; i < pluginHost::maxPageWaits; ++i) waits.push_back(park(now, "w" + std::to_string(i)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host.pageWaits() < pluginHost::maxPageWaits && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(host.pageWaits(), pluginHost::maxPageWaits);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.waitForPage(now, "extra").busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  host.endPageWaits();
  for (auto& w : waits) EXPECT_FALSE(answered(w).busy);
}

TEST_F(PageWaitTest, ItsLongestWaitIsTheHostsLimit) {
  hostTimings t = testkit::manualTimings(clock);
  t.pageWait = 100ms;
  pluginHost shortHost{catalogStore{}, "127.0.0.1:49261", std::string(64, 'a'), t};
  const std::uint64_t now = shortHost.waitForPage(std::nullopt, {}).count;
  const auto start = std::chrono::steady_clock::now();
  const pluginHost::pageWake wake = shortHost.waitForPage(now, "w");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(wake.count, now);
}

// The wait holds no lock of the host state: while one waits, the page's
// pushes, the tools' reads and a command's start and end all go on.
TEST_F(PageWaitTest, AWaitingPageHoldsNothingElseUp) {
  auto wait = park(count());
  stillWaiting(wait);
  ASSERT_TRUE(host.beginCommand(tab("tab-1", "doc", {1}), testInstance).ok());
  EXPECT_TRUE(host.viewFor(testInstance).instanceMatches);
  answered(wait);
  auto again = park(count());
  host.record(tab("tab-1", "doc", {2}));
  EXPECT_EQ(host.viewFor(testInstance).latest.IDs, std::vector<std::int64_t>{2});
  stillWaiting(again);
  host.endCommand();
  answered(again);
}

}  // namespace
}  // namespace tolmar
