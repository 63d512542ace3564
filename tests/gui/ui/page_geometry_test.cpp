/*
 * Checks the layout helpers against exact float values. The selection list box's height and
 * vertical position are checked by row count. The window position and scroll thumb are checked for
 * a cursor at the end of a 20-row list. The width of the progress fill is checked, including how
 * it is clamped.
 */
#include "gui/ui/page_geometry.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gui/ui/root_keys.hpp"

namespace brannix {
namespace {

TEST(SelectionGeometry, ListBoxByRowCount) {
  struct Case {
    int rows;
    float box_height;
    float box_y;
  };
  // Height is 3 plus 13 per row, capped at eight rows (107), and y is 72 minus half the height, so
  // 16 gives 64.
  const Case cases[] = {
      {0, 3, 70.5f}, {1, 16, 64}, {7, 94, 25}, {8, 107, 18.5f}, {9, 107, 18.5f}, {20, 107, 18.5f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_box_height(c.rows), c.box_height) << c.rows;
    EXPECT_EQ(selection_box_y(selection_box_height(c.rows)), c.box_y) << c.rows;
  }
}

TEST(SelectionGeometry, TwentyRowsAtTheEnd) {
  const int first = list_first_visible_row(19, 20);
  EXPECT_EQ(first, 12);
  EXPECT_EQ(selection_rows_y(first), -154.0f);
  // The thumb spans the track scaled by 8/20 visible rows and starts at the track scaled by 12/20
  // rows.
  const float track = selection_box_height(20) - 4;
  EXPECT_EQ(track, 103.0f);
  const ScrollThumb thumb = scroll_thumb(20, first, 8, track);
  EXPECT_TRUE(thumb.scrollable);
  EXPECT_EQ(thumb.height, static_cast<float>(103.0 * 8 / 20));  // 41.2
  EXPECT_EQ(thumb.y, static_cast<float>(103.0 * 12 / 20));      // 61.8
  EXPECT_NEAR(thumb.height, 41.2, 1e-5);
  EXPECT_NEAR(thumb.y, 61.8, 1e-5);
}

// With nine rows and the first one hidden: 103·8/9 ≈ 91.56 high, offset 103·1/9 ≈ 11.44.
TEST(SelectionGeometry, ThumbOnlyWhenTheListScrolls) {
  EXPECT_FALSE(scroll_thumb(8, 0, 8, 103).scrollable);
  EXPECT_EQ(scroll_thumb(8, 0, 8, 103).height, 0.0f);
  EXPECT_FALSE(scroll_thumb(0, 0, 8, -1).scrollable);
  const ScrollThumb nine = scroll_thumb(9, 1, 8, 103);
  EXPECT_TRUE(nine.scrollable);
  EXPECT_NEAR(nine.height, 91.5556, 1e-3);
  EXPECT_NEAR(nine.y, 11.4444, 1e-3);
}

TEST(MainGeometry, ProgressFillIsClamped) {
  EXPECT_EQ(progress_fill_width(250, -0.5f), 0.0f);
  EXPECT_EQ(progress_fill_width(250, 0), 0.0f);
  EXPECT_EQ(progress_fill_width(250, 0.5f), 124.0f);
  EXPECT_EQ(progress_fill_width(250, 1), 248.0f);
  EXPECT_EQ(progress_fill_width(250, 7), 248.0f);
  EXPECT_EQ(progress_fill_width(250, std::numeric_limits<float>::quiet_NaN()), 0.0f);
  // The fill is the width less 2, times the fraction taken in double, so 0.5 gives 124; NaN and
  // negatives give 0.
  EXPECT_EQ(progress_fill_width(250, 0.1f), static_cast<float>(248.0 * static_cast<double>(0.1f)));
}

}  // namespace
}  // namespace brannix
