/*
 * Tests the navigation stack, which holds the screens the user has opened, each with its own
 * cursor, and the helpers for a single view: cursor clamping, row defaults, the screen signature
 * and the two-column row text. screens_of prints the stack as screen@cursor, so each test checks
 * the whole stack in one comparison. The tests show that back and home never remove the root Main
 * entry and that a pushed screen starts at cursor 0. They also show that a view is rebuilt from
 * the state on every call, while the cursor is kept only in the stack entry.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu/menu_fixtures.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

using test::custom_state_with_profiles;
using test::describe;
using Screen = MenuScreen::Kind;

// Each entry prints as its describe form, '@' and its cursor, e.g. the root of a new stack reads
// 'Main@0'.
std::vector<std::string> screens_of(const NavStack& stack) {
  std::vector<std::string> out;
  for (const NavEntry& entry : stack.entries())
    out.push_back(fmt::format("{}@{}", describe(entry.screen), entry.cursor));
  return out;
}

TEST(NavStack, StartsAtMainWithCursorZero) {
  const NavStack stack;
  EXPECT_EQ(screens_of(stack), (std::vector<std::string>{"Main@0"}));
  EXPECT_EQ(stack.depth(), 1u);
}

// back() reports false at the root, and the back, home and stay outcomes all leave the single Main
// entry with its cursor 3.
TEST(NavStack, BackAndHomeAtTheRootChangeNothing) {
  NavStack stack;
  stack.set_cursor(3);
  EXPECT_FALSE(stack.back());
  stack.apply(NavOutcome::back());
  stack.apply(NavOutcome::home());
  stack.apply(NavOutcome::stay());
  EXPECT_EQ(screens_of(stack), (std::vector<std::string>{"Main@3"}));
}

TEST(NavStack, OutcomesApplied) {
  NavStack stack;
  stack.set_cursor(1);
  // A pushed screen starts at cursor 0; the cursor set before the push stays on the entry below.
  stack.apply(NavOutcome::push(MenuScreen{Screen::Source, {}}));
  stack.set_cursor(2);
  stack.apply(NavOutcome::push(MenuScreen::bucket_prefix("dev")));
  stack.apply(NavOutcome::push(MenuScreen::channel_bundles("dev/a/b")));
  EXPECT_EQ(screens_of(stack),
            (std::vector<std::string>{"Main@1", "Source@2", "BucketPrefix(dev)@0", "ChannelBundles(dev/a/b)@0"}));

  stack.apply(NavOutcome::stay());
  EXPECT_EQ(stack.depth(), 4u);

  // back() pops one level and returns true, and the back outcome then pops another, leaving Main@1
  // and Source@2.
  EXPECT_TRUE(stack.back());
  stack.apply(NavOutcome::back());
  // Going back shows the screen as it was left, cursor included.
  EXPECT_EQ(screens_of(stack), (std::vector<std::string>{"Main@1", "Source@2"}));

  stack.apply(NavOutcome::push(MenuScreen{Screen::LocalBundles, {}}));
  // Home drops every entry above the root and keeps the root's cursor, 1.
  stack.apply(NavOutcome::home());
  EXPECT_EQ(screens_of(stack), (std::vector<std::string>{"Main@1"}));
}

TEST(NavStack, CursorSurvivesRebuildingFromNewStates) {
  NavStack stack;
  stack.apply(NavOutcome::push(MenuScreen{Screen::Profiles, {}}));
  stack.set_cursor(3);
  InstallerState state = custom_state_with_profiles();
  // The Minimal row, the all-extras row and the two extras make four rows, so cursor 3 points at
  // devtools.
  EXPECT_EQ(current_screen(stack, state).rows.size(), 4u);
  // The view built after this change shows devtools checked, while the cursor stays with the stack
  // entry.
  state.extra_profiles.push_back("devtools");
  EXPECT_EQ(current_screen(stack, state).rows[3].check, CheckState::Checked);
  EXPECT_EQ(stack.top().cursor, 3u);
}

TEST(NavStack, CurrentScreenIsTheTopEntry) {
  NavStack stack;
  // A default state still builds the Main screen and its title.
  EXPECT_EQ(current_screen(stack, InstallerState{}).title, "BrannixOS Installation");
  stack.apply(NavOutcome::push(MenuScreen{Screen::Fetch, {}}));
  const ScreenView view = current_screen(stack, InstallerState{});
  EXPECT_EQ(view.screen, (MenuScreen{Screen::Fetch, {}}));
  EXPECT_EQ(view.title, "Fetch mode");
}

TEST(NavStackDeathTest, AnEmptiedStackEndsTheProcess) {
  NavStack stack;
  // Moving hands the entries to moved_to, which keeps the root at depth 1.
  NavStack moved_to = std::move(stack);
  EXPECT_EQ(moved_to.depth(), 1u);
  // The moved-from stack is what is left empty.
  EXPECT_DEATH((void)current_screen(stack, InstallerState{}), "nav stack is never empty");
}

TEST(ClampCursor, LimitedToTheLastRow) {
  struct Case {
    std::size_t cursor, rows, clamped;
  };
  // Each case is cursor, row count and expected result: 7 of 3 rows gives 2, the last index, and
  // with 0 rows every cursor gives 0 rather than an index below zero.
  const Case cases[] = {{0, 0, 0}, {7, 0, 0}, {7, 3, 2}, {2, 3, 2}, {1, 3, 1}, {0, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(clamp_cursor(c.cursor, c.rows), c.clamped) << c.cursor << " of " << c.rows;
}

TEST(MenuItem, NewRowDefaults) {
  // A navigate action makes the row a submenu, and every other field starts empty, false or None.
  const MenuItem navigate("Source", MenuAction::navigate(MenuScreen{Screen::Source, {}}));
  EXPECT_TRUE(navigate.submenu);
  EXPECT_EQ(navigate.detail, "");
  EXPECT_FALSE(navigate.details);
  EXPECT_FALSE(navigate.load);
  EXPECT_EQ(navigate.check, CheckState::None);
  EXPECT_EQ(navigate.source_mark, SourceMark::None);
  EXPECT_FALSE(navigate.current);
  EXPECT_FALSE(navigate.muted);

  // An install action or no action at all leaves submenu false.
  EXPECT_FALSE(MenuItem("Install", MenuAction::start_install()).submenu);
  EXPECT_FALSE(MenuItem("(loading…)", std::nullopt).submenu);

  const MenuItem detailed = MenuItem("Fetch", MenuAction::start_install()).with_detail("stream");
  EXPECT_EQ(detailed.label, "Fetch");
  EXPECT_EQ(detailed.detail, "stream");
}

TEST(ScreenView, NewViewTakesTheFirstCurrentRowAsCursor) {
  std::vector<MenuItem> rows;
  for (const char* label : {"a", "b", "c", "d"})
    rows.emplace_back(label, MenuAction::start_install());
  rows[2].current = true;
  rows[3].current = true;
  // Rows 2 and 3 are both current; the first of them, 2, becomes initial_cursor.
  const ScreenView view(MenuScreen{Screen::Fetch, {}}, "Title", ScreenKind::SingleChoice, rows);
  EXPECT_EQ(view.initial_cursor, 2u);
  EXPECT_EQ(view.breadcrumb, "Title");
  EXPECT_FALSE(view.load);
  EXPECT_FALSE(view.loading);
  EXPECT_FALSE(view.refreshable);

  rows[2].current = rows[3].current = false;
  // With no current row initial_cursor is empty, not 0.
  EXPECT_FALSE(ScreenView(MenuScreen{}, "T", ScreenKind::Menu, rows).initial_cursor);
}

TEST(ScreenSignature, AViewWithoutRows) {
  ScreenView view(MenuScreen{}, "Title", ScreenKind::Menu, {});
  // Without rows the signature is only the title and the load state joined by '|'.
  EXPECT_EQ(screen_signature(view), "Title|ready");
  view.loading = true;
  EXPECT_EQ(screen_signature(view), "Title|loading");
}

TEST(ScreenSignature, MainScreenBeforeDiscoveryByteForByte) {
  const ScreenView view = build_screen_rows(MenuScreen{}, InstallerState{});
  // The expected string is exact: each row adds '|', its label, 0x01, its detail, 0x01 and a
  // string of five digits, so a change to one of those fields changes the signature.
  EXPECT_EQ(screen_signature(view), std::string("BrannixOS Installation|ready"
                                                "|Source\x01(select)\x01"
                                                "00110"
                                                "|Device\x01(select)\x01"
                                                "00110"
                                                "|Profiles\x01Minimal\x01"
                                                "00100"
                                                "|Fetch\x01verify first\x01"
                                                "00100"
                                                "|Install\x01incomplete\x01"
                                                "00010"));
}

TEST(ScreenSignature, ChecksMarksAndCurrentRows) {
  InstallerState state = custom_state_with_profiles();
  EXPECT_EQ(screen_signature(build_screen_rows(MenuScreen{Screen::Profiles, {}}, state)),
            "Profiles|ready"
            "|Minimal (always)\x01"
            "2.0 GiB\x01"
            "20010"
            "|(all extra profiles)\x01\x01"
            "10000"
            "|desktop\x01"
            "700.0 MiB\x01"
            "20000"
            "|devtools\x01"
            "512.0 MiB\x01"
            "10000");
  EXPECT_EQ(screen_signature(build_screen_rows(MenuScreen{Screen::UbootBuilds, {}}, state)),
            "U-Boot build|ready"
            "|u-boot 0a1b2c3\x01"
            "2025-03-01 10:00\x01"
            "01001"
            "|u-boot ffee001\x01"
            "2025-02-01 09:30\x01"
            "02000");
  // A channel never listed gives one placeholder row, and the signature reads 'loading' in place
  // of 'ready'.
  EXPECT_EQ(screen_signature(build_screen_rows(MenuScreen::channel_bundles("x"), state)),
            "X|loading|(loading…)\x01\x01"
            "00010");
}

TEST(ScreenSignature, ChangesWhenARowChangesAndOnlyThen) {
  InstallerState state = custom_state_with_profiles();
  const MenuScreen screen{Screen::Profiles, {}};
  const std::string before = screen_signature(build_screen_rows(screen, state));

  // Log lines and progress do not show on the screen.
  state.log.push_back("a new line");
  // Neither the log nor progress reaches the signature, so it stays equal to before.
  state.progress = 0.5F;
  EXPECT_EQ(screen_signature(build_screen_rows(screen, state)), before);

  // Checking devtools changes one row, so the signature differs.
  state.extra_profiles.push_back("devtools");
  EXPECT_NE(screen_signature(build_screen_rows(screen, state)), before);
}

TEST(ScreenSignature, ALabelHoldingTheSeparatorsDoesNotForgeAnotherView) {
  // Labels are drawn safe, so a 0x01 or "|" from outside cannot make two
  // different row lists sign alike.
  InstallerState a;
  auto catalog = test::catalog_of(a);
  // State a holds one record whose name imitates the boundary between two rows named x and y;
  // state b really holds those two rows.
  catalog->local_bundles = {test::local_record("/a",
                                               "x\x01"
                                               "00000|y",
                                               false)};
  a.catalog = catalog;
  InstallerState b;
  catalog = test::catalog_of(b);
  catalog->local_bundles = {test::local_record("/a", "x", false), test::local_record("/b", "y", false)};
  b.catalog = catalog;
  const MenuScreen screen{Screen::LocalBundles, {}};
  EXPECT_NE(screen_signature(build_screen_rows(screen, a)), screen_signature(build_screen_rows(screen, b)));
}

TEST(TwoColumnRowText, PadsTheLabelToNineCharacters) {
  struct Case {
    const char* label;
    const char* detail;
    const char* text;
  };
  // Labels shorter than nine characters are padded with spaces to nine and the detail follows
  // directly; longer labels get no padding, so '1234567890' runs into 'x'. 'Gerät' is five
  // characters, six bytes in UTF-8, and gets four spaces; an empty label gives nine spaces.
  const Case cases[] = {
      {"Source", "custom", "Source   custom"},
      {"Install", "", "Install  "},
      {"Profiles", "Minimal +2", "Profiles Minimal +2"},
      {"123456789", "x", "123456789x"},
      {"1234567890", "x", "1234567890x"},
      // Counted in characters, not bytes.
      {"Gerät", "5", "Gerät    5"},
      {"日本語", "!", "日本語      !"},
      {"", "", "         "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(two_column_row_text(MenuItem(c.label, std::nullopt).with_detail(c.detail)), c.text) << c.label;
}

}  // namespace
}  // namespace brannix
