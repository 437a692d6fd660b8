#include "server/web_server.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/connection.h"

namespace tolmar::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

namespace {

// processors: as std::thread::hardware_concurrency() tells, 0 when unknown.
workerLimits apiLimits(const serverSettings& settings, unsigned processors) {
  workerLimits limits;
  limits.kept = settings.apiThreadsKept;
  if (limits.kept == 0) limits.kept = std::clamp(processors, 2u, 8u);
  limits.warm = std::min<std::size_t>(limits.warm, limits.kept);
  // Those beyond the warm ones serve a burst, then go soon.
  limits.idleLife = std::chrono::milliseconds(250);
  return limits;
}

bool isTemporaryAcceptError(const errorCode& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO;
}

}  // namespace

struct webServer::state {
  std::shared_ptr<serverCore> core;  // first: outlives the contexts below
  // One context per I/O thread: a connection lives on one of them for its
  // whole life, so its steps never hop between threads and need no strand.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::size_t nextContext = 0;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned count) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (unsigned i = 0; i < count; ++i) {
      v.push_back(std::make_unique<net::io_context>(1));
      // A context makes its reactor (and that reactor's descriptors) with its
      // first I/O object; make it now, so the server's descriptors are fixed
      // from the start instead of appearing with a context's first connection.
      net::steady_timer warmUp(*v.back());
    }
    return v;
  }

  state(loopbackListener listener, std::shared_ptr<const editorHandler> handler, serverSettings settings,
        unsigned threadCount, unsigned processors)
      : core(std::make_shared<serverCore>(std::move(handler), settings, apiLimits(settings, processors))),
        contexts(makeContexts(threadCount)),
        acceptor(*contexts.front()),
        retry(*contexts.front()) {
    acceptor.assign(tcp::v4(), listener.release());
  }

  void accept() {
    net::io_context& home = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor.async_accept(home, [this](errorCode ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(errorCode ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    {
      MutexLock lock(core->mu);
      if (core->closed) return;
    }
    if (ec && isTemporaryAcceptError(ec)) {
      // Out of descriptors or memory for a moment: wait and try again rather
      // than end serving.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      retry.expires_after(backoff);
      retry.async_wait([this](errorCode wec) {
        if (!wec) accept();
      });
      return;
    }
    if (ec) {
      {
        MutexLock lock(core->mu);
        core->acceptError = Error("accept tcp " + std::string(acceptorAddress()) + ": " + ec.message(), ec.value());
      }
      stop();
      return;
    }
    backoff = std::chrono::milliseconds(0);
    if (prepare(socket)) {
      auto conn = std::make_shared<connection>(std::move(socket), core);
      if (admit(conn)) conn->start();
    }
    acceptWhenRoom();
  }

  // Displaced connections close on their own threads, and on a busy machine
  // they fall behind a flood of newcomers, holding their descriptors. Past
  // half the cap's room the next accept waits for them, so that the files
  // an answer opens still find descriptors; newcomers wait in the listen
  // queue meanwhile, with their requests already in their sockets.
  void acceptWhenRoom() {
    const std::size_t most = core->settings.maxConnections + core->settings.maxConnections / 2;
    if (core->alive.load(std::memory_order_relaxed) <= most) return accept();
    retry.expires_after(std::chrono::milliseconds(1));
    retry.async_wait([this](errorCode ec) {
      if (!ec) acceptWhenRoom();
    });
  }

  // Answers go out as soon as they are written, and no plugin command
  // inherits the socket. False when the socket cannot be set up so.
  static bool prepare(tcp::socket& socket) {
    errorCode ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) return false;
    return ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) == 0;
  }

  // Counts `conn` among the live connections. At the cap it displaces the
  // connection that has waited longest for a whole request header: whoever
  // holds connections without sending requests cannot keep a client out
  // that sends its request at once. False when every connection is busy.
  bool admit(const std::shared_ptr<connection>& conn) {
    std::shared_ptr<connection> displaced;  // let go of after the lock
    MutexLock lock(core->liveMu);
    if (core->live.size() >= core->settings.maxConnections) {
      const auto victim = longestWaiting(core->live);
      if (victim == core->live.end()) return false;
      displaced = victim->second.lock();
      core->live.erase(victim);
      if (displaced) displaced->closeSoon();
    }
    core->live.emplace(conn.get(), conn);
    return true;
  }

  using liveMap = decltype(serverCore::live);

  // The connection that has waited longest for a request header, passing
  // over those whose request has come but not yet been read: on a busy
  // machine a flood of newcomers can otherwise displace a client whose
  // thread simply has not run since it sent. Only the few longest waiting
  // are asked, one system call each. The keys are safe to use here: a
  // connection leaves `live` under liveMu, first thing in its destructor.
  static liveMap::iterator longestWaiting(liveMap& live) {
    constexpr std::size_t asked = 8;
    std::array<std::pair<connection::clock::time_point, liveMap::iterator>, asked> oldest;
    std::size_t count = 0;
    for (auto it = live.begin(); it != live.end(); ++it) {
      const auto since = it->first->waitingForHeaderSince();
      if (!since) continue;
      if (count < asked) {
        oldest[count++] = {*since, it};
      } else if (*since < oldest[asked - 1].first) {
        oldest[asked - 1] = {*since, it};
      } else {
        continue;
      }
      for (std::size_t j = count - 1; j > 0 && oldest[j].first < oldest[j - 1].first; --j) {
        std::swap(oldest[j], oldest[j - 1]);
      }
    }
    if (count == 0) return live.end();
    for (std::size_t j = 0; j < count; ++j) {
      if (!oldest[j].second->first->hasUnreadBytes()) return oldest[j].second;
    }
    return oldest[0].second;
  }

  std::string acceptorAddress() const {
    errorCode ec;
    auto ep = acceptor.local_endpoint(ec);
    return ec ? std::string("127.0.0.1") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Every step below is posted to the thread that owns what it touches; the
  // contexts stop after them.
  void stop() {
    std::unordered_map<connection*, std::shared_ptr<connection>> parked;
    {
      MutexLock lock(core->mu);
      if (core->closed) return;
      core->closed = true;
      parked.swap(core->parked);
    }
    net::post(acceptor.get_executor(), [this] {
      errorCode ignored;  // closing, whatever the outcome
      acceptor.close(ignored);
    });
    std::vector<std::shared_ptr<connection>> open;
    {
      MutexLock lock(core->liveMu);
      open.reserve(core->live.size());
      for (auto& [key, weak] : core->live) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->closeSoon();
    for (auto& ioc : contexts) net::post(*ioc, [ioc = ioc.get()] { ioc->stop(); });
  }

  void runLoop(net::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // One connection's failure; the handler that threw has released it.
      }
    }
  }
};

