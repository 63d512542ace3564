/*
 * Connects the installer window's callbacks to the controller and to the GUI's shared navigation
 * state. All closures share one Wiring, whose weak pointer to the window keeps the handlers stored
 * on that window from keeping it alive. Each handler takes a state snapshot and updates or copies
 * the navigation stack under nav_mutex. Loads are requested and the window is refreshed from that
 * copy after the lock is released.
 */
#include "gui/glue/callbacks.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/controller/controller.hpp"
#include "gui/ui/installer_window.hpp"

namespace brannix {

namespace {

std::size_t non_negative(int value) {
  // The window passes ints; a negative index is clamped to row 0, e.g. -1 gives 0.
  return static_cast<std::size_t>(std::max(value, 0));
}

// What every closure holds.
struct Wiring {
  std::weak_ptr<InstallerWindow> root;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<GuiShared> shared;

  // Steps 1-4 of an activation; locks one value at a time, except that
  // the row's action runs under the navigation lock.
  void activate(int row) const {
    // One snapshot serves both the screen before the action and the screen after it, so they
    // describe the same state.
    const InstallerState state = shared->snapshot();
    NavStack stack;
    ScreenView view = [&] {
      std::lock_guard lock(shared->nav_mutex);
      const ScreenView before = current_screen(shared->nav, state);
      // The cursor is set to the activated row before the action is applied, so the stack records
      // where the user was.
      shared->nav.set_cursor(non_negative(row));
      shared->nav.apply(activate_row(*controller, before, non_negative(row)));
      ScreenView after = current_screen(shared->nav, state);
      // A screen that names an initial cursor overrides the activated row.
      if (after.initial_cursor)
        shared->nav.set_cursor(*after.initial_cursor);
      // The copy lets loading and refreshing work on a consistent stack without holding nav_mutex.
      stack = shared->nav;
      return after;
    }();
    request_screen_load(*controller, view);
    // Loads data for whichever row the cursor now rests on, not for the activated row.
    request_row_load(*controller, view, stack.top().cursor);
    // If the window is gone, only the controller requests take effect.
    if (const auto window = root.lock())
      refresh_root_lists(*window, state, stack);
  }

  void go_back() const {
    const InstallerState state = shared->snapshot();
    NavStack stack;
    {
      std::lock_guard lock(shared->nav_mutex);
      (void)shared->nav.back();
      stack = shared->nav;
    }
    request_screen_load(*controller, current_screen(stack, state));
    if (const auto window = root.lock())
      refresh_root_lists(*window, state, stack);
  }

  void selection_changed(int index) const {
    NavStack stack;
    {
      std::lock_guard lock(shared->nav_mutex);
      shared->nav.set_cursor(non_negative(index));
      stack = shared->nav;
    }
    // At depth 1 the cursor is still stored, but row_has_details is left as it was.
    if (stack.depth() <= 1)
      return;
    const ScreenView view = current_screen(stack, shared->snapshot());
    const std::size_t row = non_negative(index);
    if (const auto window = root.lock())
      window->row_has_details = row < view.rows.size() && view.rows[row].details.has_value();
  }

  void rows_shown(int first, int count) const {
    const InstallerState state = shared->snapshot();
    const ScreenView view = current_screen(shared->nav_copy(), state);
    const std::size_t from = non_negative(first);
    // The range is clamped to the row count, e.g. first 8 and count 10 with 12 rows requests rows
    // 8 to 11.
    const std::size_t to = std::min(from + non_negative(count), view.rows.size());
    for (std::size_t row = from; row < to; ++row)
      request_row_load(*controller, view, row);
  }

  void open_details(int row) const {
    const InstallerState state = shared->snapshot();
    const ScreenView view = current_screen(shared->nav_copy(), state);
    const std::size_t index = non_negative(row);
    // Rows out of range or without details leave details_key unchanged.
    if (index >= view.rows.size() || !view.rows[index].details)
      return;
    // details_key is written and the window refreshed under details_mutex, so both use the same
    // key.
    std::lock_guard lock(shared->details_mutex);
    shared->details_key = view.rows[index].details;
    if (const auto window = root.lock())
      refresh_root_details(*window, state, shared->details_key);
  }

  // The prompt the user saw is the one of the last copy shown: a newer one
  // for another device must not be confirmed unseen.
  void confirm() const {
    const InstallerState state = shared->snapshot();
    if (state.prompt)
      controller->confirm_prompt(state.prompt->device);
  }
};

}  // namespace

void set_root_callbacks(const std::shared_ptr<InstallerWindow>& root, std::shared_ptr<Controller> controller,
                        std::shared_ptr<GuiShared> shared) {
  // One const Wiring is shared by every handler, so all of them use the same controller and shared
  // state.
  const auto wiring = std::make_shared<const Wiring>(Wiring{root, std::move(controller), std::move(shared)});
  root->request_reboot.set_handler([wiring] { wiring->controller->request_reboot(); });
  root->start_install.set_handler([wiring] { wiring->controller->start_install(); });
  root->confirm.set_handler([wiring] { wiring->confirm(); });
  // Cancelling only takes the prompt away; its value is discarded.
  root->cancel.set_handler([wiring] { (void)wiring->controller->take_prompt(); });
  root->refresh.set_handler([wiring] { wiring->controller->refresh_catalog(); });
  root->activate.set_handler([wiring](int row) { wiring->activate(row); });
  root->go_back.set_handler([wiring] { wiring->go_back(); });
  root->selection_changed.set_handler([wiring](int index) { wiring->selection_changed(index); });
  root->rows_shown.set_handler([wiring](int first, int count) { wiring->rows_shown(first, count); });
  root->open_details.set_handler([wiring](int row) { wiring->open_details(row); });
}

void set_key_debug_callback(InstallerWindow& root, KeyDebugSink sink) {
  // The sink moves into the handler, which owns it from then on.
  root.key_debug.set_handler([sink = std::move(sink)](const std::string& text, int screen, int menu, int cursor) {
    // The key text goes to a terminal: its control characters replaced.
    sink(fmt::format("gui key: text=<{}> screen={} menu={} cursor={}\n", replace_control_chars(text), screen, menu,
                     cursor));
  });
}

}  // namespace brannix
