#pragma once

// DetailsPage: the details of one list row: a title box, the scrollable
// text and a "Back" tab. It reports how far its text can scroll.

#include <toolkit/toolkit.hpp>

namespace brannix {

class InstallerWindow;

class DetailsPage : public tk::BoxLayout {
 public:
  explicit DetailsPage(InstallerWindow& root);

  tk::Property<int> scroll_max;  // output
};

}  // namespace brannix
