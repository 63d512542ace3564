#pragma once

// The root window's properties as plain values, each at the value a new
// window starts with. The window's own properties are initialised from it;
// the key handler's tests use it as the root's whole state.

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

struct InstallerWindowProperties {
  int screen = screen_main;
  int menu = 0;
  int cursor = 0;
  bool busy = false;
  bool can_install = false;
  bool finished = false;
  int details_scroll_max = 0;
  int details_scroll = 0;
  std::string details_text;
  std::string details_title;
  std::string device_line;
  std::string status_line;
  bool show_progress = false;
  bool row_has_details = false;
  bool list_refreshable = false;
  GuiRowModel list_rows;
  bool list_multi = false;
  std::string list_title;
  float progress = 0;
  std::string dialog_cancel;
  std::string dialog_confirm;
  int dialog_scroll_max = 0;
  int dialog_scroll = 0;
  std::string dialog_text;
  std::string dialog_title;
  std::string last_log;
  GuiRowModel main_rows;

  friend bool operator==(const InstallerWindowProperties&,
                         const InstallerWindowProperties&) = default;
};

// Rows of a model; 0 without one.
[[nodiscard]] inline int row_count(const GuiRowModel& model) {
  return model ? static_cast<int>(model->size()) : 0;
}

}  // namespace brannix
