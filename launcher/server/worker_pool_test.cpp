// Tests of the worker pool: tasks never wait for one another, threads stay
// warm, the extra ones end, and stopping waits for what runs.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tolmar::server {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or five seconds pass; true when it held.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Tasks that block until opened, and count how many have started and ended.
// Declared after the pool, it opens as it goes, so a failed check never
// leaves the pool's stop waiting for ever; the tasks share what they touch.
class gate {
 public:
  ~gate() { open(); }
  void open() {
    if (!state_->opened.exchange(true)) state_->opening.set_value();
  }
  int started() const { return state_->started; }
  int ended() const { return state_->ended; }

  std::function<void()> task() {
    return [s = state_] {
      ++s->started;
      s->open.wait();
      ++s->ended;
    };
  }

 private:
  struct shared {
    std::promise<void> opening;
    std::shared_future<void> open = opening.get_future().share();
    std::atomic<bool> opened{false};
    std::atomic<int> started{0}, ended{0};
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

TEST(WorkerPool, BlockedTasksNeverHoldUpOthersEvenPastTheCap) {
  for (std::size_t blocked : {1u, 3u, 6u}) {
    workerPool pool({.kept = 3, .warm = 1, .idleLife = 60s});
    gate g;
    for (std::size_t i = 0; i < blocked; ++i) ASSERT_TRUE(pool.post(g.task()));
    ASSERT_TRUE(eventually([&] { return g.started() == static_cast<int>(blocked); })) << blocked;
    std::promise<void> quick;
    ASSERT_TRUE(pool.post([&] { quick.set_value(); }));
    EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready) << blocked;
    g.open();
    ASSERT_TRUE(eventually([&] { return g.ended() == static_cast<int>(blocked); })) << blocked;
    // What idles beyond the cap ends as soon as its task is done.
    EXPECT_TRUE(eventually([&] { return pool.threads() == std::min<std::size_t>(blocked + 1, 3); }))
        << blocked << " blocked, threads " << pool.threads();
  }
}

TEST(WorkerPool, OneAfterTheOtherTasksRunOnTheSameWarmThread) {
  workerPool pool({.kept = 4, .warm = 2, .idleLife = 60s});
  thread_local int ranHere = 0;
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    std::promise<int> count;
    ASSERT_TRUE(pool.post([&] { count.set_value(++ranHere); }));
    seen.push_back(count.get_future().get());
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, IdleThreadsEndDownToTheWarmOnes) {
  workerPool pool({.kept = 4, .warm = 1, .idleLife = 30ms});
  gate g;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.post(g.task()));
  ASSERT_TRUE(eventually([&] { return g.started() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  g.open();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 1; })) << pool.threads();
  // The warm one outlives many idle lives and takes the next task.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
  std::promise<void> next;
  ASSERT_TRUE(pool.post([&] { next.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkerPool, WarmingUpStartsTheWarmThreadsThatTasksThenUse) {
  workerPool pool({.kept = 4, .warm = 2, .idleLife = 30ms});
  pool.warmUp();
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.idle(), 2u);
  gate g;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post(g.task()));
  ASSERT_TRUE(eventually([&] { return g.started() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  g.open();
  // Back to the threads at rest after the burst.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.idle() == 2; })) << pool.threads();
}

TEST(WorkerPool, StopWaitsForRunningTasksThenRefusesNewOnes) {
  workerPool pool({.kept = 2, .warm = 2, .idleLife = 60s});
  gate g;
  ASSERT_TRUE(pool.post(g.task()));
  ASSERT_TRUE(pool.post([] {}));
  ASSERT_TRUE(eventually([&] { return g.started() == 1 && pool.idle() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  g.open();
  stopped.get();
  EXPECT_EQ(g.ended(), 1);
  EXPECT_EQ(pool.threads(), 0u);
  bool ran = false;
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  pool.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tolmar::server
