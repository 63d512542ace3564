#pragma once

// DialogPage: a pending confirmation: its title, the scrollable text and
// the two answer tabs (cancel on the left, confirm on the right).

#include <toolkit/toolkit.hpp>

namespace brannix {

class InstallerWindow;

class DialogPage : public tk::BoxLayout {
 public:
  explicit DialogPage(InstallerWindow& root);

  tk::Property<int> scroll_max;  // output
};

}  // namespace brannix
