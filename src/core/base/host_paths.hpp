#pragma once

// System paths (/sys, /proc, /dev, /run) are reached through one small
// object with a root prefix: "/" on the board, a fixture tree in tests.
// Messages always show the logical path; only the open call sees the real
// one.

#include <string>
#include <string_view>

namespace brannix {

class HostPaths {
 public:
  HostPaths() = default;
  explicit HostPaths(std::string root);

  // The root prefix ("/" in production).
  [[nodiscard]] const std::string& root() const { return root_; }

  // The real path of an absolute logical path ("/sys/block" below root).
  [[nodiscard]] std::string real(std::string_view logical) const;

 private:
  std::string root_ = "/";
};

// The process-wide host paths; "/" unless a test overrides them. A copy,
// so that a test swapping the root cannot pull it from under a reader on
// another thread.
[[nodiscard]] HostPaths host_paths();

// Test seam: points host_paths() at a fixture tree while it lives.
class ScopedHostRoot {
 public:
  explicit ScopedHostRoot(std::string root);
  ~ScopedHostRoot();
  ScopedHostRoot(const ScopedHostRoot&) = delete;
  ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;

 private:
  HostPaths previous_;
};

}  // namespace brannix
