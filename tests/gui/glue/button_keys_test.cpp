/*
 * Checks how a button event reaches the installer window: dispatch_button_event turns the button
 * into its key text, dispatches it as a press or a release, and writes one debug line per event
 * when a sink is given. A button without key text returns false and is not passed on.
 */
#include "gui/glue/button_keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/ui/installer_window.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using ui::Button;

TEST(GuiButtons, OkPressAndReleaseReachTheRootAsReturn) {
  auto root = testing::make_root();
  ASSERT_TRUE(root);
  root->main_rows = testing::numbered_rows(5);
  int activated = -1;
  root->activate.set_handler([&](int row) { activated = row; });
  std::vector<std::string> lines;
  const KeyDebugSink debug = [&](std::string_view line) { lines.emplace_back(line); };

  // Down moves the menu from row 0 to row 1, so the Ok that follows activates row 1.
  EXPECT_TRUE(dispatch_button_event(*root->window(), {true, Button::Down}, debug));
  EXPECT_EQ(root->menu(), 1);
  EXPECT_TRUE(dispatch_button_event(*root->window(), {true, Button::Ok}, debug));
  EXPECT_TRUE(dispatch_button_event(*root->window(), {false, Button::Ok}, debug));
  EXPECT_EQ(activated, 1);
  ASSERT_EQ(lines.size(), 3U);
  // Ok's key text is "\n" (see KeyTexts), which the debug line shows as U+FFFD; lines[0] belongs
  // to the Down press.
  EXPECT_EQ(lines[1], "gui key: Ok down text=<\uFFFD>\n");
  EXPECT_EQ(lines[2], "gui key: Ok up text=<\uFFFD>\n");
}

TEST(GuiButtons, AppSwitchIsNotPassedOn) {
  auto root = testing::make_root();
  ASSERT_TRUE(root);
  root->main_rows = testing::numbered_rows(5);
  std::vector<std::string> lines;
  EXPECT_FALSE(dispatch_button_event(*root->window(), {true, Button::AppSwitch},
                                     [&](std::string_view line) { lines.emplace_back(line); }));
  // The unmapped button still gets a debug line, and the menu does not move.
  EXPECT_EQ(lines, std::vector<std::string>{"gui key: AppSwitch unmapped\n"});
  EXPECT_EQ(root->menu(), 0);
  // Without debugging nothing is written and the key still arrives.
  EXPECT_TRUE(dispatch_button_event(*root->window(), {true, Button::Down}, nullptr));
  EXPECT_EQ(root->menu(), 1);
}

TEST(GuiButtons, KeyTexts) {
  const std::pair<Button, const char*> table[] = {
      {Button::Up, "\uF700"}, {Button::Down, "\uF701"}, {Button::Left, "\uF702"}, {Button::Right, "\uF703"},
      {Button::Ok, "\n"},     {Button::Back, "\b"},     {Button::Ptt, "a"},       {Button::Escape, "z"},
      {Button::View, "x"},    {Button::Power, "c"},     {Button::Edit, "v"},      {Button::Run, "b"},
  };
  // Names the button in a failing check.
  for (const auto& [button, text] : table)
    EXPECT_EQ(button_key_text(button), std::string_view(text)) << ui::button_name(button);
  // AppSwitch has no key text, which is why dispatch refuses it.
  EXPECT_EQ(button_key_text(Button::AppSwitch), std::nullopt);
}

}  // namespace
}  // namespace brannix
