#pragma once

// Key handling of the root window. Keys arrive as the text of a key event;
// the handler moves the root's selection and scroll values, switches
// between the list and the details page, and leaves everything that changes
// the installer to the callbacks.

#include <string_view>

#include "gui/ui/root_properties.hpp"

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
// without a handler does nothing. Implementations make the property part
// from the list with BRANNIX_KEY_OVERRIDE_{key} (below).
class KeyHandlerRoot {
 public:
  virtual ~KeyHandlerRoot() = default;

  // `name()` for every property the handler reads, and `set_name(value)`
  // as well for those it writes.
#define BRANNIX_KEY_ACCESS_none(type, name)
#define BRANNIX_KEY_ACCESS_read(type, name) [[nodiscard]] virtual type name() const = 0;
#define BRANNIX_KEY_ACCESS_write(type, name) \
  BRANNIX_KEY_ACCESS_read(type, name) virtual void set_##name(type value) = 0;
#define BRANNIX_KEY_ACCESS(type, name, initial, key) BRANNIX_KEY_ACCESS_##key(type, name)
  BRANNIX_ROOT_PROPERTIES(BRANNIX_KEY_ACCESS)
#undef BRANNIX_KEY_ACCESS
#undef BRANNIX_KEY_ACCESS_write
#undef BRANNIX_KEY_ACCESS_read
#undef BRANNIX_KEY_ACCESS_none

  // Derived from the row models.
  [[nodiscard]] virtual int main_row_count() const = 0;
  [[nodiscard]] virtual int list_row_count() const = 0;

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

// The overrides of one property's accessors, for an implementation of
// KeyHandlerRoot: `get(name)` reads the property and `set(name, value)`
// writes it (function-like macros of the implementation). Expand it over
// the list as
//   #define X(type, name, initial, key) BRANNIX_KEY_OVERRIDE_##key(type, name, GET, SET)
//   BRANNIX_ROOT_PROPERTIES(X)
#define BRANNIX_KEY_OVERRIDE_none(type, name, get, set)
#define BRANNIX_KEY_OVERRIDE_read(type, name, get, set) \
  type name() const override {                          \
    return get(name);                                   \
  }
#define BRANNIX_KEY_OVERRIDE_write(type, name, get, set)                                 \
  BRANNIX_KEY_OVERRIDE_read(type, name, get, set) void set_##name(type value) override { \
    set(name, value);                                                                    \
  }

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
