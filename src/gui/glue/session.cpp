/*
 * Builds the GUI session and runs its loop. create opens the panel, installs the platform, then
 * builds and shows the root window before it wires callbacks and Controller subscriptions. State
 * copies from the Controller reach the loop through newest_, which holds only the latest one, and
 * on_exit sets quit_. Each pass pumps buttons, applies any new copy and commits a frame; run
 * alternates pass and wait until quit or a frame error.
 */
#include "gui/glue/session.hpp"

#include <fmt/format.h>

#include "core/controller/controller.hpp"
#include "gui/glue/button_keys.hpp"
#include "gui/glue/callbacks.hpp"
#include "gui/ui/installer_window.hpp"

namespace brannix {

Result<std::unique_ptr<GuiSession>> GuiSession::create(std::shared_ptr<Controller> controller, GuiDevices devices) {
  const Options& options = controller->options();
  auto gui = open_gui_panel(devices, options.kms_device, options.debug_keys);
  if (!gui)
    return fail(gui.error());
  // The constructor is private, so plain new is used here rather than make_unique.
  std::unique_ptr<GuiSession> session(new GuiSession(std::move(devices), std::move(*gui)));
  session->window_ = session->devices_.install_platform();
  auto root = root_window_new();
  if (!root)
    return fail(root.error());
  session->root_ = std::move(*root);
  session->root_->window()->show();

  if (session->gui_.debug_keys) {
    std::FILE* err = session->devices_.err;
    // The sink captures only the FILE pointer and flushes after each line.
    session->key_debug_ = [err](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), err);
      std::fflush(err);
    };
    set_key_debug_callback(*session->root_, session->key_debug_);
  }
  {
    // Seeded before the callbacks are set, so they read the Controller's current state rather than
    // a default one.
    std::lock_guard lock(session->shared_->snapshot_mutex);
    session->shared_->last_snapshot = controller->snapshot();
  }
  set_root_callbacks(session->root_, controller, session->shared_);
  // The closures hold their own shared_ptrs to quit_ and newest_, not to the session; put's result
  // is discarded.
  controller->on_exit([quit = session->quit_] { quit->store(true); });
  controller->subscribe([newest = session->newest_](InstallerState state) { (void)newest->put(std::move(state)); });
  return session;
}

GuiSession::~GuiSession() {
  newest_->close();
}

bool GuiSession::pump_buttons() {
  if (!gui_.buttons)
    return false;
  return pump_gui_buttons(*gui_.buttons, *root_->window(), key_debug_);
}

Result<GuiSession::Pass> GuiSession::pass() {
  if (quit_requested())
    return Pass::quit;
  const bool dispatched = pump_buttons();
  std::optional<InstallerState> copy = newest_->take();
  if (!copy) {
    if (quit_requested())
      return Pass::quit;
    // Without a new copy, a pass after the first that dispatched no button skips the redraw and
    // the commit.
    if (!first_pass_ && !dispatched)
      return Pass::go_on;
  }
  if (copy)
    apply_snapshot(*shared_, *root_, *copy);
  if (quit_requested())
    return Pass::quit;
  first_pass_ = false;
  root_->window()->request_redraw();
  // A redraw is requested before each commit, so the frame is rendered even when the new copy
  // changed nothing.
  if (auto committed = commit_gui_frame(gui_, *root_->window()); !committed)
    return fail(fmt::format("panel commit: {}", committed.error()));
  return Pass::go_on;
}

void GuiSession::wait() {
  gui_frame_wait(gui_, devices_.err);
  first_pass_ = false;
}

Result<void> GuiSession::run() {
  for (;;) {
    auto passed = pass();
    if (!passed)
      return fail(passed.error());
    if (*passed == Pass::quit)
      return {};
    wait();
  }
}

}  // namespace brannix
