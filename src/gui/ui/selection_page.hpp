#pragma once

// SelectionPage: the rows of the current menu screen over the main page: a
// whitening backdrop, the list box with at most eight visible rows, its
// scroll bar, the black title tab and the key tabs.

#include <toolkit/toolkit.hpp>

namespace brannix {

class InstallerWindow;

// The scroll indicator at the list box's right edge; draws nothing while
// the whole list fits.
class ListScrollBar : public tk::Rectangle {
 public:
  ListScrollBar();

  tk::Property<int> total_rows{0};
  tk::Property<int> first_row{0};
  tk::Property<int> visible_rows{8};
  tk::Property<float> track_height{0};
  // Derived.
  tk::Property<bool> scrollable;
  tk::Property<float> thumb_height;
  tk::Property<float> thumb_y;
};

// The list's title in white on a black tab that grows with the text.
class TitleTab : public tk::Element {
 public:
  explicit TitleTab(InstallerWindow& root);

  tk::Property<std::string> title;
  // Preferred width of the title text.
  [[nodiscard]] float text_width() const;

 private:
  tk::Text* title_text = nullptr;
};

class SelectionPage : public tk::Element {
 public:
  explicit SelectionPage(InstallerWindow& root);

  tk::Property<float> box_height;
  tk::Property<float> box_y;
  tk::Property<float> rows_y;
};

}  // namespace brannix
