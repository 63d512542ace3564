#pragma once

// One row of the on-device interface's two row models (`main-rows` and
// `list-rows`), built by the glue from a menu item. Only what the rows draw
// is copied; the item's action and keys stay with the menu model.

#include <string>

namespace brannix {

struct GuiRow {
  std::string label;
  std::string detail;  // may be empty
  int check = 0;       // 0 no check box, 1 empty box, 2 ticked box
  int icon = 0;        // 0 none, 1 the first icon, 2 the second icon
  bool selects_bundle = false;
  bool dim = false;      // an inert placeholder row
  bool submenu = false;  // the row opens a screen

  friend bool operator==(const GuiRow&, const GuiRow&) = default;
};

}  // namespace brannix
