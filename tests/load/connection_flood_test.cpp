// Another local user holds every connection the launcher allows and opens a
// new one as soon as one closes, sending nothing. The person's page, which
// sends its request as soon as it connects, must still be answered.
//
// The launcher starts with a soft limit of 1024 descriptors, as a desktop
// session commonly gives it, so its connection cap lies below what the flood
// opens. The share of page requests answered is printed for the record.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "load/load_support.h"

namespace tolmar::testkit {
namespace {

constexpr int floodConnections = 1200;
constexpr int pageRequests = 40;

// Keeps `count` connections to `port` open, each opened again as soon as
// the server closes it, until `stop` is set.
class connectionFlood {
 public:
  connectionFlood(int port, int count) : port_(port), fds_(count, -1) {}
  ~connectionFlood() {
    stop();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void start() {
    for (int& fd : fds_) fd = connectLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  void run() {
    std::vector<pollfd> polls(fds_.size());
    while (!stopping_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0 && fds_[i] >= 0) continue;
        char buf[512];
        if (fds_[i] >= 0 && ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = connectLoopback(port_);
        ++reopened_;
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> reopened_{0};
};

// Sets this process's soft limit of descriptors for the scope's length, so
// that a child started meanwhile inherits it.
class softLimit {
 public:
  explicit softLimit(rlim_t value) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lower = saved_;
    lower.rlim_cur = value;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~softLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(ConnectionFlood, ThePageIsAnsweredWhileAnotherUserHoldsEveryConnection) {
  ASSERT_TRUE(raiseDescriptorLimit(4096)) << "cannot raise the descriptor limit to 4096";
  std::unique_ptr<launcherProcess> launcher;
  {
    softLimit desktop(1024);
    ASSERT_TRUE(desktop.ok());
    launcher = std::make_unique<launcherProcess>(TOLMAR_LAUNCHER_BIN);
  }
  ASSERT_TRUE(launcher->ok()) << launcher->error();

  connectionFlood flood(launcher->port(), floodConnections);
  flood.start();
  // The cap is reached once the server starts closing connections.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (flood.reopened() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GT(flood.reopened(), 0) << "the flood never reached the connection cap";

  int answered = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < pageRequests; ++i) {
    httpResponse r = httpRequest(launcher->port(), "GET", "/", {}, {}, 5s);
    if (r.status == 200) {
      ++answered;
    } else if (failures.size() < 5) {
      failures.push_back(r.ok() ? "status " + std::to_string(r.status) : r.error);
    }
    std::this_thread::sleep_for(50ms);
  }
  const long reopened = flood.reopened();
  flood.stop();

  std::cout << "flood: " << answered << " of " << pageRequests << " page requests answered while "
            << floodConnections << " connections were held and " << reopened << " reopened\n";
  RecordProperty("page_requests_answered", std::to_string(answered));
  EXPECT_EQ(answered, pageRequests) << ::testing::PrintToString(failures);
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace tolmar::testkit
