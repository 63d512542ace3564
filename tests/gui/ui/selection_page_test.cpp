// The selection page and its list rows: tree dumps against the page's
// geometry, and the pixels of the backdrop, frames and grays.

#include <gtest/gtest.h>

#include "gui/ui/installer_window.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using testing::dump;
using testing::make_root;
using testing::numbered_rows;
using testing::render;

// The list box's row container and its rows, from the page's dump.
std::string list_dump(InstallerWindow& root) {
  std::string page = dump(root, "SelectionPage");
  std::size_t from = page.find("    VerticalLayout");
  std::size_t to = page.find("  ListScrollBar");
  std::string out;
  std::size_t pos = from;
  while (pos < to) {
    std::size_t end = page.find('\n', pos);
    out += page.substr(pos + 4, end - pos - 4) + '\n';
    pos = end + 1;
  }
  return out;
}

const tk::Text* find_text(const tk::Element& element, const std::string& content) {
  if (auto* text = dynamic_cast<const tk::Text*>(&element); text && text->text() == content)
    return text;
  for (const auto& child : element.children())
    if (const tk::Text* found = find_text(*child, content))
      return found;
  return nullptr;
}

// Lines of `text` indented by at most `depth` levels.
std::string shallow(const std::string& text, std::size_t depth) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find_first_not_of(' ') <= depth * 2)
      out += line + '\n';
  }
  return out;
}

std::shared_ptr<InstallerWindow> list_root(int rows, int cursor) {
  auto root = make_root();
  root->screen = 1;
  root->list_rows = numbered_rows(rows);
  root->cursor = cursor;
  root->list_title = "Target device";
  return root;
}

TEST(SelectionPage, ListBoxScrollBarAndTitleTabByRowCount) {
  struct Case {
    int rows;
    int cursor;
    std::string lines;  // the page's parts below the backdrop
  };
  // box-height min(n, 8) x 13 + 3, box-y (116 - box-height) / 2 + 14; edges
  // at .5 snap down-and-up as the toolkit rounds halves (floor(v + 0.5)).
  const Case cases[] = {
      {0, 0,
       "  RoundedPlate 4,71 248x3 clip\n"  // 70.5 .. 73.5
       "    VerticalLayout 6,73 244x3\n"
       "  ListScrollBar 247,73 0x0 #00000000\n"
       "    Rectangle 247,73 0x0 #ff000000 hidden\n"  // track height -1: nothing

       "  TitleTab 6,57 90x16\n"},  // y 56.5
      {1, 0,
       "  RoundedPlate 4,64 248x16 clip\n"
       "    VerticalLayout 6,66 244x16\n"
       "  ListScrollBar 247,66 0x12 #00000000\n"
       "    Rectangle 247,66 0x0 #ff000000 hidden\n"
       "  TitleTab 6,50 90x16\n"},
      {7, 6,
       "  RoundedPlate 4,25 248x94 clip\n"
       "    VerticalLayout 6,27 244x94\n"
       "  ListScrollBar 247,27 0x90 #00000000\n"
       "    Rectangle 247,27 0x0 #ff000000 hidden\n"
       "  TitleTab 6,11 90x16\n"},
      {8, 7,
       "  RoundedPlate 4,19 248x107 clip\n"
       "    VerticalLayout 6,21 244x107\n"
       "  ListScrollBar 247,21 0x103 #00000000\n"
       "    Rectangle 247,21 0x0 #ff000000 hidden\n"
       "  TitleTab 6,5 90x16\n"},
      // Nine rows, cursor 8: f = 1, thumb 91.6 high from 11.4 below 20.5.
      {9, 8,
       "  RoundedPlate 4,19 248x107 clip\n"
       "    VerticalLayout 6,8 244x107\n"  // 18.5 + 2 - 13
       "  ListScrollBar 247,21 3x103 #ffd0d0d0\n"
       "    Rectangle 247,32 3x92 #ff000000\n"
       "  TitleTab 6,5 90x16\n"},
      // Twenty rows, cursor 19: f = 12, rows-y -154, thumb 41.2 at 61.8.
      {20, 19,
       "  RoundedPlate 4,19 248x107 clip\n"
       "    VerticalLayout 6,-135 244x107\n"  // 18.5 - 154
       "  ListScrollBar 247,21 3x103 #ffd0d0d0\n"
       "    Rectangle 247,82 3x42 #ff000000\n"  // 82.3 .. 123.5
       "  TitleTab 6,5 90x16\n"},
  };
  for (const auto& c : cases) {
    auto root = list_root(c.rows, c.cursor);
    ASSERT_TRUE(root);
    std::string page = shallow(dump(*root, "SelectionPage"), 2);
    std::string parts;
    for (const char* kind :
         {"  RoundedPlate ", "    VerticalLayout ", "  ListScrollBar ", "    Rectangle 247,", "  TitleTab "}) {
      std::size_t at = page.find(kind);
      if (at != std::string::npos)
        parts += page.substr(at, page.find('\n', at) - at + 1);
    }
    EXPECT_EQ(parts, c.lines) << c.rows << " rows\n" << page;
    EXPECT_NE(page.find("  Rectangle 0,0 256x144 #ccffffff\n"), std::string::npos);
  }
}

