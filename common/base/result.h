// Errors as values.
//
// An `Error` is a one-line message, optionally carrying the operating system's
// error number (errno) of the failure it describes, so that callers can tell
// "not found" from other failures without parsing text. `Result<T>` holds
// either a value or an error. Neither throws; both are cheap to move.
//
// Messages from the file system follow one shape: the operation, the path and
// the system's description in lower case, e.g.
//   "lstat /path/to/x: no such file or directory".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolmar {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // "<op> <path>: <description>" for a failed system call on a path. Control
  // characters of the path are written as escapes (\n, \t, \x1b), so the
  // message stays one line whatever a file is called.
  static Error fromErrno(std::string_view op, std::string_view path, int err) {
    std::string m;
    m.reserve(op.size() + path.size() + 40);
    m.append(op);
    if (!path.empty()) {
      m.push_back(' ');
      appendEscapingControls(m, path);
    }
    m.append(": ");
    m.append(describeErrno(err));
    return Error(std::move(m), err);
  }

  // The system's description of an error number, first letter in lower case.
  static std::string describeErrno(int err) {
    std::string d = std::strerror(err);
    if (!d.empty() && d[0] >= 'A' && d[0] <= 'Z' && !(d.size() > 1 && d[1] >= 'A' && d[1] <= 'Z')) {
      d[0] = static_cast<char>(d[0] - 'A' + 'a');
    }
    return d;
  }

  // A new error whose message is `context` followed by this one's
  // ("Cannot open TOLMAR window: " + cause). The errno is kept.
  Error wrap(std::string_view context) const {
    std::string m(context);
    m.append(message_);
    return Error(std::move(m), errno_);
  }

  // `text` with bytes below 32 and 127 written as \a \b \f \n \r \t \v or
  // \xHH; every other byte unchanged.
  static void appendEscapingControls(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 32 && b != 127) {
        out.push_back(c);
        continue;
      }
      out.push_back('\\');
      switch (c) {
        case '\a': out.push_back('a'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        case '\v': out.push_back('v'); break;
        default:
          out.push_back('x');
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
      }
    }
  }

  const std::string& message() const { return message_; }
  int sysErrno() const { return errno_; }
  bool notFound() const { return errno_ == ENOENT; }

 private:
  std::string message_;
  int errno_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{std::string()};
  bool failed_ = false;
};

// Success of a Result<void>.
inline Result<void> success() { return {}; }

}  // namespace tolmar
