/*
 * Maps one key's text to actions on the KeyHandlerRoot, by screen. Every key is first reported
 * through key_debug. The dialog screen takes all keys before the generic back keys; on the other
 * screens the back keys are handled first, then details scrolling, then the shared main and list
 * keys. The result tells the caller whether the key was consumed. The wrap helpers and
 * list_first_visible_row are also used by the window.
 */
#include "gui/ui/root_keys.hpp"

#include <algorithm>
#include <climits>

#include "gui/ui/root_properties.hpp"

namespace brannix {

namespace {

bool is_back_key(std::string_view text) {
  return text == key_backspace || text == key_escape || text == "z" || text == "Z";
}

bool is_either(std::string_view text, std::string_view lower, std::string_view upper) {
  return text == lower || text == upper;
}

// Moves `menu` or `cursor` and reports the new value read back.
void move_menu(KeyHandlerRoot& root, bool up) {
  const int count = root.main_row_count();
  // The new value is read back from the root instead of reused, so the callback reports whatever
  // the setter stored.
  root.set_menu(up ? wrap_up(root.menu(), count) : wrap_down(root.menu(), count));
  root.invoke_selection_changed(root.menu());
}

void move_cursor(KeyHandlerRoot& root, bool up) {
  const int count = root.list_row_count();
  root.set_cursor(up ? wrap_up(root.cursor(), count) : wrap_down(root.cursor(), count));
  root.invoke_selection_changed(root.cursor());
  // The glue may have touched the list while handling the move.
  root.invoke_rows_shown(list_first_visible_row(root.cursor(), root.list_row_count()), list_window_rows);
}

KeyResult handle_dialog_key(KeyHandlerRoot& root, std::string_view text) {
  if (text == key_up) {
    // Scrolling stops at 0 and at scroll_max, and the key is still accepted at either limit.
    if (root.dialog_scroll() >= 1)
      root.set_dialog_scroll(root.dialog_scroll() - 1);
    return KeyResult::accepted;
  }
  if (text == key_down) {
    if (root.dialog_scroll() < root.dialog_scroll_max())
      root.set_dialog_scroll(root.dialog_scroll() + 1);
    return KeyResult::accepted;
  }
  // Dialogs are handled before the generic back key, so z, Backspace and Escape cancel the dialog
  // instead of navigating.
  if (is_either(text, "b", "B") || text == key_return) {
    root.invoke_confirm();
    return KeyResult::accepted;
  }
  if (is_back_key(text)) {
    root.invoke_cancel();
    return KeyResult::accepted;
  }
  return KeyResult::rejected;
}

KeyResult handle_details_key(KeyHandlerRoot& root, std::string_view text) {
  if (text == key_up) {
    if (root.details_scroll() >= 1)
      root.set_details_scroll(root.details_scroll() - 1);
    return KeyResult::accepted;
  }
  if (text == key_down) {
    if (root.details_scroll() < root.details_scroll_max())
      root.set_details_scroll(root.details_scroll() + 1);
    return KeyResult::accepted;
  }
  return KeyResult::rejected;
}

}  // namespace

KeyResult handle_key_pressed(KeyHandlerRoot& root, std::string_view text) {
  root.invoke_key_debug(text, root.screen(), root.menu(), root.cursor());

  const int screen = root.screen();
  if (screen == screen_dialog)
    return handle_dialog_key(root, text);

  if (is_back_key(text)) {
    // On the main screen a back key does nothing but is still accepted; details returns to the
    // list locally without a callback.
    if (screen == screen_list)
      root.invoke_go_back();
    else if (screen == screen_details)
      root.set_screen(screen_list);
    return KeyResult::accepted;
  }
  if (screen == screen_details)
    return handle_details_key(root, text);
  // Any other screen value rejects every remaining key.
  if (screen != screen_main && screen != screen_list)
    return KeyResult::rejected;

  const bool on_main = screen == screen_main;
  if (is_either(text, "b", "B")) {
    if (!on_main)
      root.invoke_activate(root.cursor());
    else if (root.finished())
      root.invoke_request_reboot();
    else
      root.invoke_start_install();
    return KeyResult::accepted;
  }
  if (is_either(text, "x", "X")) {
    // The callback runs before the scroll reset and the screen change, so the glue sees the list
    // screen still current.
    if (!on_main && root.row_has_details()) {
      root.invoke_open_details(root.cursor());
      root.set_details_scroll(0);
      root.set_screen(screen_details);
    }
    return KeyResult::accepted;
  }
  if (is_either(text, "v", "V")) {
    // A refresh that is not possible now falls through and is rejected.
    if (!root.busy() && (on_main || root.list_refreshable())) {
      root.invoke_refresh();
      return KeyResult::accepted;
    }
    return KeyResult::rejected;
  }

  if (on_main) {
    if (text == key_up || text == key_down) {
      move_menu(root, text == key_up);
      return KeyResult::accepted;
    }
    if (text == key_return) {
      root.invoke_activate(root.menu());
      return KeyResult::accepted;
    }
    return KeyResult::rejected;
  }

  if (text == key_left) {
    root.invoke_go_back();
    return KeyResult::accepted;
  }
  if (text == key_up || text == key_down) {
    move_cursor(root, text == key_up);
    return KeyResult::accepted;
  }
  if (text == key_return) {
    root.invoke_activate(root.cursor());
    return KeyResult::accepted;
  }
  return KeyResult::rejected;
}

int list_first_visible_row(int cursor, int count) {
  const float window = static_cast<float>(list_window_rows);
  // Computed in float. Example: cursor 10, count 20 gives first 3, last_start 12, result 3; cursor
  // 19 gives 12; cursor 2 gives 0.
  const float first = std::max(static_cast<float>(cursor) - window + 1.0f, 0.0f);
  const float last_start = std::max(static_cast<float>(count) - window, 0.0f);
  const float row = std::min(first, last_start);
  // float(INT_MAX) rounds up past the int range.
  if (row >= static_cast<float>(INT_MAX))
    return INT_MAX;
  return static_cast<int>(row);
}

int wrap_up(int index, int count) {
  // Index 0, or any negative index, wraps to the last row; with count 0 the result is 0.
  if (index < 1)
    return std::max(count - 1, 0);
  return index - 1;
}

int wrap_down(int index, int count) {
  // Any index at or past the last row wraps to 0; with count 0 or 1 every index gives 0.
  if (index >= count - 1)
    return 0;
  return index + 1;
}

}  // namespace brannix
