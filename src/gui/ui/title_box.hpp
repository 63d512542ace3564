#pragma once

// TitleBox and TextPanel: the framed title line and the framed, clipped,
// word-wrapped text of the details and dialog pages. Both are plates with
// a black outline and no decoration.

#include <string>

#include "gui/ui/rounded_plate.hpp"

namespace brannix {

// A 250 x 16 plate with a one-line title; the title is never shortened and
// runs on past the outline when it is wider.
class TitleBox : public RoundedPlate {
 public:
  TitleBox();

  tk::Property<std::string> title;
};

}  // namespace brannix
