/*
 * These tests cover the installer's root object: its defaults, its property list, its font
 * registration, which pages exist for each screen, the scroll limits copied back from the pages,
 * and how keys reach the handlers. Each test builds a root with make_root, sets properties, and
 * then either calls window()->update() or dispatches a key, so the window rebuilds its pages for
 * the current screen. The details and dialog pages report their scroll limit, and the root copies
 * that limit into its own property. Handlers are attached through set_handler, and a key without a
 * handler is still accepted.
 */
#include "gui/ui/installer_window.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "gui/ui/details_page.hpp"
#include "gui/ui/dialog_page.hpp"
#include "gui/ui/main_page.hpp"
#include "gui/ui/root_keys.hpp"
#include "gui/ui/selection_page.hpp"
#include "support/emulation.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using testing::make_root;
using testing::numbered_lines;
using testing::numbered_rows;

TEST(InstallerWindow, DefaultsAfterConstruction) {
  auto root = make_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->screen(), 0);
  EXPECT_EQ(root->menu(), 0);
  EXPECT_EQ(root->cursor(), 0);
  EXPECT_EQ(root->details_scroll(), 0);
  EXPECT_EQ(root->details_scroll_max(), 0);
  EXPECT_EQ(root->dialog_scroll(), 0);
  EXPECT_EQ(root->dialog_scroll_max(), 0);
  // Row models are shared pointers and stay null until rows are assigned.
  EXPECT_EQ(root->main_rows(), nullptr);
  EXPECT_EQ(root->list_rows(), nullptr);
  EXPECT_EQ(root->list_row_count(), 0);
  EXPECT_FALSE(root->busy() || root->can_install() || root->finished() || root->show_progress());
  EXPECT_EQ(root->progress(), 0.0f);

  const tk::Window& window = *root->window();
  EXPECT_EQ(window.width(), 256);
  EXPECT_EQ(window.height(), 144);
  EXPECT_EQ(window.title(), "BrannixOS Installer");
  EXPECT_EQ(window.background(), tk::white);
  EXPECT_EQ(window.default_font_size(), 16.0f);
  EXPECT_EQ(window.focus(), window.content());

  // At first only screen 0's main page exists; the other pages are built only when their screen is
  // chosen.
  EXPECT_NE(root->main_page(), nullptr);
  EXPECT_EQ(root->selection_page(), nullptr);
  EXPECT_EQ(root->details_page(), nullptr);
  EXPECT_EQ(root->dialog_page(), nullptr);
}

// Every property of the one list, read back from a new window, holds the
// initial value the plain-value struct has; written values read back.
TEST(InstallerWindow, EveryListedPropertyStartsAtItsInitialValue) {
  auto root = make_root();
  ASSERT_TRUE(root);
  InstallerWindowProperties read;
  // Two fields start with non-initial values, so the comparison passes only if the read-back
  // overwrites them.
  read.screen = 9;
  read.device_line = "not read";
// The property list macro expands READ_BACK once per property and copies each getter's value into
// the matching struct field; the initial-value and key columns go unused here.
#define READ_BACK(type, name, initial, key) read.name = root->name();
  BRANNIX_ROOT_PROPERTIES(READ_BACK)
#undef READ_BACK
  EXPECT_TRUE(read == InstallerWindowProperties{});
}

TEST(InstallerWindow, FontsInOrderAndTheDefaultFamilyFromItsNameTable) {
  auto root = make_root();
  ASSERT_TRUE(root);
  const tk::Window& window = *root->window();
  // The family names as each font's own name table holds them.
  auto family_of = [](const tk::pixel_fonts::EmbeddedFont& font) {
    tk::FontCollection fonts;
    // Parsing each embedded font in a throwaway collection takes the family name from the font's
    // own data, not from the window.
    EXPECT_TRUE(fonts.add(font.data).has_value());
    return fonts.families().at(0);
  };
  const std::string third = family_of(tk::pixel_fonts::third_font());
  const std::string second = family_of(tk::pixel_fonts::second_font());
  const std::string first = family_of(tk::pixel_fonts::default_font());
  // Every root registers into the process's one window; this root's three
  // come last.
  auto families = window.fonts().families();
  ASSERT_GE(families.size(), 3u);
  // The three fonts are registered in reverse order, so the default family comes last.
  EXPECT_EQ(std::vector<std::string>(families.end() - 3, families.end()),
            (std::vector<std::string>{third, second, first}));
  EXPECT_EQ(window.default_font_family(), first);
  EXPECT_EQ(default_font_family(), first);
  // An empty family and a size of 0 resolve to the default font.
  const tk::Font* font = window.font("", 0);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->family(), first);
  EXPECT_EQ(font->line_height(), 11);
}

