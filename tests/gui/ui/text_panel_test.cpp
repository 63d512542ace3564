/*
 * Tests the scrolling text panel and the title box on a gray page: how far the panel can scroll
 * for a given text and height, where its text wraps, that scrolled text stays inside the panel's
 * inner window, and that a box's title is drawn in full even past its outline. Each test places a
 * widget, sets its fields, updates or renders the window, and checks the tree dump or the pixels.
 * Some tests also write a snapshot of the window.
 */
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gui/ui/text_panel.hpp"
#include "gui/ui/title_box.hpp"
#include "support/gui_gray_page.hpp"

namespace brannix {
namespace {

using testing::GrayPage;

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += fmt::format("{}line {}", i == 1 ? "" : "\n", i);
  return text;
}

TEST(TextPanel, ScrollMaxCountsTheLinesPastTheWindow) {
  struct Case {
    std::string text;
    int scroll_max;
  };
  GrayPage page;
  auto& panel = page.place<TextPanel>(3, 21);
  // The text window inside this panel is 244x99, which holds nine 11-pixel lines: ten lines
  // overflow by 11 and give 1, and twenty overflow by 121 and give 11.
  panel.width = 250;
  panel.height = 109;
  // A trailing newline adds no line; 360 x's wrap into exactly nine lines of 40, and one more x
  // starts a tenth line.
  for (const Case& c : {Case{"", 0}, Case{numbered_lines(9), 0}, Case{numbered_lines(10), 1},
                        Case{numbered_lines(12), 3}, Case{numbered_lines(20), 11}, Case{"one\n", 0},
                        Case{std::string(40 * 9, 'x'), 0}, Case{std::string(40 * 9 + 1, 'x'), 1},
                        // Spaces past a full line make no line of their own.
                        Case{std::string(40, 'x') + "  \n" + numbered_lines(8), 0}}) {
    panel.text = c.text;
    page.window->update();
    EXPECT_EQ(panel.scroll_max(), c.scroll_max) << c.text.size();
    // The content height is the number of shown lines times 11, whatever the text is.
    EXPECT_EQ(panel.content_height(), 11.f * panel.text_element().shown_lines().size());
  }
}

TEST(TextPanel, ScrollMaxRoundsAPartLineUp) {
  struct Case {
    float content;
    float height;
    int scroll_max;
  };
  // Each started 11 pixels of overflow adds one step: in a height of 109, contents of 100 and 110
  // give 1, and 111 gives 2.
  for (const Case& c : {Case{99, 109, 0}, Case{100, 109, 1}, Case{110, 109, 1}, Case{111, 109, 2}, Case{0, 109, 0},
                        Case{11, 17, 0}, Case{12, 17, 1}, Case{11, 16, 1}, Case{50, 5, 6}}) {
    EXPECT_EQ(text_panel_scroll_max(c.content, c.height), c.scroll_max) << c.content << " in " << c.height;
  }
  // Out of an int's range: never negative, never a wrap.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN on either side gives 0, while huge or negative-infinite inputs clamp to the int range
  // instead of wrapping.
  EXPECT_EQ(text_panel_scroll_max(nan, 109), 0);
  EXPECT_EQ(text_panel_scroll_max(50, nan), 0);
  EXPECT_EQ(text_panel_scroll_max(1e30f, 109), std::numeric_limits<int>::max());
  EXPECT_EQ(text_panel_scroll_max(11, -std::numeric_limits<float>::infinity()), std::numeric_limits<int>::max());
  EXPECT_EQ(text_panel_scroll_max(-1e30f, 109), 0);
}

TEST(TextPanel, WrapsAtItsInnerWidthAndBreaksAtLineEnds) {
  GrayPage page;
  auto& panel = page.place<TextPanel>(3, 21);
  panel.width = 250;
  panel.height = 109;
  // 40 characters of 6 pixels fit 244; the 41st word wraps.
  panel.text = std::string("aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\nshort");
  page.window->update();
  // "aaaa" to "hhhh" is 39 characters, and adding " iiii" would make 44, so "iiii" wraps; the
  // newline then forces "short" onto its own line.
  EXPECT_EQ(panel.text_element().shown_lines(),
            (std::vector<std::string>{"aaaa bbbb cccc dddd eeee ffff gggg hhhh", "iiii", "short"}));
  // The window is the panel less 6 pixels of width and 10 of height.
  EXPECT_EQ(panel.text_window().width(), 244);
  EXPECT_EQ(panel.text_window().height(), 99);
}

TEST(TextPanel, ScrolledTextIsCutAtItsWindowAndNeverOverTheOutline) {
  GrayPage page;
  auto& panel = page.place<TextPanel>(3, 21);
  panel.width = 250;
  panel.height = 109;
  panel.text = std::string(numbered_lines(20));
  // The same panel with no text serves as the reference: outside the window, every scrolled render
  // must match it pixel for pixel.
  auto outline_only = [&] {
    GrayPage empty;
    auto& plain = empty.place<TextPanel>(3, 21);
    plain.width = 250;
    plain.height = 109;
    return empty.render();
  }();
  for (int scroll : {0, 3, 11, 30}) {
    panel.scroll = scroll;
    auto image = page.render();
    EXPECT_TRUE(testing::untouched_outside(image, 3, 21, 250, 109));
    bool ink_in_window = false;
    for (int y = 21; y < 130; ++y)
      for (int x = 3; x < 253; ++x) {
        // The window spans x 6..249 and y 24..122, which is the panel's origin plus 3 on each
        // axis, with a size of 244x99.
        bool in_window = x >= 6 && x < 250 && y >= 24 && y < 123;
        if (in_window) {
          ink_in_window |= image.at(x, y) == 0 && outline_only.at(x, y) != 0;
        } else {
          ASSERT_EQ(image.at(x, y), outline_only.at(x, y)) << x << "," << y << " scroll " << scroll;
        }
      }
    // A scroll of 30 passes all twenty lines, so nothing is inked; the panel accepts a scroll
    // beyond its scroll_max of 11.
    EXPECT_EQ(ink_in_window, scroll < 20) << scroll;
  }
  // Scrolled by 3: "line 4" is the first line, at the window's top.
  panel.scroll = 3;
  page.window->update();
  // The y of -9 is the window top at 24 less three 11-pixel lines, and the height of 220 is twenty
  // lines.
  EXPECT_NE(page.window->dump_tree().find("Text 6,-9 244x220"), std::string::npos);
  auto written = snapshot::write_snapshot(*page.window, "text-panel-scrolled");
  EXPECT_TRUE(written.has_value()) << written.error();
}

TEST(TitleBox, TitleIsNeverShortenedAndRunsPastTheOutline) {
  GrayPage page;
  auto& box = page.place<TitleBox>(3, 3);
  box.title = std::string("Details");
  page.window->update();
  // The title starts 6 pixels into the box and is 42 wide, which is seven characters of 6 pixels.
  EXPECT_NE(page.window->dump_tree().find("Text 9,3 42x16 #ff000000 \"Details\""), std::string::npos);
  auto image = page.render();
  EXPECT_TRUE(testing::untouched_outside(image, 3, 3, 250, 16));
  // The 11-pixel line is centred in 16: ink only in rows 6..16.
  for (int y = 4; y < 18; ++y)
    for (int x = 9; x < 51; ++x) {
      if (image.at(x, y) == 0) {
        EXPECT_TRUE(y >= 6 && y < 17) << x << "," << y;
      }
    }

  std::string long_title(45, 'W');
  // The 45 W's are 270 pixels wide starting at x 9, so they run past the outline's right edge at
  // 253 and off the screen.
  box.title = long_title;
  image = page.render();
  bool ink_beyond = false;
  for (int y = 6; y < 17; ++y)
    for (int x = 253; x < 256; ++x)
      ink_beyond |= image.at(x, y) == 0;
  EXPECT_TRUE(ink_beyond);
  EXPECT_NE(page.window->dump_tree().find("\"" + long_title + "\""), std::string::npos);
  auto written = snapshot::write_snapshot(*page.window, "title-box-long");
  EXPECT_TRUE(written.has_value()) << written.error();
}

}  // namespace
}  // namespace brannix
