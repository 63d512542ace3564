#pragma once

// The layout the details and dialog pages share: a content column with a
// title box over a text panel, and a 14-pixel key bar at the bottom.

#include <functional>
#include <string>

#include <toolkit/toolkit.hpp>

namespace brannix {

class TextPanel;

struct FramedPageParts {
  tk::Element* bar = nullptr;
  TextPanel* panel = nullptr;
};

// Builds both rows into `page`; the title box shows `title`, the panel
// `text` moved up by `scroll` lines.
FramedPageParts build_framed_page(tk::BoxLayout& page, std::function<std::string()> title,
                                  std::function<std::string()> text, std::function<int()> scroll);

}  // namespace brannix