TEST(InstallerWindow, ScreenChoosesThePages) {
  auto root = make_root();
  ASSERT_TRUE(root);
  MainPage* main = root->main_page();

  // Screen 1 keeps the same main page and adds the selection list over it.
  root->screen = 1;
  root->window()->update();
  EXPECT_EQ(root->main_page(), main);
  ASSERT_NE(root->selection_page(), nullptr);
  // The list is drawn over the main page: it comes later in the tree.
  const auto& pages = root->window()->content()->children();
  EXPECT_EQ(pages[0]->children().front().get(), main);
  EXPECT_EQ(pages[1]->children().front().get(), root->selection_page());

  root->screen = 0;
  root->window()->update();
  EXPECT_EQ(root->main_page(), main);
  EXPECT_EQ(root->selection_page(), nullptr);

  root->screen = 2;
  root->window()->update();
  // Screens 2 and 3 replace the main page entirely.
  EXPECT_EQ(root->main_page(), nullptr);
  EXPECT_NE(root->details_page(), nullptr);

  root->screen = 3;
  root->window()->update();
  EXPECT_EQ(root->details_page(), nullptr);
  EXPECT_NE(root->dialog_page(), nullptr);

  root->screen = 1;
  root->window()->update();
  EXPECT_EQ(root->dialog_page(), nullptr);
  EXPECT_NE(root->main_page(), nullptr);
  // Coming back to screen 1 from a screen without a main page builds a new MainPage, so a pointer
  // kept from earlier no longer refers to the shown page.
  EXPECT_NE(root->main_page(), main);  // a fresh instance
  EXPECT_NE(root->selection_page(), nullptr);
}

TEST(InstallerWindow, DetailsScrollLimitIsMirrored) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->details_text = numbered_lines(12);
  EXPECT_EQ(root->details_scroll_max(), 0);  // no page yet

  root->screen = 2;
  root->window()->update();
  DetailsPage* first = root->details_page();
  ASSERT_NE(first, nullptr);
  // Twelve lines against nine visible give 12 - 9 = 3.
  EXPECT_EQ(first->scroll_max(), 3);
  EXPECT_EQ(root->details_scroll_max(), 3);  // copied when the page appears

  root->details_text = numbered_lines(20);
  root->window()->update();
  EXPECT_EQ(root->details_scroll_max(), 11);  // followed

  root->screen = 1;
  root->details_text = numbered_lines(1);
  root->window()->update();
  EXPECT_EQ(root->details_page(), nullptr);
  EXPECT_EQ(root->details_scroll_max(), 11);  // kept while the page is gone

  // A second page with the limit the first had last is still copied.
  root->details_text = numbered_lines(20);
  // Zeroing the copied limit by hand checks that the new page writes its own limit back: 20 - 9 =
  // 11 again.
  root->details_scroll_max = 0;
  root->screen = 2;
  root->window()->update();
  EXPECT_EQ(root->details_scroll_max(), 11);
  root->details_text = numbered_lines(10);
  root->window()->update();
  // Ten lines against nine visible give 1.
  EXPECT_EQ(root->details_scroll_max(), 1);
}

