#pragma once

// The root window's properties: their one list, and the same as plain
// values.

#include <memory>
#include <string>
#include <vector>

#include "gui/ui/gui_row.hpp"

namespace brannix {

// A row model as the glue hands it over: replaced as a whole, never edited
// in place. Null means no model has been set.
using GuiRowModel = std::shared_ptr<const std::vector<GuiRow>>;

// Pages chosen by `screen`.
inline constexpr int screen_main = 0;
inline constexpr int screen_list = 1;
inline constexpr int screen_details = 2;
inline constexpr int screen_dialog = 3;

// Every property of the root window, declared once: X(type, name, value a
// new window starts with, what the key handler does with it: `read`, `write`
// (reads and writes) or `none`). The window's tk::Property members, the
// plain-value struct below, the window's initial values and the key
// handler's accessors are all made from this list.
#define BRANNIX_ROOT_PROPERTIES(X)                                         \
  X(int, screen, screen_main, write)                                       \
  X(int, menu, 0, write)                                                   \
  X(int, cursor, 0, write)                                                 \
  X(bool, busy, false, read)                                               \
  X(bool, can_install, false, none)                                        \
  X(bool, finished, false, read)                                           \
  X(int, details_scroll_max, 0, read) /* mirrored from the details page */ \
  X(int, details_scroll, 0, write)                                         \
  X(std::string, details_text, {}, none)                                   \
  X(std::string, details_title, {}, none)                                  \
  X(std::string, device_line, {}, none)                                    \
  X(std::string, status_line, {}, none)                                    \
  X(bool, show_progress, false, none)                                      \
  X(bool, row_has_details, false, read)                                    \
  X(bool, list_refreshable, false, read)                                   \
  X(GuiRowModel, list_rows, {}, none)                                      \
  X(bool, list_multi, false, none)                                         \
  X(std::string, list_title, {}, none)                                     \
  X(float, progress, 0, none)                                              \
  X(std::string, dialog_cancel, {}, none)                                  \
  X(std::string, dialog_confirm, {}, none)                                 \
  X(int, dialog_scroll_max, 0, read) /* mirrored from the dialog page */   \
  X(int, dialog_scroll, 0, write)                                          \
  X(std::string, dialog_text, {}, none)                                    \
  X(std::string, dialog_title, {}, none)                                   \
  X(std::string, last_log, {}, none)                                       \
  X(GuiRowModel, main_rows, {}, none)

// The root's properties as plain values, each at its initial value; the
// key handler's tests use it as the root's whole state.
struct InstallerWindowProperties {
#define BRANNIX_ROOT_FIELD(type, name, initial, key) type name = initial;
  BRANNIX_ROOT_PROPERTIES(BRANNIX_ROOT_FIELD)
#undef BRANNIX_ROOT_FIELD

  friend bool operator==(const InstallerWindowProperties&, const InstallerWindowProperties&) = default;
};

// Rows of a model; 0 without one.
[[nodiscard]] inline int row_count(const GuiRowModel& model) {
  return model ? static_cast<int>(model->size()) : 0;
}

}  // namespace brannix
