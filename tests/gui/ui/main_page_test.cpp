// The main page and its menu rows: tree dumps against the page's geometry
// and pixels at the points that geometry fixes.

#include <gtest/gtest.h>

#include "gui/ui/installer_window.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using testing::dump;
using testing::make_root;
using testing::render;

GuiRowModel main_menu() {
  return std::make_shared<std::vector<GuiRow>>(std::vector<GuiRow>{
      {.label = "Bundle", .detail = "brannixos-2026.12", .selects_bundle = true},
      {.label = "Target", .detail = "UFS 128 GiB"},
      {.label = "U-Boot", .detail = "(loading…)", .dim = true},
      {.label = "Profiles", .detail = ""},
      {.label = "Fetch", .detail = "verify-first"},
  });
}

std::shared_ptr<InstallerWindow> ready_root() {
  auto root = make_root();
  root->main_rows = main_menu();
  root->device_line = "Device type: Brannix One [brannix-one]";
  root->status_line = "2 target(s), 8 build(s) found";
  root->can_install = true;
  root->menu = 1;
  return root;
}

// Only the page's own lines: each menu row's insides are checked below.
std::string page_lines(InstallerWindow& root) {
  std::string out;
  std::string all = dump(root, "MainPage");
  std::size_t pos = 0;
  bool in_row = false;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("    ") && !line.starts_with("     "))
      in_row = line.starts_with("    MenuRow");
    if (in_row && line.starts_with("      "))
      continue;
    out += line + '\n';
  }
  return out;
}

TEST(MainPage, WorkedExampleBeforeDuringAndAfterAnInstall) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  // Title 3..13, device line 15..25, rule 27, rows at 29, 46, 63, 80, 97,
  // spacer 114..117, status line 119..129, the bar from 130.
  EXPECT_EQ(page_lines(*root),
            "MainPage 0,0 256x144\n"
            "  VerticalLayout 0,0 256x130\n"
            "    Text 3,3 250x11 #ff000000 \"BrannixOS Installation\"\n"
            "    Text 3,15 250x11 #ff000000 \"Device type: Brannix One [brannix-one]\"\n"
            "    Rectangle 3,27 250x1 #ff000000\n"
            "    MenuRow 3,29 250x16\n"
            "    MenuRow 3,46 250x16\n"
            "    MenuRow 3,63 250x16\n"
            "    MenuRow 3,80 250x16\n"
            "    MenuRow 3,97 250x16\n"
            "    Spacer 3,114 250x4\n"
            "    Text 3,119 250x11 #ff8c8c8c \"2 target(s), 8 build(s) found\"\n"
            "  ActionBar 0,130 256x14\n"
            "    TabButton 156,130 48x14\n"
            "      Text 156,130 48x13 #ff000000 \"Refresh\"\n"
            "    TabButton 208,130 48x14\n"
            "      Text 208,130 48x13 #ff000000 \"Install\"\n");

  // Installing: three rows short; only the spacer gives way, and the log
  // line runs onto the bar, whose tabs are both hidden.
  root->show_progress = true;
  root->busy = true;
  root->progress = 0.5f;
  root->last_log = "$ mkfs.btrfs -f /dev/sda3";
  EXPECT_EQ(page_lines(*root),
            "MainPage 0,0 256x144\n"
            "  VerticalLayout 0,0 256x130\n"
            "    Text 3,3 250x11 #ff000000 \"BrannixOS Installation\"\n"
            "    Text 3,15 250x11 #ff000000 \"Device type: Brannix One [brannix-one]\"\n"
            "    Rectangle 3,27 250x1 #ff000000\n"
            "    MenuRow 3,29 250x16\n"
            "    MenuRow 3,46 250x16\n"
            "    MenuRow 3,63 250x16\n"
            "    MenuRow 3,80 250x16\n"
            "    MenuRow 3,97 250x16\n"
            "    Spacer 3,114 250x0\n"
            "    ProgressBar 3,115 250x6 #ffffffff border 1 #ff000000\n"
            "      Rectangle 4,116 124x4 #ff000000\n"
            "    Text 3,122 250x11 #ff8c8c8c \"$ mkfs.btrfs -f /dev/sda3\"\n"
            "  ActionBar 0,130 256x14\n"
            "    TabButton 208,130 48x14 hidden\n");

  // A real install that finished: the log line alone, Refresh and Reboot.
  root->busy = false;
  root->finished = true;
  root->progress = 1;
  root->last_log = "installation complete";
  EXPECT_EQ(page_lines(*root),
            "MainPage 0,0 256x144\n"
            "  VerticalLayout 0,0 256x130\n"
            "    Text 3,3 250x11 #ff000000 \"BrannixOS Installation\"\n"
            "    Text 3,15 250x11 #ff000000 \"Device type: Brannix One [brannix-one]\"\n"
            "    Rectangle 3,27 250x1 #ff000000\n"
            "    MenuRow 3,29 250x16\n"
            "    MenuRow 3,46 250x16\n"
            "    MenuRow 3,63 250x16\n"
            "    MenuRow 3,80 250x16\n"
            "    MenuRow 3,97 250x16\n"
            "    Spacer 3,114 250x4\n"
            "    Text 3,119 250x11 #ff8c8c8c \"installation complete\"\n"
            "  ActionBar 0,130 256x14\n"
            "    TabButton 156,130 48x14\n"
            "      Text 156,130 48x13 #ff000000 \"Refresh\"\n"
            "    TabButton 208,130 48x14\n"
            "      Text 208,130 48x13 #ff000000 \"Reboot\"\n");
}