TEST(SelectionPage, RowsFollowTheCursorAndTheBoxClipsThem) {
  auto root = list_root(20, 10);
  ASSERT_TRUE(root);
  // f = 3: rows-y -37 puts row 0 at 18.5 - 37 and row 3 at 20.5, two
  // pixels below the box's top edge (halves snap up).
  std::string rows = shallow(list_dump(*root), 1);
  EXPECT_NE(rows.find("  ListRow 6,-18 244x13\n"), std::string::npos) << rows;  // row 0
  EXPECT_NE(rows.find("  ListRow 6,21 244x13\n"), std::string::npos) << rows;   // row 3
  EXPECT_NE(rows.find("  ListRow 6,112 244x13\n"), std::string::npos) << rows;  // row 10
  // Wrapping to row 0 brings the window back.
  root->cursor = 0;
  rows = shallow(list_dump(*root), 1);
  EXPECT_NE(rows.find("VerticalLayout 6,21 244x107\n  ListRow 6,21 244x13\n"), std::string::npos) << rows;

  // Nothing of the rows is drawn outside the box: below it the main page
  // shows through the backdrop only.
  const auto image = render(*root);
  for (int x = 5; x < 251; ++x)
    ASSERT_EQ(image.at(x, 127), 255) << x;
}

TEST(SelectionPage, TitleTabGrowsWithItsTitle) {
  auto root = list_root(3, 0);
  ASSERT_TRUE(root);
  root->list_title = "";
  EXPECT_EQ(dump(*root, "TitleTab"),
            "TitleTab 6,37 12x16\n"  // box-y 51 for three rows
            "  Rectangle 6,39 12x14 #ff000000\n"
            "  Rectangle 8,37 8x1 #ff000000\n"
            "  Rectangle 7,38 10x1 #ff000000\n"
            "  Text 12,37 0x16 #ffffffff \"\"\n");
  root->list_title = std::string(45, 'w');  // 270 wide: runs off the screen
  EXPECT_EQ(shallow(dump(*root, "TitleTab"), 0), "TitleTab 6,37 282x16\n");
  const auto image = render(*root);
  EXPECT_EQ(image.at(255, 45), 0);
}

