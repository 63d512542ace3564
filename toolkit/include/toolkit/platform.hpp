#pragma once

// The platform the program provides to the toolkit: where windows come from
// and what time it is. One per process.

#include <chrono>
#include <memory>

#include "toolkit/fonts.hpp"

namespace brannix::tk {

class Window;

class Platform {
 public:
  virtual ~Platform() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Window>> create_window() = 0;
  // Monotonic time since the platform started.
  [[nodiscard]] virtual std::chrono::nanoseconds duration_since_start() const = 0;
};

// Installs the process's platform; a second installation ends the process.
void set_platform(std::unique_ptr<Platform> platform);
// The installed platform, or the error "no UI platform is installed".
[[nodiscard]] Result<Platform*> platform();

}  // namespace brannix::tk
