#pragma once

// The derived geometry of the pages, as their bindings compute it: logical
// pixels of the 256x144 display in single precision.

namespace brannix {

// Selection page: the list box holds up to eight 13-pixel rows plus two
// pixels above and one below, centred in the band between y 14 and 130.
[[nodiscard]] float selection_box_height(int row_count);
[[nodiscard]] float selection_box_y(float box_height);
// Top of the row container inside the box: row `first` sits two pixels
// below the box's top edge.
[[nodiscard]] float selection_rows_y(int first);

struct ScrollThumb {
  bool scrollable = false;
  float height = 0;
  float y = 0;
};
// The scroll indicator's thumb over a track of `track_height` pixels.
[[nodiscard]] ScrollThumb scroll_thumb(int total_rows, int first_row, int visible_rows, float track_height);

// Width of the progress bar's black fill inside a bordered box.
[[nodiscard]] float progress_fill_width(float box_width, float value);

}  // namespace brannix
