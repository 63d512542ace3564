/*
 * Pure functions for the selection page and progress bar geometry, computed from the numbers
 * passed in.
 */
#include "gui/ui/page_geometry.hpp"

#include <algorithm>

#include "gui/ui/root_keys.hpp"

namespace brannix {

float selection_box_height(int row_count) {
  // Example: 3 rows give 3 * 13 + 3 = 42; 20 rows are capped at eight, giving 107.
  return static_cast<float>(std::min(row_count, list_window_rows)) * 13.0f + 3.0f;
}

float selection_box_y(float box_height) {
  // 116 is the band between y 14 and 130; a 107-pixel box gets y = 4.5 + 14 = 18.5.
  return (116.0f - box_height) * 0.5f + 14.0f;
}

float selection_rows_y(int first) {
  return 2.0f - static_cast<float>(first) * 13.0f;
}

ScrollThumb scroll_thumb(int total_rows, int first_row, int visible_rows, float track_height) {
  // No thumb when every row fits. Example: 20 rows, first 4, eight visible, 100-pixel track gives
  // height 40 and y 20.
  if (visible_rows >= total_rows)
    return {};
  const double track = track_height;
  return {
      .scrollable = true,
      .height = static_cast<float>(track * visible_rows / total_rows),
      .y = static_cast<float>(track * first_row / total_rows),
  };
}

float progress_fill_width(float box_width, float value) {
  // NaN counts as empty.
  const double fraction = value > 0 ? std::min(static_cast<double>(value), 1.0) : 0.0;
  return static_cast<float>((static_cast<double>(box_width) - 2.0) * fraction);
}

}  // namespace brannix
