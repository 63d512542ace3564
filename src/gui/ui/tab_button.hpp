#pragma once

// TabButton: the 48 x 14 tab along a page's bottom edge that names what a
// key does there. Drawn only; the root window handles the keys. Hidden
// entirely while `text` is empty.

#include <string>

#include <toolkit/toolkit.hpp>

namespace brannix {

inline constexpr tk::Color tab_disabled_gray{0xff999999};

class TabButton : public tk::Element {
 public:
  TabButton();

  tk::Property<std::string> text;
  tk::Property<bool> enabled{true};
};

}  // namespace brannix
