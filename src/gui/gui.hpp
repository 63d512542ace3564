#pragma once

// What the entry point uses of the on-device GUI frontend.

#include <memory>

#include "core/base/result.hpp"

namespace brannix {

class Controller;

// True when /dev/dri can be read and holds an entry whose name starts with
// "card". Never fails: a missing or unreadable directory is no display.
[[nodiscard]] bool drm_device_present();

// The GUI, prepared and ready to run its loop on the calling thread.
class GuiFrontend {
 public:
  // Opens the panel and the buttons, builds the root window and registers
  // with the Controller; on failure nothing has been registered.
  [[nodiscard]] static Result<GuiFrontend> create(std::shared_ptr<Controller> controller);

  GuiFrontend(GuiFrontend&&) noexcept;
  GuiFrontend& operator=(GuiFrontend&&) noexcept;
  ~GuiFrontend();

  // Runs the GUI loop until the installer closes or a frame cannot be
  // shown.
  [[nodiscard]] Result<void> run();

 private:
  struct Prepared;
  explicit GuiFrontend(std::unique_ptr<Prepared> prepared);
  std::unique_ptr<Prepared> prepared;
};

// GuiFrontend::create, then GuiFrontend::run; the first error.
[[nodiscard]] Result<void> run_gui(std::shared_ptr<Controller> controller);

}  // namespace brannix
