#include "core/base/host_paths.hpp"

#include "core/base/invariant.hpp"

namespace brannix {

namespace {

HostPaths& current() {
  static HostPaths paths;
  return paths;
}

}  // namespace

HostPaths::HostPaths(std::string root) : root_(std::move(root)) {
  must(!root_.empty(), "host paths: empty root");
  while (root_.size() > 1 && root_.back() == '/')
    root_.pop_back();
}

std::string HostPaths::real(std::string_view logical) const {
  must(!logical.empty() && logical.front() == '/', "host paths: logical path must be absolute");
  if (root_ == "/")
    return std::string(logical);
  return root_ + std::string(logical);
}

const HostPaths& host_paths() {
  return current();
}

ScopedHostRoot::ScopedHostRoot(std::string root) : previous_(current()) {
  current() = HostPaths(std::move(root));
}

ScopedHostRoot::~ScopedHostRoot() {
  current() = previous_;
}

}  // namespace brannix
