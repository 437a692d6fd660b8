#include "server/connection.h"

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http.hpp>

#include "server/http_date.h"

namespace tolmar::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using errorCode = beast::error_code;

struct connection::apiJob {
  Request request;
  Response response;
  requestTarget target;
  bool bodyTooLarge = false;
};

namespace {

// The peer went away, or a time limit closed the socket: there is no one to
// answer.
bool connectionLost(const errorCode& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::bad_descriptor || ec == net::error::broken_pipe ||
         ec == net::error::not_connected;
}

const std::string& currentDate() {
  // Formatted once a second, per I/O thread.
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now != cachedSecond) {
    cached = formatHTTPDate(now);
    cachedSecond = now;
  }
  return cached;
}

// Every answer says its length, so a kept-alive client knows where it ends;
// none is chunked.
void frame(Response& res, bool head, bool closeAfter) {
  const unsigned status = res.result_int();
  res.erase(http::field::transfer_encoding);
  if (status / 100 == 1 || status == 204 || status == 304) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else if (head) {
    if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
    res.body().clear();
  } else {
    res.content_length(res.body().size());
  }
  res.set(http::field::date, currentDate());
  res.keep_alive(!closeAfter);
}

}  // namespace

connection::connection(tcp::socket socket, std::shared_ptr<serverCore> core)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      timer_(socket_.get_executor()),
      core_(std::move(core)) {
  core_->alive.fetch_add(1, std::memory_order_relaxed);
  waitingForHeader(true);
}

connection::~connection() {
  MutexLock lock(core_->liveMu);
  core_->live.erase(this);
  core_->alive.fetch_sub(1, std::memory_order_relaxed);
}

void connection::start() {
  net::post(socket_.get_executor(), beast::bind_front_handler(&connection::readHeader, shared_from_this()));
}

void connection::closeSoon() {
  net::post(socket_.get_executor(), beast::bind_front_handler(&connection::close, shared_from_this()));
}

std::optional<connection::clock::time_point> connection::waitingForHeaderSince() const {
  const clock::rep since = waitingSince_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return clock::time_point(clock::duration(since));
}

bool connection::hasUnreadBytes() const {
  int unread = 0;
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
}

void connection::waitingForHeader(bool waiting) {
  waitingSince_.store(waiting ? clock::now().time_since_epoch().count() : 0, std::memory_order_relaxed);
}

// After an answer on a kept-alive connection. The idle time-out runs until
// the next request's first bytes; its header time-out counts from them.
void connection::waitForRequest() {
  waitingForHeader(true);
  if (buffer_.size() > 0) return readHeader();  // pipelined: already here
  setDeadline(settings().idleTimeout);
  socket_.async_read_some(buffer_.prepare(16384),
                          beast::bind_front_handler(&connection::onFirstBytes, shared_from_this()));
}

void connection::onFirstBytes(errorCode ec, std::size_t n) {
  if (ec) return close();
  clearDeadline();
  buffer_.commit(n);
  readHeader();
}

void connection::readHeader() {
  parser_.emplace();
  parser_->header_limit(settings().headerLimit);
  parser_->body_limit(settings().bodyLimit);
  tooLarge_ = false;
  closeAfter_ = false;
  // A header already read whole (pipelined, or in the first bytes) is taken
  // on at once; only one still arriving waits, under the header time-out.
  if (buffer_.size() > 0) {
    errorCode ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more && (ec || parser_->is_header_done())) return onHeader(ec);
  }
  setDeadline(settings().headerTimeout);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](errorCode ec, std::size_t) { self->onHeader(ec); });
}

void connection::onHeader(errorCode ec) {
  clearDeadline();
  waitingForHeader(false);
  if (ec == http::error::body_limit) {
    tooLarge_ = true;
    closeAfter_ = true;
    return dispatch();
  }
  if (ec == http::error::header_limit) {
    return answerError(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  if (connectionLost(ec)) return close();
  if (ec) return answerError(http::status::bad_request, "400 Bad Request");

  const Request& req = parser_->get();
  // Only a final "chunked" says where the body ends; anything else would
  // leave the rest of the stream ambiguous.
  if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
    return answerError(http::status::bad_request, "400 Bad Request");
  }
  if (parser_->is_done()) return dispatch();
  if (refusedBeforeBody()) return;
  const auto expect = req.find(http::field::expect);
  if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) return writeContinue();
  readBody();
}

// The API's gate may refuse a request on its head alone: then its body is
// never read (nor "100 Continue" sent), whatever its size, and the
// connection closes after the answer.
bool connection::refusedBeforeBody() {
  const Request& req = parser_->get();
  Response res;
  res.version(11);
  try {
    const auto target = core_->handler->route(req, res);
    if (!target || !core_->handler->refusesBeforeBody(ApiRequest{req, target->path, false}, res)) return false;
  } catch (const std::exception&) {
    return false;  // the whole request meets the same failure, and answers it
  }
  parser_.reset();
  res_ = std::move(res);
  isHead_ = false;
  closeAfter_ = true;
  write();
  return true;
}

void connection::writeContinue() {
  interim_ = {http::status::continue_, 11};
  http::async_write(socket_, interim_,
                    [self = shared_from_this()](errorCode ec, std::size_t) { self->onContinue(ec); });
}

void connection::onContinue(errorCode ec) {
  if (ec) return close();
  readBody();
}

