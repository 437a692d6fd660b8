// uniqueFd: a file descriptor owned by one object and closed when it goes.
// Not shared between threads; move it to hand it over.
#pragma once

#include <unistd.h>

namespace tolmar::platform {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tolmar::platform
