#pragma once

// Everything the panel asks of the operating system, in one narrow
// interface: the real one goes to the kernel, tests put a simulated DRM
// device behind it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannix-ui/error.hpp"

namespace brannix::ui {

class DrmSystem {
 public:
  virtual ~DrmSystem() = default;

  // The entry names of a directory ("." and ".." left out).
  [[nodiscard]] virtual Result<std::vector<std::string>> list_directory(const std::string& path) = 0;
  // Opens a device node for reading and writing; the handle is the
  // caller's until close_device.
  [[nodiscard]] virtual Result<int> open_device(const std::string& path) = 0;
  virtual void close_device(int handle) = 0;
  // One DRM request with its argument structure; 0 or the errno value.
  [[nodiscard]] virtual int ioctl(int handle, unsigned long request, void* argument) = 0;
  // A shared read-write mapping of `length` bytes at `offset` of the device.
  [[nodiscard]] virtual Result<std::span<std::uint8_t>> map_shared(int handle, std::uint64_t length,
                                                                   std::uint64_t offset) = 0;
  virtual void unmap(std::span<std::uint8_t> mapping) = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // An environment variable's bytes, or nothing when it is unset.
  [[nodiscard]] virtual std::optional<std::string> environment(const char* name) = 0;
  // One line into the kernel log.
  virtual void kernel_log(std::string_view line) = 0;
};

// The kernel's DRM devices, the real clock and environment, the process's
// kernel-log writer.
[[nodiscard]] DrmSystem& real_drm_system();

}  // namespace brannix::ui
