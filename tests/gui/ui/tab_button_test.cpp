#include <gtest/gtest.h>

#include "gui/ui/tab_button.hpp"
#include "support/gui_gray_page.hpp"

namespace brannix {
namespace {

using testing::GrayPage;

// The tab's shape with `o` for the outline colour, '.' for the white body
// and ' ' for what it leaves alone; rows 3..12 also hold the label.
std::vector<std::string> tab_frame(char o) {
  std::string edge(1, o);
  std::vector<std::string> rows;
  rows.push_back("  " + std::string(44, o) + "  ");
  rows.push_back(" " + edge + std::string(44, '.') + edge + " ");
  for (int y = 2; y < 14; ++y)
    rows.push_back(edge + std::string(46, '.') + edge);
  return rows;
}

// Blanks the label's box (rows 1..12, columns 1..46) of a map.
std::vector<std::string> without_label(std::vector<std::string> rows) {
  for (int y = 1; y < 13; ++y)
    for (int x = 1; x < 47; ++x)
      rows[y][x] = '_';
  return rows;
}

TEST(TabButton, EnabledAndDisabledDrawTheSameShapeInTheirColour) {
  struct Case {
    bool enabled;
    char ink;
  };
  for (const Case& c : {Case{true, '#'}, Case{false, 'g'}}) {
    GrayPage page;
    auto& tab = page.place<TabButton>(100, 130);
    tab.text = std::string("Back");
    tab.enabled = c.enabled;
    auto image = page.render();
    EXPECT_TRUE(testing::untouched_outside(image, 100, 130, 48, 14));
    std::vector<std::string> rows;
    for (int y = 130; y < 144; ++y)
      rows.push_back(image.row(y, 100, 148));
    EXPECT_EQ(without_label(rows), without_label(tab_frame(c.ink))) << c.enabled;

    // The label: only the ink colour over white, centred (24 pixels of text
    // in 48), on the line that starts one row down.
    int left = 48, right = -1, top = 14, bottom = -1;
    for (int y = 2; y < 13; ++y)
      for (int x = 1; x < 47; ++x) {
        char pixel = rows[y][x];
        ASSERT_TRUE(pixel == '.' || pixel == c.ink) << x << "," << y << " " << pixel;
        if (pixel == c.ink) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    EXPECT_GE(left, 12);
    EXPECT_LT(right, 36);
    EXPECT_GE(top, 2);
    EXPECT_LE(bottom, 11);
    EXPECT_LE(left - 12, 1);
    EXPECT_LE(35 - right, 1);
  }
}

TEST(TabButton, EmptyTextDrawsNothingAtAll) {
  for (bool enabled : {true, false}) {
    GrayPage page;
    auto& tab = page.place<TabButton>(0, 130);
    tab.enabled = enabled;
    EXPECT_TRUE(testing::untouched_outside(page.render(), 0, 0, 0, 0));
    tab.text = std::string("Back");
    EXPECT_FALSE(testing::untouched_outside(page.render(), 0, 0, 0, 0));
  }
}

TEST(TabButton, LabelFollowsItsBinding) {
  GrayPage page;
  auto& tab = page.place<TabButton>(208, 130);
  bool finished = false;
  tab.text.bind([&]() -> std::string { return finished ? "Reboot" : "Install"; });
  page.window->update();
  EXPECT_NE(page.window->dump_tree().find("Text 208,130 48x13 #ff000000 \"Install\""), std::string::npos);
  finished = true;
  page.window->update();
  EXPECT_NE(page.window->dump_tree().find("\"Reboot\""), std::string::npos);
  auto written = snapshot::write_snapshot(*page.window, "tab-button");
  EXPECT_TRUE(written.has_value()) << written.error();
}

}  // namespace
}  // namespace brannix
