/*
 * Holds one descriptor in a move-only owner that resets it when the owner is destroyed or assigned
 * to; -1 means no descriptor.
 */
#pragma once

// A file descriptor closed when its owner goes.

#include <utility>

namespace brannix::ui {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Moving leaves the source at -1, so only one owner resets a given descriptor; the self-check
  // stops self-assignment from resetting the descriptor it keeps.
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace brannix::ui
