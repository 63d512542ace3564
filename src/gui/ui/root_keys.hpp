#pragma once

// Key handling of the root window. Keys arrive as the text of a key event;
// the handler moves the root's selection and scroll values, switches
// between the list and the details page, and leaves everything that changes
// the installer to the callbacks.

#include <string_view>

namespace brannix {

// Key texts (the toolkit's codes for the arrows, control characters for
// the editing keys).
inline constexpr std::string_view key_up = "\uF700";
inline constexpr std::string_view key_down = "\uF701";
inline constexpr std::string_view key_left = "\uF702";
inline constexpr std::string_view key_right = "\uF703";
inline constexpr std::string_view key_return = "\n";
inline constexpr std::string_view key_backspace = "\b";
inline constexpr std::string_view key_escape = "\x1b";

// Rows of the list window on the selection page.
inline constexpr int list_window_rows = 8;

// What the key handler reads, writes and invokes on the root window. The
// window implements it over its own properties and callbacks; a callback
// without a handler does nothing.
class KeyHandlerRoot {
public:
  virtual ~KeyHandlerRoot() = default;

  [[nodiscard]] virtual int screen() const = 0;
  [[nodiscard]] virtual int menu() const = 0;
  [[nodiscard]] virtual int cursor() const = 0;
  [[nodiscard]] virtual bool busy() const = 0;
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual bool row_has_details() const = 0;
  [[nodiscard]] virtual bool list_refreshable() const = 0;
  [[nodiscard]] virtual int details_scroll() const = 0;
  [[nodiscard]] virtual int details_scroll_max() const = 0;
  [[nodiscard]] virtual int dialog_scroll() const = 0;
  [[nodiscard]] virtual int dialog_scroll_max() const = 0;
  [[nodiscard]] virtual int main_row_count() const = 0;
  [[nodiscard]] virtual int list_row_count() const = 0;

  virtual void set_screen(int value) = 0;
  virtual void set_menu(int value) = 0;
  virtual void set_cursor(int value) = 0;
  virtual void set_details_scroll(int value) = 0;
  virtual void set_dialog_scroll(int value) = 0;

  virtual void invoke_key_debug(std::string_view text, int screen, int menu, int cursor) = 0;
  virtual void invoke_activate(int row) = 0;
  virtual void invoke_go_back() = 0;
  virtual void invoke_confirm() = 0;
  virtual void invoke_cancel() = 0;
  virtual void invoke_selection_changed(int index) = 0;
  virtual void invoke_rows_shown(int first, int count) = 0;
  virtual void invoke_request_reboot() = 0;
  virtual void invoke_start_install() = 0;
  virtual void invoke_refresh() = 0;
  virtual void invoke_open_details(int row) = 0;
};

enum class KeyResult { accepted, rejected };

// The root's key-pressed handler.
KeyResult handle_key_pressed(KeyHandlerRoot& root, std::string_view text);

// First row of the eight-row list window for a cursor over `count` rows:
// min(max(cursor - 8 + 1, 0), max(count - 8, 0)), computed in single
// precision as the page geometry is, truncated toward zero.
[[nodiscard]] int list_first_visible_row(int cursor, int count);

// Selection moves with wrap-around over `count` rows.
[[nodiscard]] int wrap_up(int index, int count);
[[nodiscard]] int wrap_down(int index, int count);

}  // namespace brannix
