#pragma once

// The program's platform for the UI toolkit: one window of the panel's
// size, and a monotonic clock. There is no event loop here; the GUI
// frontend feeds input and asks for frames itself.

#include <chrono>
#include <memory>

#include "toolkit/platform.hpp"

namespace brannix::tk {
class Window;
}

namespace brannix::ui {

class DevicePlatform final : public tk::Platform {
 public:
  DevicePlatform(std::shared_ptr<tk::Window> window, std::chrono::steady_clock::time_point start)
      : window(std::move(window)), start(start) {}

  // Every call hands out the one window.
  [[nodiscard]] tk::Result<std::shared_ptr<tk::Window>> create_window() override { return window; }
  [[nodiscard]] std::chrono::nanoseconds duration_since_start() const override {
    return std::chrono::steady_clock::now() - start;
  }

  std::shared_ptr<tk::Window> window;
  std::chrono::steady_clock::time_point start;
};

// Creates the 256x144 full-repaint window and installs the platform that
// holds it; returns the window. A second call ends the process.
[[nodiscard]] std::shared_ptr<tk::Window> install_platform();

}  // namespace brannix::ui
