// requestParser: Beast's request parser with a string body, except that a
// single header field too long for Beast's field storage (64 KiB) is
// reported as the header limit instead of thrown out of the I/O loop.
//
// One parser per request, used on its connection's thread only.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <stdexcept>

#include "server/http.h"

namespace tolmar::server {

class requestParser : public http::basic_parser<true> {
 public:
  requestParser() = default;

  const Request& get() const { return message_; }
  // The message read so far (header, and the body when it was read).
  Request release() { return std::move(message_); }

 private:
  using errorCode = boost::beast::error_code;
  using stringView = boost::beast::string_view;

  void on_request_impl(http::verb method, stringView methodText, stringView target, int version,
                       errorCode& ec) override {
    try {
      message_.target(target);
      if (method != http::verb::unknown) {
        message_.method(method);
      } else {
        message_.method_string(methodText);
      }
      message_.version(version);
    } catch (const std::exception&) {
      ec = http::error::header_limit;
    }
  }
  void on_response_impl(int, stringView, int, errorCode& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, stringView nameText, stringView value, errorCode& ec) override {
    try {
      message_.insert(name, nameText, value);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(errorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, errorCode&) override {
    // The body limit has already refused longer declared lengths.
    if (length) message_.body().reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(stringView body, errorCode&) override {
    message_.body().append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, stringView, errorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, stringView body, errorCode&) override {
    message_.body().append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(errorCode&) override {}

  Request message_;
};

}  // namespace tolmar::server
