// The details and dialog pages: layout, scrolled text, answer tabs.

#include <gtest/gtest.h>

#include "gui/ui/details_page.hpp"
#include "gui/ui/dialog_page.hpp"
#include "gui/ui/installer_window.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using testing::dump;
using testing::make_root;
using testing::numbered_lines;
using testing::render;

// A text as the tree dump quotes it.
std::string quoted_lines(int count) {
  std::string out;
  // Each newline becomes the two characters backslash and n, as the tree dump escapes it; every
  // other character is copied unchanged.
  for (char c : numbered_lines(count))
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST(DetailsPage, LayoutAndScrolledText) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->details_title = "build 42";
  root->details_text = numbered_lines(12);
  // Scroll counts whole lines of 11 pixels: three lines up puts the text's top at 24 - 33 = -9,
  // and twelve lines make it 132 high.
  root->details_scroll = 3;
  root->screen = 2;
  // Title box 250x16 at (3, 3), text panel 250x109 at (3, 21), its window
  // of nine lines at (6, 24); three lines up: the text starts 33 above it.
  EXPECT_EQ(dump(*root, "DetailsPage"),
            "DetailsPage 0,0 256x144\n"
            "  VerticalLayout 0,0 256x130\n"
            "    TitleBox 3,3 250x16\n"
            "      Text 9,3 48x16 #ff000000 \"build 42\"\n"
            "    TextPanel 3,21 250x109\n"
            "      TextWindow 6,24 244x99 clip\n"
            "        Text 6,-9 244x132 #ff000000 \"" +
                quoted_lines(12) +
                "\"\n"
                "  KeyBar 0,130 256x14\n"
                "    TabButton 0,130 48x14\n"
                "      Text 0,130 48x13 #ff000000 \"Back\"\n");
  // The limit is the number of lines beyond the nine that fit the 99-pixel window: 12 - 9 = 3.
  EXPECT_EQ(root->details_page()->scroll_max(), 3);

  const auto image = render(*root);
  // Nothing of the text above the window's top row 24 or below its last, 122.
  for (int y = 22; y < 24; ++y)
    for (int x = 6; x < 250; ++x)
      ASSERT_EQ(image.at(x, y), 255) << x << "," << y;
  for (int x = 6; x < 250; ++x)
    ASSERT_EQ(image.at(x, 123), 255) << x;
  // Only the panel's outline, no fill: corner cut, inside white.
  EXPECT_EQ(image.at(5, 21), 0);
  EXPECT_EQ(image.at(3, 21), 255);
  // The panel spans x 3 to 252, so these two pixels are its left and right edges.
  EXPECT_EQ(image.at(3, 25), 0);
  EXPECT_EQ(image.at(252, 25), 0);
  EXPECT_EQ(image.at(100, 129), 0);   // the panel's bottom edge
  EXPECT_EQ(image.at(253, 25), 255);  // no shadow
}

TEST(DetailsPage, ShorterTextStaysScrolledUntilUp) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->details_text = numbered_lines(20);
  root->screen = 2;
  root->details_scroll = 11;
  root->window()->update();
  // Twenty lines against nine visible give a limit of 20 - 9 = 11.
  EXPECT_EQ(root->details_scroll_max(), 11);
  root->details_text = "short";
  root->window()->update();
  EXPECT_EQ(root->details_scroll_max(), 0);
  EXPECT_EQ(root->details_scroll(), 11);  // the page never clamps
  // With the offset still 11 lines, the one short line sits 121 pixels above the window's top row,
  // so the whole window renders white.
  const auto image = render(*root);
  for (int y = 24; y < 123; ++y)
    for (int x = 6; x < 250; ++x)
      ASSERT_EQ(image.at(x, y), 255) << x << "," << y;
}

TEST(DetailsPage, LongTitleRunsOverTheOutline) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->details_title = std::string(42, 'w');  // 252 wide from x 9
  root->screen = 2;
  // The title text keeps its full width instead of being cut to the 250-pixel title box, so it
  // reaches x 261.
  EXPECT_NE(dump(*root, "TitleBox").find("  Text 9,3 252x16 #ff000000 \"" + std::string(42, 'w') + "\"\n"),
            std::string::npos);
}

TEST(DialogPage, AnswersAndScroll) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->dialog_title = "Reprovision UFS?";
  root->dialog_text = numbered_lines(12);
  root->dialog_cancel = "Cancel";
  root->dialog_confirm = "Reprovision";
  root->dialog_scroll = 2;
  root->screen = 3;
  // A scroll of two lines puts the text's top at 24 - 22 = 2.
  EXPECT_EQ(dump(*root, "DialogPage"),
            "DialogPage 0,0 256x144\n"
            "  VerticalLayout 0,0 256x130\n"
            "    TitleBox 3,3 250x16\n"
            "      Text 9,3 96x16 #ff000000 \"Reprovision UFS?\"\n"
            "    TextPanel 3,21 250x109\n"
            "      TextWindow 6,24 244x99 clip\n"
            "        Text 6,2 244x132 #ff000000 \"" +
                quoted_lines(12) +
                "\"\n"
                "  KeyBar 0,130 256x14\n"
                "    TabButton 0,130 48x14\n"
                "      Text 0,130 48x13 #ff000000 \"Cancel\"\n"
                "    TabButton 208,130 48x14\n"
                "      Text 208,130 48x13 #ff000000 \"Reprovision\"\n");
  // The limit depends only on the text's length, not on the current scroll: 12 - 9 = 3.
  EXPECT_EQ(root->dialog_scroll_max(), 3);
}

TEST(DialogPage, EmptyAnswerLabelsDrawNoTabs) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->dialog_title = "Provision UFS?";
  root->dialog_confirm = "Provision";
  root->screen = 3;
  // The cancel label was never set, so its tab stays in the tree but is marked hidden, while the
  // confirm tab still shows its label.
  EXPECT_EQ(dump(*root, "KeyBar"),
            "KeyBar 0,130 256x14\n"
            "  TabButton 0,130 48x14 hidden\n"
            "  TabButton 208,130 48x14\n"
            "    Text 208,130 48x13 #ff000000 \"Provision\"\n");
  // With the confirm label cleared as well, every pixel of the bar's rows 130 to 143 is white.
  root->dialog_confirm = "";
  const auto image = render(*root);
  for (int y = 130; y < 144; ++y)
    for (int x = 0; x < 256; ++x)
      ASSERT_EQ(image.at(x, y), 255) << x << "," << y;
  // The keys of both answers still work without labels.
  int confirmed = 0;
  root->confirm.set_handler([&] { ++confirmed; });
  // On the dialog screen the b key triggers the confirm handler even though its tab is not drawn.
  EXPECT_EQ(root->window()->dispatch_key_pressed("b"), tk::EventResult::accept);
  EXPECT_EQ(confirmed, 1);
}

}  // namespace
}  // namespace brannix