webServer::webServer(loopbackListener listener, std::shared_ptr<const editorHandler> handler,
                     serverSettings settings)
    : address_(listener.address()) {
  // Asked once for both sets of threads: each answer reads a system file.
  const unsigned hw =
      settings.ioThreads == 0 || settings.apiThreadsKept == 0 ? std::thread::hardware_concurrency() : 0;
  unsigned threads = settings.ioThreads;
  if (threads == 0) threads = hw == 0 ? 2 : std::min(hw, 4u);
  state_ = std::make_unique<state>(std::move(listener), std::move(handler), settings, threads, hw);
}

webServer::~webServer() {
  close();
  state_->core->api.stop();
}

Result<void> webServer::serve() {
  // A context without pending work would return from run() at once; these
  // keep every thread serving until close() stops the contexts.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  for (auto& ioc : state_->contexts) keepRunning.push_back(net::make_work_guard(*ioc));
  state_->accept();
  try {
    state_->core->api.warmUp();
  } catch (const std::system_error&) {
    // The API's requests start their threads themselves then.
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < state_->contexts.size(); ++i) {
    pool.emplace_back([this, i] { state_->runLoop(*state_->contexts[i]); });
  }
  state_->runLoop(*state_->contexts.front());
  for (auto& t : pool) t.join();
  MutexLock lock(state_->core->mu);
  if (state_->core->acceptError) return *state_->core->acceptError;
  return success();
}

void webServer::close() { state_->stop(); }

}  // namespace tolmar::server
