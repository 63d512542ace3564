#pragma once

// MenuRow: one entry of the main menu, 250x16: the label on the left, the
// detail in a light-gray value box (or as plain right-aligned text for the
// bundle row), and the selection frame while it is the selected entry.

#include <toolkit/toolkit.hpp>

#include "gui/ui/gui_row.hpp"

namespace brannix {

class InstallerWindow;

class MenuRow : public tk::Element {
 public:
  MenuRow(InstallerWindow& root, int index, tk::Repeater<GuiRow>::RowGetter row);

  tk::Property<std::string> label;
  tk::Property<std::string> detail;
  tk::Property<bool> selects_bundle;
  tk::Property<bool> dim;
  tk::Property<bool> selected;
};

}  // namespace brannix