TEST(MainPage, TabsByPhase) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  struct Case {
    const char* phase;
    bool busy, show_progress, finished, can_install;
    const char* bar;
  };
  const char* refresh = "  TabButton 156,130 48x14\n    Text 156,130 48x13 #ff000000 \"Refresh\"\n";
  const Case cases[] = {
      {"discovering", true, false, false, false,
       "  TabButton 208,130 48x14\n    Text 208,130 48x13 #ff999999 \"Install\"\n"},
      {"ready, incomplete", false, false, false, false,
       "+  TabButton 208,130 48x14\n    Text 208,130 48x13 #ff999999 \"Install\"\n"},
      {"ready", false, false, false, true,
       "+  TabButton 208,130 48x14\n    Text 208,130 48x13 #ff000000 \"Install\"\n"},
      {"provisioning", true, false, false, false,
       "  TabButton 208,130 48x14\n    Text 208,130 48x13 #ff999999 \"Install\"\n"},
      {"dry run done", false, true, false, true, "+  TabButton 208,130 48x14 hidden\n"},
      {"failed", false, true, false, false, "+  TabButton 208,130 48x14 hidden\n"},
  };
  for (const auto& c : cases) {
    root->busy = c.busy;
    root->show_progress = c.show_progress;
    root->finished = c.finished;
    root->can_install = c.can_install;
    std::string bar = c.bar;
    if (bar.starts_with('+'))
      bar = refresh + bar.substr(1);
    EXPECT_EQ(dump(*root, "ActionBar"), "ActionBar 0,130 256x14\n" + bar) << c.phase;
  }
}

TEST(MainPage, UnderTheListTheBarGoesAndTheBottomGroupMovesDown) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  root->show_progress = true;
  root->last_log = "installation failed: no space";
  root->screen = 1;
  std::string lines = page_lines(*root);
  EXPECT_NE(lines.find("  VerticalLayout 0,0 256x144\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("    Text 3,133 250x11 #ff8c8c8c \"installation failed: no space\"\n"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("ActionBar"), std::string::npos) << lines;
}

TEST(MainPage, WithoutRowsTheRuleIsFollowedByTheSpacer) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->status_line = "discovering…";
  EXPECT_EQ(dump(*root, "VerticalLayout"),
            "VerticalLayout 0,0 256x130\n"
            "  Text 3,3 250x11 #ff000000 \"BrannixOS Installation\"\n"
            "  Text 3,15 250x11 #ff000000 \"\"\n"
            "  Rectangle 3,27 250x1 #ff000000\n"
            "  Spacer 3,29 250x89\n"
            "  Text 3,119 250x11 #ff8c8c8c \"discovering…\"\n");
}

