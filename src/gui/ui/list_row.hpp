#pragma once

// ListRow: one entry of the selection list, 244x13: an optional check box,
// the label, an optional detail and icon, the submenu marker, a separator
// under the line and the selection frame while it is the selected row.

#include <memory>

#include <toolkit/toolkit.hpp>

#include "gui/ui/gui_row.hpp"

namespace brannix {

class InstallerWindow;

// The two row icons as alpha maps (black ink).
[[nodiscard]] std::shared_ptr<const tk::AlphaImage> first_row_icon();
[[nodiscard]] std::shared_ptr<const tk::AlphaImage> second_row_icon();

class ListRow : public tk::Element {
 public:
  ListRow(InstallerWindow& root, int index, tk::Repeater<GuiRow>::RowGetter row);

  tk::Property<std::string> label;
  tk::Property<std::string> detail;
  tk::Property<int> check;
  tk::Property<int> icon;
  tk::Property<bool> dim;
  tk::Property<bool> submenu;
  tk::Property<bool> selected;
};

}  // namespace brannix
