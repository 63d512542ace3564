#pragma once

// A loop device over an image file, for tests that need a real block
// device. It is attached with auto-clear, so the kernel detaches it even
// when the test process dies; the destructor detaches it at once.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix::test {

// How a loop device shows its image: the logical block size it reports,
// the window of the image it covers (a partition of a disk image), and
// whether it is read-only.
struct LoopSettings {
  std::uint32_t block_size = 512;
  std::uint64_t offset = 0;
  std::uint64_t size_limit = 0;  // 0: to the end of the image
  bool read_only = false;
  // Detached by the kernel when its last user closes it. Loops that must
  // outlive the process that made them (a partprobe stand-in) turn it off
  // and are detached by whoever records them.
  bool auto_clear = true;
};

class LoopDevice {
 public:
  // Attaches `image` to the next free loop device.
  [[nodiscard]] static Result<LoopDevice> attach(const std::filesystem::path& image, const LoopSettings& settings = {});
  // Takes over a loop device attached earlier (by number), to detach it.
  [[nodiscard]] static Result<LoopDevice> adopt(const std::string& path);

  LoopDevice(LoopDevice&&) noexcept = default;
  LoopDevice& operator=(LoopDevice&&) noexcept = default;
  ~LoopDevice();

  [[nodiscard]] const std::string& path() const { return path_; }  // "/dev/loopN"
  [[nodiscard]] dev_t device_number() const { return device_number_; }
  // Detaches now; the error says why the kernel refused.
  [[nodiscard]] Result<void> detach();
  // Keeps the device attached after this object is gone.
  void release() { fd_.reset(); }

 private:
  LoopDevice(Fd fd, std::string path, dev_t device_number)
      : fd_(std::move(fd)), path_(std::move(path)), device_number_(device_number) {}

  Fd fd_;
  std::string path_;
  dev_t device_number_ = 0;
};

// Why loop-device tests cannot run here, or empty when they can.
[[nodiscard]] std::string loop_devices_unavailable();

// The loop devices ("loop3") whose backing file's path begins with
// `path`: an image, or a folder of them; also when the file is gone.
[[nodiscard]] std::vector<std::string> loops_backed_by(const std::filesystem::path& path);

// A sparse image file of `size` bytes, all zeros.
[[nodiscard]] Result<void> make_image(const std::filesystem::path& image, std::uint64_t size);
// The same holding an ext4 filesystem with a copy of `files` (mkfs.ext4 -d).
[[nodiscard]] Result<void> make_ext4_image(const std::filesystem::path& image, std::uint64_t size,
                                           const std::filesystem::path& files);

// `size` bytes of an image file from `offset`, as a disk would show them;
// a read that comes short is a test failure, and the rest stays zero.
[[nodiscard]] std::string read_image_window(const std::filesystem::path& image, std::uint64_t offset, std::size_t size);

}  // namespace brannix::test