TEST(InstallerWindow, DialogScrollLimitIsMirrored) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->dialog_text = numbered_lines(12);
  root->screen = 3;
  root->window()->update();
  EXPECT_EQ(root->dialog_scroll_max(), 3);
  root->dialog_text = numbered_lines(9);
  root->window()->update();
  // Nine lines fit exactly, so the limit drops to 0.
  EXPECT_EQ(root->dialog_scroll_max(), 0);
  root->dialog_text = numbered_lines(14);
  root->screen = 0;
  root->window()->update();
  // The screen leaves the dialog before the update, so the 14-line text is never measured and both
  // limits stay 0.
  EXPECT_EQ(root->dialog_scroll_max(), 0);
  EXPECT_EQ(root->details_scroll_max(), 0);
}

TEST(InstallerWindow, KeysReachTheHandlerThroughTheWindow) {
  auto root = make_root();
  ASSERT_TRUE(root);
  std::vector<std::string> calls;
  root->key_debug.set_handler([&](std::string text, int screen, int menu, int cursor) {
    calls.push_back("key-debug " + std::to_string(text.size()) + " " + std::to_string(screen) + " " +
                    std::to_string(menu) + " " + std::to_string(cursor));
  });
  root->selection_changed.set_handler([&](int i) { calls.push_back("selection-changed " + std::to_string(i)); });
  root->rows_shown.set_handler(
      [&](int f, int n) { calls.push_back("rows-shown " + std::to_string(f) + " " + std::to_string(n)); });
  root->list_rows = numbered_rows(20);
  root->screen = 1;
  root->cursor = 9;

  // Moving from cursor 9 to 10 calls three handlers in order: key_debug gets the key text (three
  // bytes here) with the screen, the menu and the cursor from before the move; selection_changed
  // gets the new cursor; rows_shown gets 3 and 8.
  EXPECT_EQ(root->window()->dispatch_key_pressed(key_down), tk::EventResult::accept);
  EXPECT_EQ(root->cursor(), 10);
  EXPECT_EQ(calls, (std::vector<std::string>{"key-debug 3 1 0 9", "selection-changed 10", "rows-shown 3 8"}));
  // key_right has no binding on the list screen and is rejected.
  EXPECT_EQ(root->window()->dispatch_key_pressed(key_right), tk::EventResult::reject);

  // The details page opens with the glue's texts already in place.
  root->row_has_details = true;
  root->details_scroll = 4;
  root->open_details.set_handler([&](int row) { root->details_title = "row " + std::to_string(row); });
  // Because the row has details, x switches to screen 2 and resets the scroll to 0, and
  // open_details runs with the cursor row, so the page shows the title it set.
  EXPECT_EQ(root->window()->dispatch_key_pressed("x"), tk::EventResult::accept);
  EXPECT_EQ(root->screen(), 2);
  EXPECT_EQ(root->details_scroll(), 0);
  EXPECT_NE(root->details_page(), nullptr);
  EXPECT_EQ(root->details_title(), "row 10");
}

TEST(InstallerWindow, CallbacksWithoutAHandlerDoNothing) {
  auto root = make_root();
  ASSERT_TRUE(root);
  root->main_rows = numbered_rows(5);
  // None of these keys has a handler installed, yet each one is accepted.
  for (std::string_view key : {std::string_view("b"), std::string_view("v"), key_up, key_return})
    EXPECT_EQ(root->window()->dispatch_key_pressed(key), tk::EventResult::accept);
  // After these keys, the menu sits on row 4, the last of the five rows.
  EXPECT_EQ(root->menu(), 4);
  root->screen = 3;
  EXPECT_EQ(root->window()->dispatch_key_pressed("b"), tk::EventResult::accept);
  // On the dialog screen, an unbound key is also accepted, and neither key changes the screen.
  EXPECT_EQ(root->window()->dispatch_key_pressed("z"), tk::EventResult::accept);
  EXPECT_EQ(root->screen(), 3);
}

TEST(InstallerWindowDeathTest, WithoutAPlatformConstructionReturnsItsError) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot re-execute the test program";
  // The threadsafe style runs the death-test child by re-executing the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own, so no other test's platform is installed.
  EXPECT_EXIT(
      {
        auto root = root_window_new();
        std::exit(!root && root.error() == "no UI platform is installed" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brannix