TEST(SelectionPage, KeyTabs) {
  struct Case {
    bool has_details, refreshable, busy, multi;
    std::vector<std::string> tabs;
  };
  const Case cases[] = {
      {false, false, false, false, {"0 Back", "208 Select"}},
      {true, false, false, true, {"0 Back", "52 Details", "208 Toggle"}},
      {true, true, false, false, {"0 Back", "52 Details", "156 Refresh", "208 Select"}},
      {false, true, true, false, {"0 Back", "208 Select"}},
  };
  for (const auto& c : cases) {
    auto root = list_root(3, 0);
    ASSERT_TRUE(root);
    root->row_has_details = c.has_details;
    root->list_refreshable = c.refreshable;
    root->busy = c.busy;
    root->list_multi = c.multi;
    std::string bar = "KeyBar 0,130 256x14\n";
    for (const auto& tab : c.tabs) {
      const std::string x = tab.substr(0, tab.find(' '));
      const std::string label = tab.substr(tab.find(' ') + 1);
      bar += "  TabButton " + x + ",130 48x14\n    Text " + x + ",130 48x13 #ff000000 \"" + label + "\"\n";
    }
    EXPECT_EQ(dump(*root, "KeyBar"), bar);
  }
}

TEST(ListRow, CellsByContent) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->screen = 1;
  root->cursor = 1;
  root->list_rows = std::make_shared<std::vector<GuiRow>>(std::vector<GuiRow>{
      // The first example: check box at 5, label 26 wide 205, marker at 234.
      {.label = "minimal", .detail = "", .check = 2, .submenu = true},
      // The second: detail ending 3 before the icon at 226.
      {.label = "build 42", .detail = "2026-12-01", .icon = 1},
      {.label = "(loading…)", .detail = "gray", .check = 1, .icon = 2, .dim = true, .submenu = true},
      {.label = "plain", .detail = "", .check = 3, .icon = 3},
  });
  // Four rows: box-y 44.5, so row i starts at 46.5 + 13 i (snapped up);
  // row x 0 lies at screen x 6.
  EXPECT_EQ(list_dump(*root),
            "VerticalLayout 6,47 244x55\n"
            "  ListRow 6,47 244x13\n"
            "    Rectangle 10,59 235x1 #ffcccccc\n"
            "    HorizontalLayout 6,47 244x13\n"
            "      Text 11,47 18x13 #ff000000 \"[x]\"\n"
            "      Text 32,47 205x13 #ff000000 \"minimal\"\n"
            "      Text 240,47 5x13 #ff666666 \"›\"\n"
            "  ListRow 6,60 244x13\n"
            "    Rectangle 10,72 235x1 #ffcccccc\n"
            "    RoundedPlate 7,60 241x11\n"
            "    HorizontalLayout 6,60 244x13\n"
            "      Text 11,60 155x13 #ff000000 \"build 42\"\n"    // 5 .. 159
            "      Text 169,60 60x13 #ff767676 \"2026-12-01\"\n"  // ends at 223
            "      Image 232,60 13x11 #ff000000 image 13x11\n"    // 226
            "  ListRow 6,73 244x13\n"
            "    Rectangle 10,85 235x1 #ffcccccc\n"
            "    HorizontalLayout 6,73 244x13\n"
            "      Text 11,73 18x13 #ff999999 \"[ ]\"\n"
            "      Text 32,73 161x13 #ff999999 \"(loading…)\"\n"
            "      Text 196,73 24x13 #ff767676 \"gray\"\n"      // not dimmed
            "      Image 223,73 14x10 #ff000000 image 14x10\n"  // 217 = 234 - 3 - 14
            "      Text 240,73 5x13 #ff999999 \"›\"\n"
            "  ListRow 6,86 244x13\n"
            "    Rectangle 10,98 235x1 #ffcccccc\n"
            "    HorizontalLayout 6,86 244x13\n"
            "      Text 11,86 234x13 #ff000000 \"plain\"\n");  // check 3, icon 3: none
}

TEST(ListRow, LongLabelIsElidedOthersKeepTheirWidth) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->screen = 1;
  root->list_rows = std::make_shared<std::vector<GuiRow>>(
      std::vector<GuiRow>{{.label = std::string(60, 'a'), .detail = "12 GiB", .check = 1, .submenu = true}});
  EXPECT_EQ(shallow(dump(*root, "HorizontalLayout"), 1),
            "HorizontalLayout 6,66 244x13\n"
            "  Text 11,66 18x13 #ff000000 \"[ ]\"\n"
            "  Text 32,66 166x13 #ff000000 \"" +
                std::string(60, 'a') +
                "\"\n"                                        // 26 .. 191
                "  Text 201,66 36x13 #ff767676 \"12 GiB\"\n"  // 195 = 234 - 3 - 36
                "  Text 240,66 5x13 #ff666666 \"›\"\n");
  const tk::Text* label = find_text(*root->window()->content(), std::string(60, 'a'));
  ASSERT_NE(label, nullptr);
  auto shown = label->shown_lines();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].ends_with("…")) << shown[0];
}

