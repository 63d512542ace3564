/*
 * Checks how space is shared out in layouts. solve_box gets cell size limits and an available
 * length and returns one size per cell. Vertical and horizontal layouts position their children
 * when window->update() runs. A nested layout reports its own minimum. Text is measured in the
 * pixel fonts that make_window registers. The expected numbers depend on the default font being 6
 * pixels per glyph and 11 pixels per line.
 */
#include <gtest/gtest.h>

#include "test_window.hpp"

namespace brannix::tk {
namespace {

using testing::make_window;

TEST(SolveBox, GrowsShrinksAndOverflows) {
  struct Case {
    const char* name;
    std::vector<LayoutInfo> cells;
    float available;
    std::vector<float> sizes;
  };
  // The cases treat the four values as minimum, preferred, maximum and stretch, so fixed10 can be
  // neither more nor less than 10.
  const LayoutInfo fixed10{10, 10, 10, 0};
  const LayoutInfo spacer{0, 0, unlimited, 1};
  // Worked cases. In the first, the preferred sizes add up to 20, so the 30 spare pixels all go to
  // the only stretching cell. With stretch factors 1:3, the 40 spare split into 10 and 30. In the
  // shortfall case 15 is missing and the cells have 20 and 10 of room above their minimums, so
  // they shrink by 10 and 5. When even the minimums do not fit, the spacer gets 0 and the fixed
  // cells keep 10.
  for (const Case& c : {
           Case{"spare to the stretching cell", {fixed10, spacer, fixed10}, 50, {10, 30, 10}},
           Case{"spare by stretch factor", {{0, 0, unlimited, 1}, {0, 0, unlimited, 3}}, 40, {10, 30}},
           Case{"a capped cell passes the rest on", {{0, 0, 5, 1}, {0, 0, unlimited, 1}}, 40, {5, 35}},
           Case{"no stretch leaves the room empty", {fixed10, fixed10}, 50, {10, 10}},
           Case{"shortfall shrinks toward minimums", {{0, 20, unlimited, 0}, {10, 20, unlimited, 0}}, 25, {10, 15}},
           Case{"only the spacer gives way", {fixed10, {0, 4, unlimited, 1}, fixed10}, 23, {10, 3, 10}},
           Case{"minimums that do not fit overflow", {fixed10, spacer, fixed10}, 15, {10, 0, 10}},
       }) {
    // The float results are compared exactly, and the case name is printed when one fails.
    EXPECT_EQ(solve_box(c.cells, c.available), c.sizes) << c.name;
  }
}

// A column like the main page's: texts take their line height, spacing 1,
// padding 3 but not at the bottom, a stretching spacer, a conditional cell.
TEST(BoxLayout, ColumnPacksTopGroupAndEndsBottomGroupAtTheEdge) {
  auto window = make_window(256, 130);
  VerticalLayout column;
  column.width = 256;
  column.height = 130;
  column.padding_left = 3;
  column.padding_right = 3;
  column.padding_top = 3;
  column.spacing = 1;
  auto& title = column.add<Text>();
  title.text = "BrannixOS Installation";
  auto& rule = column.add<Rectangle>();
  rule.height = 1;
  auto& spacer = column.add<Element>();
  spacer.vertical_stretch = 1.f;
  bool show_status = true;
  Text* status = nullptr;
  add_if(
      column, [&] { return show_status; },
      [&] {
        auto text = std::make_unique<Text>();
        text->text = "status";
        status = text.get();
        return text;
      });
  auto& last = column.add<Rectangle>();
  last.height = 6;
  window->set_content(&column);
  window->update();

  // Padding puts the title at x 3 and leaves a width of 256 - 6 = 250. Its height is the 11-pixel
  // line height. The rule starts at 3 + 11 + 1 = 15, and the spacer at 15 + 1 + 1 = 17.
  EXPECT_EQ(title.x(), 3);
  EXPECT_EQ(title.width(), 250);
  EXPECT_EQ(title.y(), 3);
  EXPECT_EQ(title.height(), 11);
  EXPECT_EQ(rule.y(), 15);
  EXPECT_EQ(spacer.y(), 17);
  ASSERT_NE(status, nullptr);
  // The bottom group ends exactly at 130 because there is no bottom padding. The stretching spacer
  // soaks up everything between the two groups.
  EXPECT_EQ(status->y() + status->height() + 1 + last.height(), 130);
  EXPECT_EQ(last.y() + last.height(), 130);

  // The absent cell takes neither room nor spacing.
  show_status = false;
  window->update();
  // Once the status cell is gone, last still ends at 130 - 6 = 124.
  EXPECT_EQ(last.y(), 124);
  // Only one spacing gap is left between the spacer and last, so the missing cell added no gap of
  // its own.
  EXPECT_EQ(spacer.y() + spacer.height() + 1, last.y());
}

// A row like the list row: padding 5, spacing 3, a fixed check box, a
// stretching elided label, a fixed marker.
TEST(BoxLayout, RowGivesTheLabelWhatTheFixedCellsLeave) {
  auto window = make_window(244, 13);
  HorizontalLayout row;
  row.width = 244;
  row.height = 13;
  row.padding_left = 5;
  row.padding_right = 5;
  row.spacing = 3;
  auto& check = row.add<Text>();
  check.text = "[x]";
  check.width = 18;
  check.height = 13;
  auto& label = row.add<Text>();
  label.text = std::string(60, 'w');
  label.overflow = TextOverflow::elide;
  label.horizontal_stretch = 1.f;
  label.height = 13;
  auto& marker = row.add<Text>();
  marker.text = "\u203a";
  marker.width = 5;
  marker.height = 13;
  window->set_content(&row);
  window->update();

  // Worked: check starts at the padding, 5. Label starts at 5 + 18 + 3 = 26. Marker starts at 244
  // - 5 - 5 = 234. The label gets 244 - 10 - 18 - 5 - 6 = 205.
  EXPECT_EQ(check.x(), 5);
  EXPECT_EQ(label.x(), 26);
  EXPECT_EQ(label.width(), 205);
  EXPECT_EQ(marker.x(), 234);
  EXPECT_EQ(label.y(), 0);
  ASSERT_EQ(label.shown_lines().size(), 1u);
  // At 6 pixels a glyph, 33 'w's plus the ellipsis take 204 of the 205 pixels. A 34th would need
  // 210.
  EXPECT_EQ(label.shown_lines()[0], std::string(33, 'w') + "\u2026");

  label.text = "Short";
  window->update();
  EXPECT_EQ(label.width(), 205);  // stretch still fills the row
  EXPECT_EQ(label.shown_lines()[0], "Short");
}

TEST(BoxLayout, NestedLayoutReportsItsCellsAndMinimumOverride) {
  auto window = make_window(100, 40);
  VerticalLayout outer;
  outer.width = 100;
  outer.height = 40;
  auto& inner = outer.add<VerticalLayout>();
  inner.spacing = 2;
  inner.vertical_stretch = 1.f;
  auto& a = inner.add<Rectangle>();
  a.height = 20;
  auto& b = inner.add<Rectangle>();
  b.height = 20;
  auto& bar = outer.add<Rectangle>();
  bar.height = 14;
  window->set_content(&outer);
  window->update();
  // The inner minimum is its two 20-pixel cells plus one spacing of 2.
  EXPECT_EQ(inner.layout_info(Axis::vertical).min, 42);
  // The inner column's minimum does not fit: everything runs on.
  EXPECT_EQ(bar.y(), 42);

  // Without a minimum of its own the inner column gives way and its cells
  // run past its bottom.
  inner.min_height = 0.f;
  window->update();
  // With its minimum set to zero, the inner column stretches to whatever is left beside the bar:
  // 40 - 14 = 26. Its second cell still sits at 20 + 2 = 22, so it runs past the column's bottom.
  EXPECT_EQ(inner.height(), 26);
  EXPECT_EQ(bar.y(), 26);
  EXPECT_EQ(b.y(), 22);
}

TEST(TextMeasure, PreferredMinimumAndHeightForWidth) {
  auto window = make_window();
  Text text;
  window->set_content(&text);
  text.text = "ab cd";
  // Five glyphs of 6 pixels give 30. Without elision the minimum width equals the preferred width.
  // With elision it drops to 6, one ellipsis. Word wrap at 12 splits "ab cd" into two lines, 22
  // pixels high. Empty text still takes one line height.
  EXPECT_EQ(text.preferred_width(), 30);
  EXPECT_EQ(text.minimum_width(), 30);
  EXPECT_EQ(text.line_height(), 11);
  EXPECT_EQ(text.height_for_width(100), 11);
  text.overflow = TextOverflow::elide;
  EXPECT_EQ(text.minimum_width(), 6);
  text.wrap = TextWrap::word_wrap;
  EXPECT_EQ(text.height_for_width(12), 22);
  text.text = "";
  EXPECT_EQ(text.preferred_width(), 0);
  EXPECT_EQ(text.height_for_width(100), 11);
  text.font_family = std::string(pixel_fonts::second_font().family);
  EXPECT_EQ(text.line_height(), 14);
}

}  // namespace
}  // namespace brannix::tk