// Piece by piece, so that a body that stops arriving is cut off by the stall
// time-out instead of holding its buffer for as long as the peer likes.
void connection::readBody() {
  setDeadline(settings().bodyStallTimeout);
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](errorCode ec, std::size_t) { self->onBody(ec); });
}

void connection::onBody(errorCode ec) {
  clearDeadline();
  if (!ec && !parser_->is_done()) return readBody();
  if (connectionLost(ec)) return close();
  if (ec) {
    // Over the limit or malformed: the API answers 413, then the connection
    // closes, as the rest of the body cannot be told from the next request.
    tooLarge_ = true;
    closeAfter_ = true;
  }
  dispatch();
}

void connection::dispatch() {
  Request req = parser_->release();
  parser_.reset();
  if (tooLarge_) req.body().clear();
  isHead_ = req.method() == http::verb::head;
  if (!req.keep_alive()) closeAfter_ = true;
  res_ = {};
  res_.version(11);
  std::optional<requestTarget> target;
  try {
    target = core_->handler->route(req, res_);
  } catch (const std::exception&) {
    return internalError();
  }
  if (!target) return write();
  auto job = std::make_shared<apiJob>();
  job->target = std::move(*target);
  job->bodyTooLarge = tooLarge_;
  job->response = std::move(res_);
  job->request = std::move(req);
  runAPI(std::move(job));
}

// The API may block for a whole plugin command, so its request gets an API
// thread to itself. Meanwhile the server holds the connection in `parked`,
// so that closing the server can still drop it.
void connection::runAPI(std::shared_ptr<apiJob> job) {
  {
    MutexLock lock(core_->mu);
    if (core_->closed) return;
    core_->parked[this] = shared_from_this();
  }
  // The core outlives the task: the server joins the pool before letting go.
  auto answer = [core = core_.get(), key = this, job] {
    try {
      core->handler->answerAPI(ApiRequest{job->request, job->target.path, job->bodyTooLarge}, job->target,
                               job->response);
    } catch (const std::exception&) {
      job->response = {};
      job->response.version(11);
      plainText(job->response, http::status::internal_server_error, "500 Internal Server Error");
    }
    std::shared_ptr<connection> owner;  // let go of after the lock
    MutexLock lock(core->mu);
    const auto it = core->parked.find(key);
    if (core->closed || it == core->parked.end()) return;
    owner = std::move(it->second);
    core->parked.erase(it);
    net::post(owner->socket_.get_executor(), [owner, job] { owner->finishAPI(job); });
  };
  bool posted = false;
  try {
    posted = core_->api.post(std::move(answer));
  } catch (const std::system_error&) {
    unpark();
    return internalError();
  }
  if (!posted) unpark();  // stopping: the connection goes with the server
}

void connection::finishAPI(const std::shared_ptr<apiJob>& job) {
  res_ = std::move(job->response);
  write();
}

void connection::unpark() {
  std::shared_ptr<connection> self;  // let go of after the lock
  MutexLock lock(core_->mu);
  const auto it = core_->parked.find(this);
  if (it == core_->parked.end()) return;
  self = std::move(it->second);
  core_->parked.erase(it);
}

void connection::internalError() {
  res_ = {};
  res_.version(11);
  closeAfter_ = true;
  plainText(res_, http::status::internal_server_error, "500 Internal Server Error");
  write();
}

void connection::answerError(http::status status, std::string_view message) {
  res_ = {};
  res_.version(11);
  isHead_ = false;
  closeAfter_ = true;
  plainText(res_, status, message);
  write();
}

void connection::write() {
  frame(res_, isHead_, closeAfter_);
  http::async_write(socket_, res_,
                    [self = shared_from_this()](errorCode ec, std::size_t) { self->onWrite(ec); });
}

void connection::onWrite(errorCode ec) {
  if (ec) return close();
  if (closeAfter_) return lingeringClose();
  res_ = {};
  waitForRequest();
}

// Ends our side first and reads what the client still sends for a moment:
// closing with unread data would reset the connection, and the reset can
// destroy the answer before the client has read it.
void connection::lingeringClose() {
  errorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  setDeadline(std::chrono::milliseconds(500));
  drain();
}

void connection::drain() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(16384),
                          [self = shared_from_this()](errorCode ec, std::size_t) { self->onDrain(ec); });
}

void connection::onDrain(errorCode ec) {
  if (ec) return close();
  drain();
}

void connection::close() {
  clearDeadline();
  errorCode ignored;  // closing, whatever the outcome
  socket_.close(ignored);
}

// The connection's one time limit: a new one replaces the last.
void connection::setDeadline(clock::duration limit) {
  deadline_ = clock::now() + limit;
  timer_.expires_at(deadline_);  // a wait already set ends as cancelled
  // Held weakly: the timer never keeps a connection alive.
  timer_.async_wait([weak = weak_from_this()](errorCode ec) {
    if (auto self = weak.lock()) self->onTimer(ec);
  });
}

void connection::clearDeadline() {
  deadline_ = clock::time_point::max();
  timer_.cancel();
}

void connection::onTimer(errorCode ec) {
  if (ec == net::error::operation_aborted) return;  // set again, cleared or closed
  // A wait that had already ended when the limit moved is not the limit.
  if (ec || deadline_ <= clock::now()) close();
}

}  // namespace tolmar::server
