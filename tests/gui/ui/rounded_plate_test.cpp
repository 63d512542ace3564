#include <gtest/gtest.h>

#include "gui/ui/rounded_plate.hpp"
#include "support/gui_gray_page.hpp"

namespace brannix {
namespace {

using testing::GrayPage;

// The outline's pixels for W x H drawn with `o`, its inside filled with
// `inside`, the cut corners ' '.
std::vector<std::string> plate_shape(int w, int h, char o, char inside) {
  std::vector<std::string> rows(h, std::string(w, inside));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int from_edge_x = std::min(x, w - 1 - x);
      int from_edge_y = std::min(y, h - 1 - y);
      if (from_edge_x + from_edge_y < 2)
        rows[y][x] = ' ';
      else if (from_edge_x + from_edge_y == 2 || from_edge_x == 0 || from_edge_y == 0)
        rows[y][x] = o;
    }
  return rows;
}

TEST(RoundedPlate, OutlineOnlyLeavesItsInsideAndCornersAlone) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(3, 3);
  plate.width = 250;
  plate.height = 16;
  auto image = page.render();
  EXPECT_TRUE(testing::untouched_outside(image, 3, 3, 250, 16));
  std::vector<std::string> rows;
  for (int y = 3; y < 19; ++y)
    rows.push_back(image.row(y, 3, 253));
  EXPECT_EQ(rows, plate_shape(250, 16, '#', ' '));
  // The shape as drawn: rows 0 and 15 from 2 to 247, rows 1
  // and 14 at 1 and 248, the rest at 0 and 249.
  EXPECT_EQ(rows[0].find('#'), 2u);
  EXPECT_EQ(rows[0].rfind('#'), 247u);
  EXPECT_EQ(rows[14], " #" + std::string(246, ' ') + "# ");
  EXPECT_EQ(rows[7], "#" + std::string(248, ' ') + "#");
}

TEST(RoundedPlate, BodyFillsExactlyTheOutlineShape) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(10, 10);
  plate.width = 20;
  plate.height = 8;
  plate.show_body = true;
  EXPECT_EQ(page.map(10, 10, 20, 8), plate_shape(20, 8, '#', '.'));
  EXPECT_TRUE(testing::untouched_outside(page.render(), 10, 10, 20, 8));
}

TEST(RoundedPlate, ValueBoxIsOneSolidLightGrayShape) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(90, 30);
  plate.width = 158;
  plate.height = 12;
  plate.show_body = true;
  for (auto* color : {&plate.body_color, &plate.outline_color, &plate.shadow_color})
    *color = tk::Color{0xffe5e5e5};
  auto rows = page.map(90, 30, 158, 12);
  EXPECT_EQ(rows, plate_shape(158, 12, 'l', 'l'));
  EXPECT_EQ(rows[0], "  " + std::string(154, 'l') + "  ");
  EXPECT_EQ(rows[10], " " + std::string(156, 'l') + " ");
}

TEST(RoundedPlate, FrameWithArrowCapAndShadow) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(4, 20);
  plate.width = 247;
  plate.height = 14;
  plate.show_arrow = true;
  plate.show_shadow = true;
  auto image = page.render();
  EXPECT_TRUE(testing::untouched_outside(image, 4, 20, 248, 15));
  auto row = [&](int y, int from, int to) { return image.row(20 + y, 4 + from, 4 + to); };
  // The cap's nine columns (238..246) and the outline's corner beyond.
  EXPECT_EQ(row(0, 236, 247), "#########  ");
  EXPECT_EQ(row(1, 236, 248), "  ddddddd#  ");
  EXPECT_EQ(row(2, 236, 248), "  dddddddd# ");
  EXPECT_EQ(row(11, 236, 248), "  dddddddd##");
  EXPECT_EQ(row(12, 236, 248), "  ddddddd## ");
  EXPECT_EQ(row(13, 236, 248), "##########  ");  // the last is the shadow's
  // Rows 3..10: dark gray, the white ">", the outline over the last column
  // and the shadow one column further.
  int ink_left = 9, ink_right = -1;
  for (int y = 3; y <= 10; ++y) {
    std::string cap = row(y, 238, 248);
    EXPECT_EQ(cap.substr(8), "##") << y;
    for (int x = 0; x < 8; ++x) {
      ASSERT_TRUE(cap[x] == 'd' || cap[x] == '.') << x << "," << y;
      if (cap[x] == '.') {
        ink_left = std::min(ink_left, x);
        ink_right = std::max(ink_right, x);
      }
    }
  }
  ASSERT_GE(ink_right, 0);
  EXPECT_LE(std::abs(ink_left - (8 - ink_right)), 2);
  // The shadow: row H covers 3..W-3, column W covers 3..H-3.
  EXPECT_EQ(row(14, 0, 248), std::string(3, ' ') + std::string(242, '#') + std::string(3, ' '));
  for (int y = 0; y < 15; ++y)
    EXPECT_EQ(row(y, 247, 248), y >= 3 && y <= 11 ? "#" : " ") << y;
  // The left end is the plain frame.
  EXPECT_EQ(row(5, 0, 3), "#  ");
}

