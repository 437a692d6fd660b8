// One accepted connection of the editor web server, from its first byte to
// its close, and what the server and its connections share.
//
// A connection runs its steps on the one I/O thread of its context, one
// request after the other: read the header (within the header time-out,
// counted from the connection or, on a kept-alive connection, from the first
// byte of the next request), read the body (each piece within the body stall
// time-out), answer, then wait for the next request (at most the idle
// time-out). Requests that the API claims run on an API thread and their
// answer is posted back. Answers are written by Beast's serializer with
// Content-Length framing; a malformed request, a body over the limit and
// "Connection: close" close the connection after their answer.
//
// The server holds each connection only weakly (in `live`), except while the
// API answers for it (in `parked`), so that closing the server drops it.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/base/result.h"
#include "common/base/thread_annotations.h"
#include "server/editor_handler.h"
#include "server/request_parser.h"
#include "server/web_server.h"
#include "server/worker_pool.h"

namespace tolmar::server {

class connection;

// Shared by the server, its connections and the API threads. It may outlive
// the I/O contexts (an API thread can hold it for minutes), so whatever
// posts to a context checks `closed` under `mu` first.
struct serverCore {
  std::shared_ptr<const editorHandler> handler;
  serverSettings settings;

  Mutex mu;
  bool closed TOLMAR_GUARDED_BY(mu) = false;
  std::unordered_map<connection*, std::shared_ptr<connection>> parked TOLMAR_GUARDED_BY(mu);
  std::optional<Error> acceptError TOLMAR_GUARDED_BY(mu);

  // A connection's destructor takes `liveMu`, so no connection may be let go
  // of while it is held.
  Mutex liveMu;
  std::unordered_map<connection*, std::weak_ptr<connection>> live TOLMAR_GUARDED_BY(liveMu);

  // Connections not yet destroyed, displaced ones still closing included:
  // about the sockets the server holds open.
  std::atomic<std::size_t> alive{0};

  // The API's threads; the server stops them before it lets go of the core.
  workerPool api;

  serverCore(std::shared_ptr<const editorHandler> h, serverSettings s, workerLimits apiLimits)
      : handler(std::move(h)), settings(s), api(apiLimits) {}
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  using clock = std::chrono::steady_clock;

  connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<serverCore> core);
  ~connection();

  // Starts reading the first request, on the connection's own thread.
  void start();

  // From any thread: ends the connection on its own thread.
  void closeSoon();

  // From any thread: since when the connection has waited for a whole
  // request header, or nothing while it has one (until it waits for the
  // next).
  std::optional<clock::time_point> waitingForHeaderSince() const;

  // From any thread: whether bytes wait in the socket that the connection
  // has not read yet, as when a client sent its request at once and the
  // connection's thread has not got to it. A hint, stale as soon as given.
  bool hasUnreadBytes() const;

 private:
  struct apiJob;

  void waitForRequest();
  void onFirstBytes(boost::beast::error_code ec, std::size_t n);
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  bool refusedBeforeBody();
  void writeContinue();
  void onContinue(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void dispatch();
  void runAPI(std::shared_ptr<apiJob> job);
  void finishAPI(const std::shared_ptr<apiJob>& job);
  void unpark();
  void internalError();
  void answerError(boost::beast::http::status status, std::string_view message);
  void write();
  void onWrite(boost::beast::error_code ec);
  void lingeringClose();
  void drain();
  void onDrain(boost::beast::error_code ec);
  void close();
  void setDeadline(clock::duration limit);
  void clearDeadline();
  void onTimer(boost::beast::error_code ec);

  void waitingForHeader(bool waiting);
  const serverSettings& settings() const { return core_->settings; }

  boost::asio::ip::tcp::socket socket_;
  // The socket's descriptor, for hasUnreadBytes on other threads; once the
  // socket is closed, the number may name another file, which only makes
  // the hint wrong.
  const int fd_;
  boost::asio::steady_timer timer_;
  clock::time_point deadline_ = clock::time_point::max();
  std::shared_ptr<serverCore> core_;
  boost::beast::flat_buffer buffer_;
  std::optional<requestParser> parser_;
  Response res_;
  boost::beast::http::response<boost::beast::http::empty_body> interim_;
  bool isHead_ = false;
  bool tooLarge_ = false;
  bool closeAfter_ = false;
  // clock ticks since its epoch; 0 while no header is awaited
  std::atomic<clock::rep> waitingSince_{0};
};

}  // namespace tolmar::server