TEST(SelectionPagePixels, BackdropFramesAndGrays) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->main_rows = numbered_rows(5);
  root->status_line = "status";
  // Without list rows the box is a 3-pixel strip and the title tab sits at
  // 56.5, so most of the main page shows through the backdrop.
  auto image = render(*root);
  EXPECT_EQ(image.at(100, 27), 0);  // the main page's rule, before
  root->screen = 1;
  root->list_title = "Target";
  image = render(*root);
  EXPECT_EQ(image.at(100, 27), 204);   // black under 80 % white
  EXPECT_EQ(image.at(100, 26), 255);   // white stays white
  EXPECT_EQ(image.at(100, 140), 255);  // no main page bar under the list

  root->list_rows = std::make_shared<std::vector<GuiRow>>(std::vector<GuiRow>{
      {.label = "one", .detail = "detail"},
      {.label = "two", .detail = "", .dim = true, .submenu = true},
      {.label = "three", .detail = "", .submenu = true},
  });
  root->cursor = 0;
  image = render(*root);
  // Three rows: box-height 42 at 51 (outline rows 51 and 92), white body.
  EXPECT_EQ(image.at(100, 51), 0);
  EXPECT_EQ(image.at(100, 92), 0);
  EXPECT_EQ(image.at(6, 51), 0);    // outline row 0 starts at plate x 2
  EXPECT_EQ(image.at(5, 51), 255);  // the cut corner: the (white) page shows
  EXPECT_EQ(image.at(120, 60), 255);
  // Row 0 at 53: its frame (241x11 at row x 1) with the shadow below, and
  // the separator at row y 12.
  EXPECT_EQ(image.at(10, 53), 0);    // frame top edge
  EXPECT_EQ(image.at(10, 64), 0);    // shadow
  EXPECT_EQ(image.at(10, 65), 204);  // separator 0xffcccccc
  EXPECT_EQ(image.at(7, 53), 255);   // the frame's cut corner
  // Grays: detail 0xff767676, dim label 0xff999999, marker 0xff666666.
  auto darkest = [&](int x, int y, int w, int h) {
    int dark = 255;
    for (int row = y; row < y + h; ++row)
      for (int column = x; column < x + w; ++column)
        dark = std::min(dark, image.at(column, row));
    return dark;
  };
  EXPECT_EQ(darkest(11, 66, 150, 11), 153);  // dim "two"
  EXPECT_EQ(darkest(240, 66, 5, 11), 153);   // dim marker
  EXPECT_EQ(darkest(240, 79, 5, 11), 102);   // marker
  EXPECT_EQ(darkest(200, 53, 40, 11), 0);    // the frame runs through the detail's cell
  EXPECT_EQ(darkest(200, 55, 40, 7), 118);   // detail ink inside the frame
}

TEST(SelectionPagePixels, ScrollBar) {
  auto root = list_root(20, 19);
  ASSERT_TRUE(root);
  const auto image = render(*root);
  // Track at columns 247..249 from 20.5 to 123.5, the thumb from 82.3.
  EXPECT_EQ(image.at(248, 30), 208);  // 0xffd0d0d0
  EXPECT_EQ(image.at(248, 90), 0);
  EXPECT_EQ(image.at(250, 90), 255);  // the column between track and outline
  EXPECT_EQ(image.at(251, 90), 0);    // the box's right outline
  EXPECT_EQ(image.at(246, 30), 255);
}

}  // namespace
}  // namespace brannix
