#pragma once

// The Brannix One's buttons: evdev input devices found through sysfs, read
// without blocking, their key records turned into a queue of presses and
// releases.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "brannix-ui/error.hpp"
#include "brannix-ui/owned_fd.hpp"

namespace brannix::ui {

enum class Button : std::uint8_t { Up, Down, Left, Right, Ok, Back, AppSwitch, Ptt, Escape, View, Power, Edit, Run };

// "Up", "AppSwitch", ...
[[nodiscard]] std::string_view button_name(Button button);

struct ButtonEvent {
  bool pressed = false;  // false: released
  Button button = Button::Up;

  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};

class ButtonReader {
 public:
  // The raw descriptors, for waiting until one is readable.
  [[nodiscard]] std::vector<int> fds() const;

 private:
  explicit ButtonReader(std::vector<OwnedFd> devices) : devices_(std::move(devices)) {}
  friend struct ButtonAccess;

  std::vector<OwnedFd> devices_;  // in the order of their sorted paths
  std::deque<ButtonEvent> queue_;
  std::array<std::uint8_t, 768> buffer_{};  // 32 kernel input records
};

// Opens every input device whose sysfs name starts with "Brannix One" and
// contains "Buttons". `root` prefixes /sys and /dev ("/" on the board, a
// fixture tree in tests).
[[nodiscard]] Result<ButtonReader> open_buttons(std::string_view root = "/");

// The oldest pending event; the devices are read only when none is queued.
[[nodiscard]] std::optional<ButtonEvent> read_button_events(ButtonReader& reader);

}  // namespace brannix::ui