TEST(RoundedPlate, ShadowFrameOfAListRowCoversOnePixelMoreEachWay) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(1, 50);
  plate.width = 241;
  plate.height = 11;
  plate.show_shadow = true;
  auto image = page.render();
  EXPECT_TRUE(testing::untouched_outside(image, 1, 50, 242, 12));
  EXPECT_EQ(image.row(61, 1, 243), std::string(3, ' ') + std::string(236, '#') + std::string(3, ' '));
  EXPECT_EQ(image.row(60, 238, 243), "###  ");
  EXPECT_EQ(image.row(59, 238, 243), "  ## ");
}

TEST(RoundedPlate, ArrowCapComesAndGoesWithItsSwitch) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(0, 0);
  plate.width = 30;
  plate.height = 14;
  bool selected = true;
  plate.show_arrow.bind([&] { return selected; });
  page.window->update();
  EXPECT_NE(page.window->dump_tree().find("ArrowCap 21,0 9x14"), std::string::npos);
  EXPECT_NE(page.window->dump_tree().find("\">\""), std::string::npos);
  selected = false;
  auto image = page.render();
  EXPECT_EQ(page.window->dump_tree().find("ArrowCap"), std::string::npos);
  EXPECT_EQ(image.row(5, 20, 30), "         #");
  selected = true;
  image = page.render();
  EXPECT_EQ(image.row(5, 20, 22), " d");
  // No size of its own: the ">" follows the window's default size.
  page.window->default_font_size = 32;
  page.window->update();
  EXPECT_NE(page.window->dump_tree().find("\">\""), std::string::npos);
}

TEST(RoundedPlate, TinySizesDrawOnlyWhatFitsAndNeverWrapAround) {
  {
    // The selection page's empty list box: 248 x 3 with its body.
    GrayPage page;
    auto& plate = page.place<RoundedPlate>(4, 70);
    plate.width = 248;
    plate.height = 3;
    plate.show_body = true;
    auto image = page.render();
    EXPECT_TRUE(testing::untouched_outside(image, 4, 70, 248, 3));
    EXPECT_EQ(image.row(70, 4, 252), "# " + std::string(244, '#') + " #");
    EXPECT_EQ(image.row(71, 4, 252), " #" + std::string(244, '.') + "# ");
    EXPECT_EQ(image.row(72, 4, 252), "# " + std::string(244, '#') + " #");
  }
  for (auto [w, h] : {std::pair{0.f, 0.f}, {2.f, 1.f}, {5.f, 0.f}, {-4.f, -4.f}, {1e-3f, 3.f}}) {
    GrayPage page;
    auto& plate = page.place<RoundedPlate>(100, 60);
    plate.width = w;
    plate.height = h;
    plate.show_body = true;
    plate.show_shadow = true;
    plate.show_arrow = true;
    // Parts whose size comes out zero or negative draw nothing; the fixed
    // ones (corner pixels, the cap's rows) stay next to the plate, and no
    // part turns into a huge rectangle.
    EXPECT_TRUE(testing::untouched_outside(page.render(), 80, 50, 40, 20)) << w << "x" << h;
  }
}

TEST(RoundedPlate, ClippingRootCutsItsContent) {
  GrayPage page;
  auto& plate = page.place<RoundedPlate>(4, 40);
  plate.width = 248;
  plate.height = 16;
  plate.show_body = true;
  plate.clip = true;
  auto& content = plate.add<tk::Rectangle>();
  content.x = 2;
  content.y = -20;
  content.width = 400;
  content.height = 60;
  content.background = tk::black;
  auto image = page.render();
  EXPECT_TRUE(testing::untouched_outside(image, 4, 40, 248, 16));
  EXPECT_EQ(image.row(47, 4, 8), "#.##");  // content over the body, after the outline
  auto written = snapshot::write_snapshot(*page.window, "rounded-plate-clipped");
  EXPECT_TRUE(written.has_value()) << written.error();
}

}  // namespace
}  // namespace brannix
