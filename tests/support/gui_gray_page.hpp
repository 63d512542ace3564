#pragma once

// A panel-sized window with a mid-gray (0x80) page to place elements on,
// so that what an element leaves untouched shows as ' ' in pixel maps.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/snapshot.hpp"
#include "toolkit/toolkit.hpp"

namespace brannix::testing {

struct GrayPage {
  std::shared_ptr<tk::Window> window = snapshot::make_panel_window();
  tk::Rectangle ground;

  GrayPage() {
    ground.width = 256;
    ground.height = 144;
    ground.background = tk::Color{0xff808080};
    window->set_content(&ground);
  }

  template <class T>
  T& place(float x, float y) {
    T& element = ground.add<T>();
    element.x = x;
    element.y = y;
    return element;
  }

  [[nodiscard]] snapshot::GrayImage render() { return snapshot::render_window(*window); }

  // Rows [y, y + count) of columns [x, x + width).
  [[nodiscard]] std::vector<std::string> map(int x, int y, int width, int count) {
    snapshot::GrayImage image = render();
    std::vector<std::string> rows;
    for (int row = y; row < y + count; ++row)
      rows.push_back(image.row(row, x, x + width));
    return rows;
  }
};

// Every pixel of `image` outside [x, x + width) x [y, y + height) is the
// page's gray.
inline ::testing::AssertionResult untouched_outside(const snapshot::GrayImage& image, int x, int y, int width,
                                                    int height) {
  for (int row = 0; row < image.height; ++row)
    for (int column = 0; column < image.width; ++column) {
      bool inside = column >= x && column < x + width && row >= y && row < y + height;
      if (!inside && image.at(column, row) != 0x80)
        return ::testing::AssertionFailure() << "pixel " << column << "," << row << " is " << image.at(column, row);
    }
  return ::testing::AssertionSuccess();
}

}  // namespace brannix::testing