// The text elements of the page's column that show `content`.
std::vector<const tk::Text*> texts_showing(const tk::Element& element, const std::string& content) {
  std::vector<const tk::Text*> found;
  if (auto* text = dynamic_cast<const tk::Text*>(&element); text && text->text() == content)
    found.push_back(text);
  for (const auto& child : element.children())
    for (const tk::Text* text : texts_showing(*child, content))
      found.push_back(text);
  return found;
}

TEST(MainPage, LongTextsAreElidedButNotTheTitle) {
  auto root = make_root();
  ASSERT_TRUE(root);
  const std::string long_text(60, 'w');  // 360 pixels
  auto expect_elided = [&](std::size_t count) {
    root->window()->update();
    auto texts = texts_showing(*root->window()->content(), long_text);
    ASSERT_EQ(texts.size(), count);
    for (const tk::Text* text : texts) {
      EXPECT_EQ(text->width(), 250.0f);
      auto lines = text->shown_lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("…")) << lines[0];
      EXPECT_LT(lines[0].size(), long_text.size());
    }
  };
  // Device line and status line.
  root->device_line = long_text;
  root->status_line = long_text;
  expect_elided(2);
  // Device line and log line.
  root->show_progress = true;
  root->last_log = long_text;
  expect_elided(2);

  auto title = texts_showing(*root->window()->content(), "BrannixOS Installation");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]->overflow(), tk::TextOverflow::clip);
}

TEST(MenuRow, ValueBoxPlainDetailAndFrame) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  root->menu = 0;
  const std::string rows = dump(*root, "VerticalLayout");
  // The bundle row: plain detail ending at row x 245, frame without a cap.
  EXPECT_NE(rows.find("  MenuRow 3,29 250x16\n"
                      "    Text 9,29 36x16 #ff000000 \"Bundle\"\n"
                      "    Text 146,29 102x16 #ff000000 \"brannixos-2026.12\"\n"
                      "    RoundedPlate 4,29 247x14\n"
                      "  MenuRow"),
            std::string::npos)
      << rows;
  // A boxed detail, centred in 152 pixels at (3, 0) of the 158x12 box at (87, 1).
  EXPECT_NE(rows.find("  MenuRow 3,46 250x16\n"
                      "    Text 9,46 36x16 #ff000000 \"Target\"\n"
                      "    RoundedPlate 90,47 158x12\n"
                      "      Text 93,47 152x12 #ff000000 \"UFS 128 GiB\"\n"
                      "  MenuRow"),
            std::string::npos)
      << rows;
  // Dim changes only the detail: gray in the box, the label stays black.
  EXPECT_NE(rows.find("    Text 9,63 36x16 #ff000000 \"U-Boot\"\n"
                      "    RoundedPlate 90,64 158x12\n"
                      "      Text 93,64 152x12 #ff767676 \"(loading…)\"\n"),
            std::string::npos)
      << rows;
  // An empty detail still has its box.
  EXPECT_NE(rows.find("    RoundedPlate 90,81 158x12\n      Text 93,81 152x12 #ff000000 \"\"\n"), std::string::npos)
      << rows;

  // Moving the selection moves the frame; the selected boxed row gets the cap.
  root->menu = 1;
  const std::string moved = dump(*root, "VerticalLayout", {});
  EXPECT_NE(moved.find("    RoundedPlate 4,46 247x14\n      ArrowCap 242,46 9x14\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("RoundedPlate 4,29 247x14"), std::string::npos) << moved;
}

TEST(MenuRow, PlainDimDetailIsGrayAndNeverElided) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->main_rows = std::make_shared<std::vector<GuiRow>>(
      std::vector<GuiRow>{{.label = "Bundle", .detail = std::string(50, 'm'), .selects_bundle = true, .dim = true}});
  root->menu = 5;  // no row selected
  // 50 six-pixel glyphs: 300 wide, growing left from x 245 of the row.
  EXPECT_EQ(dump(*root, "MenuRow"),
            "MenuRow 3,29 250x16\n"
            "  Text 9,29 36x16 #ff000000 \"Bundle\"\n"
            "  Text -52,29 300x16 #ff999999 \"" +
                std::string(50, 'm') + "\"\n");
}

