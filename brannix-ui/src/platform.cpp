/*
 * Creates a fully repainted toolkit window at the gray panel's size, then installs a
 * DevicePlatform that holds it and its start time.
 */
#include "brannix-ui/platform.hpp"
#include "brannix-ui/render.hpp"
#include "toolkit/window.hpp"

namespace brannix::ui {

std::shared_ptr<tk::Window> install_platform() {
  auto window = tk::Window::create(tk::RepaintMode::full_repaint);
  window->set_size(gray_width, gray_height);
  auto start = std::chrono::steady_clock::now();
  tk::set_platform(std::make_unique<DevicePlatform>(window, start));
  return window;
}

}  // namespace brannix::ui
