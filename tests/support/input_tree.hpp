#pragma once

// A /sys/class/input tree and /dev/input FIFOs standing in for the evdev
// nodes: opened for reading without blocking, they behave as an idle
// device does, and a test writes kernel records into them.

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "brannix-ui/owned_fd.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {

static_assert(sizeof(input_event) == 24, "the reader expects the 64-bit kernel record");

// One kernel input record as the device hands it out.
inline std::string input_record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event event{};
  event.time.tv_sec = 1700000000;
  event.time.tv_usec = 250000;
  event.type = type;
  event.code = code;
  event.value = value;
  return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

inline std::string key_record(std::uint16_t code, std::int32_t value) {
  return input_record(EV_KEY, code, value);
}
inline std::string sync_record() {
  return input_record(EV_SYN, SYN_REPORT, 0);
}

class InputTree {
 public:
  InputTree() : dir_("brannix-ui-input") {
    dir_.mkdir("sys/class/input");
    dir_.mkdir("dev/input");
  }

  void add(const std::string& entry, std::string_view name, bool node = true) {
    dir_.write("sys/class/input/" + entry + "/device/name", name);
    if (node) {
      EXPECT_EQ(::mkfifo(node_path(entry).c_str(), 0600), 0);
    }
  }

  [[nodiscard]] std::string node_path(const std::string& entry) const {
    return (dir_ / ("dev/input/" + entry)).string();
  }
  [[nodiscard]] std::string root() const { return dir_.str(); }

  // The writing end; the reader must have opened the node first.
  [[nodiscard]] ui::OwnedFd writer(const std::string& entry) const {
    ui::OwnedFd fd(::open(node_path(entry).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << entry;
    return fd;
  }

 private:
  TempDir dir_;
};

inline void send(const ui::OwnedFd& fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

}  // namespace brannix::test
