#pragma once

// The GUI's life on its one thread: the panel, the buttons and the root
// window, wired to the Controller, and the loop that turns buttons into
// keys, new state copies into root properties, and changes into frames.

#include <atomic>
#include <memory>

#include "core/base/newest_value.hpp"
#include "core/base/result.hpp"
#include "core/controller/state.hpp"
#include "gui/glue/button_keys.hpp"
#include "gui/glue/panel.hpp"
#include "gui/glue/state_mapping.hpp"

namespace brannix {

class Controller;
class InstallerWindow;

class GuiSession {
 public:
  // Opens the devices, shows the root window and registers with the
  // Controller, in that order; on failure nothing has been registered.
  [[nodiscard]] static Result<std::unique_ptr<GuiSession>> create(std::shared_ptr<Controller> controller,
                                                                  GuiDevices devices);
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  enum class Pass { go_on, quit };
  // One pass of the loop up to its wait: buttons, new copies, a frame when
  // something may have changed; the error when a frame cannot be shown.
  [[nodiscard]] Result<Pass> pass();
  void wait();
  // Passes and waits until the installer closes or a frame fails.
  [[nodiscard]] Result<void> run();

  [[nodiscard]] InstallerWindow& root() const { return *root_; }
  [[nodiscard]] GuiPanel& panel() { return gui_; }

 private:
  GuiSession(GuiDevices devices, GuiPanel gui) : devices_(std::move(devices)), gui_(std::move(gui)) {}
  [[nodiscard]] bool quit_requested() const { return quit_->load(); }
  [[nodiscard]] bool pump_buttons();

  GuiDevices devices_;
  GuiPanel gui_;
  std::shared_ptr<tk::Window> window_;
  std::shared_ptr<InstallerWindow> root_;
  std::shared_ptr<GuiShared> shared_ = std::make_shared<GuiShared>();
  std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
  // Only the newest copy waits for the loop, however long a frame stalls.
  std::shared_ptr<NewestValue<InstallerState>> newest_ = std::make_shared<NewestValue<InstallerState>>();
  KeyDebugSink key_debug_;
  bool first_pass_ = true;
};

}  // namespace brannix
