#include "server/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/base/thread_annotations.h"
#include "server/http_date.h"
#include "server/request_parser.h"
#include "server/worker_pool.h"

namespace tolmar::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

namespace {

class connection;

// What the server, its connections and the API threads share. It may outlive
// the I/O context (an API thread can hold it for minutes), so everything that
// touches the context checks `closed` under `mu` first.
struct serverCore {
  std::shared_ptr<const editorHandler> handler;
  serverSettings settings;

  Mutex mu;
  bool closed TOLMAR_GUARDED_BY(mu) = false;
  std::unordered_map<connection*, std::shared_ptr<connection>> parked TOLMAR_GUARDED_BY(mu);
  std::optional<Error> acceptError TOLMAR_GUARDED_BY(mu);

  // Never held while a connection is destroyed under `mu`, and the other way
  // round: a connection's destructor takes only `liveMu`.
  Mutex liveMu;
  std::unordered_map<connection*, std::weak_ptr<connection>> live TOLMAR_GUARDED_BY(liveMu);

  // The API's threads; the server stops them before it lets go of the core.
  workerPool api;

  serverCore(std::shared_ptr<const editorHandler> h, serverSettings s, workerLimits apiLimits)
      : handler(std::move(h)), settings(s), api(apiLimits) {}
};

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

struct apiJob {
  Request request;
  Response response;
  requestTarget target;
  bool bodyTooLarge = false;
};

bool isClientGone(const errorCode& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::bad_descriptor ||
         ec == net::error::broken_pipe || ec == net::error::not_connected || ec == http::error::partial_message;
}

const std::string& currentDate() {
  // One formatting per second is plenty; the cache is per I/O thread.
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (now != cachedSecond) {
    cached = formatHTTPDate(now);
    cachedSecond = now;
  }
  return cached;
}

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(tcp::socket socket, std::shared_ptr<serverCore> core)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), core_(std::move(core)) {}

  ~connection() {
    MutexLock lock(core_->liveMu);
    core_->live.erase(this);
  }

  void start() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      // Reads and writes are tried at once and wait in the reactor only when
      // the socket would block, so they must never block the thread.
      errorCode ec;
      self->socket_.non_blocking(true, ec);
      if (ec) return self->closeSocket();
      self->readHeader();
    });
  }

  // From any thread: true while the connection waits for the next request
  // of a kept-alive connection, holding no request.
  bool idle() const { return idle_; }

  // From any thread: ends the connection at once; its pending steps then fail.
  void shutdownNow() {
    MutexLock lock(fdMu_);
    if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  // Posted back by an API thread.
  void finishAPI(std::shared_ptr<apiJob> job) {
    res_ = std::move(job->response);
    write();
  }

 private:
  const serverSettings& settings() const { return core_->settings; }

  // The time limits of the connection's steps share one deadline. The timer
  // is set again only when the deadline comes before it: on a busy
  // connection it rings early now and then, and the deadline is checked
  // then, instead of being set and cancelled around every request.
  void arm(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (timerSet_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);  // a wait already set ends as cancelled
    waitForDeadline();
  }
  void disarm() { deadline_ = net::steady_timer::time_point::max(); }

  void waitForDeadline() {
    timerSet_ = true;
    // Held weakly: the timer never keeps a finished connection alive.
    timer_.async_wait([weak = weak_from_this()](errorCode ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // set again, or closed
      self->timerSet_ = false;
      if (self->deadline_ == net::steady_timer::time_point::max()) return;
      if (self->deadline_ <= std::chrono::steady_clock::now()) return self->closeSocket();
      self->timer_.expires_at(self->deadline_);
      self->waitForDeadline();
    });
  }

  void closeSocket() {
    disarm();
    timer_.cancel();
    timerSet_ = false;
    MutexLock lock(fdMu_);
    errorCode ignored;
    socket_.close(ignored);
  }

  void waitIdle() {
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is already here
    arm(settings().idleTimeout);
    idle_ = true;
    // The first bytes of the next request end the idle wait; its header
    // time-out counts from them. Tried at once by the reactor; a read of our
    // own first would cost one more system call in the common case, where
    // the client has not yet sent the next request.
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](errorCode ec, std::size_t n) {
      self->idle_ = false;
      if (ec) return self->closeSocket();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(settings().headerLimit);
    parser_->body_limit(settings().bodyLimit);
    tooLarge_ = false;
    closeAfter_ = false;
    // A whole header already read is taken on at once; only a partial one
    // waits for the rest under the header time-out.
    if (buffer_.size() > 0) {
      errorCode ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more && (ec || parser_->is_header_done())) {
        disarm();
        return onHeader(ec);
      }
    }
    arm(settings().headerTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](errorCode ec, std::size_t) {
                              self->disarm();
                              self->onHeader(ec);
                            });
  }

  void onHeader(errorCode ec) {
    if (ec == http::error::body_limit) {
      tooLarge_ = true;
      closeAfter_ = true;
      return dispatch();
    }
    if (ec == http::error::header_limit) {
      return answerError(http::status::request_header_fields_too_large,
                         "431 Request Header Fields Too Large");
    }
    if (ec && isClientGone(ec)) return closeSocket();
    if (ec) return answerError(http::status::bad_request, "400 Bad Request");

    const auto& req = parser_->get();
    // Only a final "chunked" says where the body ends; anything else would
    // leave the rest of the stream ambiguous.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
      return answerError(http::status::bad_request, "400 Bad Request");
    }
    if (parser_->is_done()) return dispatch();
    if (refusedBeforeBody()) return;

    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      static const std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(socket_, net::buffer(continueLine.data(), continueLine.size()),
                              [self = shared_from_this()](errorCode ec2, std::size_t) {
                                if (ec2) return self->closeSocket();
                                self->readBody();
                              });
    }
    readBody();
  }

  // A request that the API's gate refuses on its head gets its answer at
  // once and the connection closes: its body is never read (and an
  // "Expect: 100-continue" never answered), whatever its size.
  bool refusedBeforeBody() {
    const Request& req = parser_->get();
    Response res;
    res.version(11);
    try {
      auto target = core_->handler->route(req, res);
      if (!target) return false;
      if (!core_->handler->refusesBeforeBody(ApiRequest{req, target->path, false}, res)) return false;
    } catch (const std::exception&) {
      return false;  // the full request meets the same failure and its answer
    }
    parser_.reset();
    res_ = std::move(res);
    isHead_ = false;
    closeAfter_ = true;
    write();
    return true;
  }

  // Piece by piece, so that a body that stops arriving is cut off by its
  // stall timer instead of holding its buffer for as long as the peer likes.
  void readBody() {
    arm(settings().bodyStallTimeout);
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](errorCode ec, std::size_t) {
      self->disarm();
      if (!ec && !self->parser_->is_done()) return self->readBody();
      self->onBody(ec);
    });
  }

  void onBody(errorCode ec) {
    if (ec && isClientGone(ec)) return closeSocket();
    if (ec) {
      // Over the limit or malformed: the API answers 413, then we close.
      tooLarge_ = true;
      closeAfter_ = true;
    }
    dispatch();
  }

  void dispatch() {
    Request req = parser_->release();
    parser_.reset();
    if (tooLarge_) req.body().clear();
    isHead_ = req.method() == http::verb::head;
    if (!req.keep_alive()) closeAfter_ = true;
    res_ = {};
    res_.version(11);
    try {
      auto target = core_->handler->route(req, res_);
      if (!target) return write();
      auto job = std::make_shared<apiJob>();
      job->target = std::move(*target);
      job->bodyTooLarge = tooLarge_;
      job->response = std::move(res_);
      job->request = std::move(req);
      runAPI(std::move(job));
    } catch (const std::exception&) {
      internalError();
    }
  }

  void runAPI(std::shared_ptr<apiJob> job) {
    {
      MutexLock lock(core_->mu);
      if (core_->closed) return;
      core_->parked[this] = shared_from_this();
    }
    serverCore* core = core_.get();
    connection* key = this;
    bool posted = false;
    try {
      // The core outlives the task: the server joins the pool before letting go.
      posted = core->api.post([core, key, job] {
        try {
          core->handler->answerAPI(ApiRequest{job->request, job->target.path, job->bodyTooLarge}, job->target,
                                   job->response);
        } catch (const std::exception&) {
          job->response = {};
          job->response.version(11);
          plainText(job->response, http::status::internal_server_error, "500 Internal Server Error");
        }
        std::shared_ptr<connection> owner;
        MutexLock lock(core->mu);
        auto it = core->parked.find(key);
        if (!core->closed && it != core->parked.end()) {
          owner = std::move(it->second);
          core->parked.erase(it);
          net::post(owner->socket_.get_executor(), [owner, job] { owner->finishAPI(job); });
        }
      });
    } catch (const std::system_error&) {
      unpark();
      internalError();
      return;
    }
    if (!posted) unpark();
  }

  void unpark() {
    std::shared_ptr<connection> self;
    MutexLock lock(core_->mu);
    auto it = core_->parked.find(this);
    if (it != core_->parked.end()) {
      self = std::move(it->second);
      core_->parked.erase(it);
    }
  }

  void internalError() {
    res_ = {};
    res_.version(11);
    closeAfter_ = true;
    plainText(res_, http::status::internal_server_error, "500 Internal Server Error");
    write();
  }

  void answerError(http::status status, std::string_view message) {
    res_ = {};
    res_.version(11);
    isHead_ = false;
    closeAfter_ = true;
    plainText(res_, status, message);
    write();
  }

  void write() {
    const unsigned status = res_.result_int();
    const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    res_.erase(http::field::transfer_encoding);
    if (bodyless) {
      res_.body().clear();
      res_.erase(http::field::content_length);
    } else if (isHead_) {
      if (res_.find(http::field::content_length) == res_.end()) res_.content_length(res_.body().size());
      res_.body().clear();
    } else {
      res_.content_length(res_.body().size());
    }
    res_.set(http::field::date, currentDate());
    res_.keep_alive(!closeAfter_);
    // Sent at once as far as the socket takes it; the reactor finishes only
    // an answer that would block (a slow reader, a large file).
    writeHead();
    const std::array<net::const_buffer, 2> out{net::buffer(head_), net::buffer(res_.body())};
    errorCode ec;
    std::size_t sent = socket_.write_some(out, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == net::buffer_size(out)) return written(ec);
    const std::size_t ofHead = std::min(sent, out[0].size());
    const std::array<net::const_buffer, 2> rest{out[0] + ofHead, out[1] + (sent - ofHead)};
    net::async_write(socket_, rest, [self = shared_from_this()](errorCode wec, std::size_t) { self->written(wec); });
  }

  // The status line and the header fields as one piece, byte for byte as
  // the library's own serializer lays them out.
  void writeHead() {
    const unsigned version = res_.version();
    const unsigned code = res_.result_int();
    const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    head_.assign(line, sizeof line);
    const auto reason = res_.reason();
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    for (const auto& field : res_) {
      const auto name = field.name_string();
      const auto value = field.value();
      head_.append(name.data(), name.size());
      head_ += ": ";
      head_.append(value.data(), value.size());
      head_ += "\r\n";
    }
    head_ += "\r\n";
  }

  void written(errorCode ec) {
    if (ec) return closeSocket();
    if (closeAfter_) return lingeringClose();
    res_ = {};
    next(&connection::waitIdle);
  }

  // Runs `step` here, or after the step that is running now when called from
  // within it: requests that arrive back to back are answered one after the
  // other in a loop, not in ever deeper calls. A connection that keeps
  // sending lets the others on its thread have their turn now and then.
  void next(void (connection::*step)()) {
    if (stepping_) {
      nextStep_ = step;
      return;
    }
    stepping_ = true;
    struct reset {
      connection* c;
      ~reset() { c->stepping_ = false; }
    } guard{this};
    for (int round = 0; step != nullptr; ++round) {
      if (round == 16) {
        net::post(socket_.get_executor(), [self = shared_from_this(), step] { self->next(step); });
        return;
      }
      nextStep_ = nullptr;
      (this->*step)();
      step = nextStep_;
    }
  }

  // Ends our side first and drains what the client still sends for a moment,
  // so that closing with unread data does not reset the connection before
  // the client has read the answer.
  void lingeringClose() {
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::milliseconds(500));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](errorCode ec, std::size_t) {
      if (ec) return self->closeSocket();
      self->drain();
    });
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  net::steady_timer::time_point deadline_ = net::steady_timer::time_point::max();
  bool timerSet_ = false;  // a wait on timer_ is pending
  std::shared_ptr<serverCore> core_;
  Mutex fdMu_;  // closing the socket vs. the server's shutdownNow
  beast::flat_buffer buffer_;
  std::optional<requestParser> parser_;
  Response res_;
  std::string head_;  // the answer's head while it is written
  bool stepping_ = false;  // within next()
  void (connection::*nextStep_)() = nullptr;
  bool isHead_ = false;
  bool tooLarge_ = false;
  bool closeAfter_ = false;
  std::atomic<bool> idle_{false};
};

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
      if (core->closed) return;  // the shutdown of the listener woke us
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
    int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<connection>(std::move(socket), core);
    bool open;
    {
      MutexLock lock(core->mu);
      open = !core->closed;
    }
    if (open && admit(conn)) conn->start();
    accept();
  }

  // Counts `conn` among the live connections unless the cap is reached and
  // no idle connection can make room for it.
  bool admit(const std::shared_ptr<connection>& conn) {
    std::shared_ptr<connection> displaced;
    {
      MutexLock lock(core->liveMu);
      if (core->live.size() >= core->settings.maxConnections) {
        for (auto& [key, weak] : core->live) {
          auto c = weak.lock();
          if (c && c->idle()) {
            displaced = std::move(c);
            break;
          }
        }
        if (!displaced) return false;  // `conn` closes its socket as it goes
        core->live.erase(displaced.get());
      }
      core->live[conn.get()] = conn;
    }
    // Outside liveMu: the connection may be destroyed here, and its
    // destructor takes liveMu.
    if (displaced) displaced->shutdownNow();
    return true;
  }

  std::string acceptorAddress() const {
    errorCode ec;
    auto ep = acceptor.local_endpoint(ec);
    return ec ? std::string("127.0.0.1") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void stop() {
    std::unordered_map<connection*, std::shared_ptr<connection>> parked;
    {
      MutexLock lock(core->mu);
      if (core->closed) return;
      core->closed = true;
      parked.swap(core->parked);
    }
    // New connections stop here; the listening socket itself is closed with
    // the acceptor.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    std::vector<std::shared_ptr<connection>> open;
    {
      MutexLock lock(core->liveMu);
      open.reserve(core->live.size());
      for (auto& [key, weak] : core->live) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->shutdownNow();
    for (auto& ioc : contexts) ioc->stop();
    open.clear();
    parked.clear();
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