TEST(MainPagePixels, RuleFramesShadowsAndGrays) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  root->menu = 1;
  const auto image = render(*root);
  // The rule: row 27 from x 3 to 252.
  EXPECT_EQ(image.at(3, 27), 0);
  EXPECT_EQ(image.at(252, 27), 0);
  EXPECT_EQ(image.at(2, 27), 255);
  EXPECT_EQ(image.at(253, 27), 255);
  EXPECT_EQ(image.at(100, 26), 255);
  EXPECT_EQ(image.at(100, 28), 255);

  // The selected row (top 46): frame outline 247x14 at row x 1, its cut
  // corners untouched, the shadow one pixel below and right.
  EXPECT_EQ(image.at(4, 46), 255);  // corner (0,0) of the frame
  EXPECT_EQ(image.at(6, 46), 0);    // top-left corner pixel
  EXPECT_EQ(image.at(4, 49), 0);    // left edge
  EXPECT_EQ(image.at(7, 60), 0);    // shadow bottom, from frame x 3
  EXPECT_EQ(image.at(248, 60), 0);  // .. to W - 3
  EXPECT_EQ(image.at(249, 60), 255);
  EXPECT_EQ(image.at(251, 49), 0);  // shadow right, column W
  EXPECT_EQ(image.at(251, 48), 255);
  // The arrow cap (row x 239..247) covers the value box's right end.
  EXPECT_EQ(image.at(243, 50), 102);
  EXPECT_EQ(image.at(241, 50), 229);  // the box just left of the cap

  // The value box: one light-gray shape with cut corners.
  EXPECT_EQ(image.at(120, 81), 229);  // row 3 box top row, away from text
  EXPECT_EQ(image.at(90, 81), 255);   // its cut corner
  EXPECT_EQ(image.at(92, 81), 229);

  // The unselected boxed row has no frame.
  EXPECT_EQ(image.at(4, 84), 255);
}

// The darkest pixel in a box: the ink of the text drawn there.
int darkest(const testing::GrayImage& image, int x, int y, int width, int height) {
  int dark = 255;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column)
      dark = std::min(dark, image.at(column, row));
  return dark;
}

TEST(MainPagePixels, TextGrays) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  root->menu = 4;
  auto image = render(*root);
  EXPECT_EQ(darkest(image, 3, 3, 250, 11), 0);      // title
  EXPECT_EQ(darkest(image, 3, 119, 250, 11), 140);  // status line, 0xff8c8c8c
  EXPECT_EQ(darkest(image, 93, 64, 152, 12), 118);  // dim boxed detail, 0xff767676
  EXPECT_EQ(darkest(image, 150, 29, 98, 16), 0);    // plain detail

  root->main_rows = std::make_shared<std::vector<GuiRow>>(
      std::vector<GuiRow>{{.label = "Bundle", .detail = "none", .selects_bundle = true, .dim = true}});
  image = render(*root);
  EXPECT_EQ(darkest(image, 150, 29, 98, 16), 153);  // dim plain detail, 0xff999999
  EXPECT_EQ(darkest(image, 9, 29, 40, 16), 0);      // its label stays black
}

TEST(MainPagePixels, ProgressBarFill) {
  auto root = ready_root();
  ASSERT_TRUE(root);
  root->show_progress = true;
  root->busy = true;
  struct Case {
    float progress;
    int last_black;  // last black column of the fill row, 3 = only the border
  };
  const Case cases[] = {{-1, 3}, {0, 3}, {0.5f, 127}, {1, 252}, {3, 252}};
  for (const auto& c : cases) {
    root->progress = c.progress;
    const auto image = render(*root);
    // Box 250x6 at (3, 115): border rows 115 and 120, columns 3 and 252.
    EXPECT_EQ(image.at(3, 115), 0);
    EXPECT_EQ(image.at(252, 120), 0);
    EXPECT_EQ(image.at(3, 117), 0);
    EXPECT_EQ(image.at(252, 117), 0);
    for (int column = 4; column < 252; ++column) {
      const int expected = column <= c.last_black ? 0 : 255;
      if (image.at(column, 117) != expected || image.at(column, 116) != expected || image.at(column, 119) != expected) {
        ADD_FAILURE() << "progress " << c.progress << " column " << column;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace brannix
