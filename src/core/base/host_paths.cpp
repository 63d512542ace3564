/*
 * Keeps one process-wide HostPaths behind a mutex: host_paths returns a copy taken under the lock,
 * and ScopedHostRoot swaps a new root in and puts the previous one back when it ends, so nested
 * scopes restore correctly only when they end in reverse order.
 */
#include "core/base/host_paths.hpp"

#include <mutex>
#include <utility>

#include "core/base/invariant.hpp"

namespace brannix {

namespace {

std::mutex current_lock;

HostPaths& current() {
  static HostPaths paths;
  return paths;
}

HostPaths exchange_current(HostPaths next) {
  std::lock_guard guard(current_lock);
  return std::exchange(current(), std::move(next));
}

}  // namespace

HostPaths::HostPaths(std::string root) : root_(std::move(root)) {
  must(!root_.empty(), "host paths: empty root");
  // Trailing slashes are trimmed but a lone "/" is kept: "/tmp/fix//" becomes "/tmp/fix".
  while (root_.size() > 1 && root_.back() == '/')
    root_.pop_back();
}

std::string HostPaths::real(std::string_view logical) const {
  must(!logical.empty() && logical.front() == '/', "host paths: logical path must be absolute");
  if (root_ == "/")
    return std::string(logical);
  // Root "/tmp/fix" with "/sys/block" gives "/tmp/fix/sys/block"; the logical path's own leading
  // slash joins the two.
  return root_ + std::string(logical);
}

HostPaths host_paths() {
  std::lock_guard guard(current_lock);
  return current();
}

ScopedHostRoot::ScopedHostRoot(std::string root) : previous_(exchange_current(HostPaths(std::move(root)))) {}

ScopedHostRoot::~ScopedHostRoot() {
  (void)exchange_current(std::move(previous_));
}

}  // namespace brannix
