#pragma once

// RoundedPlate: every framed box of the on-device interface. A W x H box
// with a one-pixel outline whose corners are cut by a three-pixel diagonal,
// optionally a filled body of the same shape, an arrow cap with ">" at the
// right end, and a one-pixel drop shadow right and below (outside W x H).
// Children added by the user are drawn last, over the plate.

#include <string>

#include <toolkit/toolkit.hpp>

namespace brannix {

inline constexpr tk::Color plate_cap_gray{0xff666666};

class RoundedPlate : public tk::Element {
 public:
  RoundedPlate() : RoundedPlate("RoundedPlate") {}

  tk::Property<bool> show_body{false};
  tk::Property<bool> show_arrow{false};
  tk::Property<bool> show_shadow{false};
  tk::Property<tk::Color> body_color{tk::white};
  tk::Property<tk::Color> outline_color{tk::black};
  tk::Property<tk::Color> shadow_color{tk::black};

 protected:
  // For components whose root is a plate (TitleBox, TextPanel).
  explicit RoundedPlate(std::string kind);
};

// The family the window draws by default; texts of the shared elements
// name it explicitly. Empty while the element is detached.
[[nodiscard]] std::string window_font_family(const tk::Element& element);

}  // namespace brannix
