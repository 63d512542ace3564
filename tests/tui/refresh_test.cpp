/*
 * Checks the pure decisions that the terminal frontend's refresh is built on. These are where the
 * submenu goes and which detail form a phase shows, and whether the prompt dialog is shown, kept,
 * replaced or removed. It also checks how prompt and list text is stripped of terminal control
 * bytes, which submenu row starts selected, and when a submenu update is produced and how it
 * clamps the cursor. Parameterized suites pass one row struct per case, and PrintTo names each row
 * in gtest's output.
 */
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/menu/menu_fixtures.hpp"
#include "tui_fixtures.hpp"
#include "tui/refresh.hpp"

namespace brannix {
namespace {

// The threshold is exact: 73 columns still need a layer, and 74 columns fit the panel.
TEST(SubmenuPlace, LayerBelowSeventyFourColumns) {
  EXPECT_TRUE(submenu_needs_layer(40));
  EXPECT_TRUE(submenu_needs_layer(73));
  EXPECT_FALSE(submenu_needs_layer(74));
  EXPECT_FALSE(submenu_needs_layer(200));
}

// Everything before installing shows Activity; installing, done and failed all show Install.
TEST(DetailFormRows, InstallViewFromTheInstallOn) {
  const std::vector<std::pair<InstallerPhase, DetailForm>> rows = {
      {InstallerPhase::discovering(), DetailForm::Activity},  {InstallerPhase::ready(), DetailForm::Activity},
      {InstallerPhase::provisioning(), DetailForm::Activity}, {InstallerPhase::installing(), DetailForm::Install},
      {InstallerPhase::done(), DetailForm::Install},          {InstallerPhase::failed("x"), DetailForm::Install},
  };
  for (const auto& [phase, form] : rows)
    EXPECT_EQ(detail_form(phase), form) << static_cast<int>(phase.kind);
}

// Only the device path and the title vary between rows; the body line is the same in every prompt.
ReprovisionPrompt prompt(std::string device_path, std::string title) {
  ReprovisionPrompt p;
  p.device.bsg_path = std::move(device_path);
  p.title = std::move(title);
  p.lines = {"All data on the UFS device is lost."};
  return p;
}

// `shown` is the dialog currently on screen, and `pending` is the prompt the state now asks for.
struct PromptCase {
  std::string name;
  std::optional<ReprovisionPrompt> shown;
  std::optional<ReprovisionPrompt> pending;
  PromptChange expected;
};

void PrintTo(const PromptCase& row, std::ostream* os) {
  *os << row.name;
}

class PromptRows : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptRows, DialogFollowsThePendingPrompt) {
  EXPECT_EQ(prompt_change(GetParam().shown, GetParam().pending), GetParam().expected);
}

// Equal prompts keep the dialog. A new one shows it, a vanished one removes it, and a change of
// either device or title replaces it.
INSTANTIATE_TEST_SUITE_P(
    Rows, PromptRows,
    ::testing::Values(
        PromptCase{"NoneAtAll", std::nullopt, std::nullopt, PromptChange::Keep},
        PromptCase{"Arrives", std::nullopt, prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"), PromptChange::Show},
        PromptCase{"Ends", prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"), std::nullopt, PromptChange::Remove},
        PromptCase{"Unchanged", prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"),
                   prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"), PromptChange::Keep},
        PromptCase{"OtherDevice", prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"),
                   prompt("/dev/bsg/ufs-bsg1", "Provision UFS?"), PromptChange::Replace},
        PromptCase{"OtherQuestion", prompt("/dev/bsg/ufs-bsg0", "Provision UFS?"),
                   prompt("/dev/bsg/ufs-bsg0", "Reprovision UFS?"), PromptChange::Replace}),
    [](const auto& info) { return info.param.name; });

// Each ESC and each embedded newline becomes U+FFFD; the lines are joined with "\n" and no
// trailing newline, and the empty line survives as an empty segment.
TEST(PromptText, LinesJoinedAndMadeSafe) {
  ReprovisionPrompt p = prompt("/dev/bsg/ufs-bsg0", "Provision UFS?");
  p.lines = {"Device: KIOXIA\x1b[8m", "", "two\nlines"};
  EXPECT_EQ(prompt_text(p), "Device: KIOXIA\uFFFD[8m\n\ntwo\uFFFDlines");
}

// An escape sequence in a bundle name reaches the lists only as text.
TEST(MainList, OutsideNamesCannotDriveTheTerminal) {
  InstallerState state;
  state.phase = InstallerPhase::ready();
  auto catalog = test::catalog_of(state);
  // The name carries an OSC title sequence ended by BEL and a CSI clear; the expected label shows
  // ESC and BEL replaced and the printable rest kept.
  catalog->local_bundles = {test::local_record("/srv/b.tar.zst", "b\x1b]0;owned\x07\x1b[2J", true)};
  state.catalog = catalog;
  state.selected_bundle = "/srv/b.tar.zst";
  const std::vector<std::string> labels = main_list_labels(state);
  ASSERT_EQ(labels.size(), 5U);
  for (const auto& label : labels)
    EXPECT_EQ(label.find('\x1b'), std::string::npos) << label;
  EXPECT_NE(labels[0].find("b\uFFFD]0;owned\uFFFD\uFFFD[2J"), std::string::npos) << labels[0];
}

// `rows` identical items, with `preferred` as the view's initial cursor.
ScreenView view_with(std::size_t rows, std::optional<std::size_t> preferred) {
  std::vector<MenuItem> items;
  for (std::size_t i = 0; i < rows; ++i)
    items.emplace_back("row", std::nullopt);
  ScreenView view(MenuScreen{MenuScreen::Kind::Fetch, {}}, "t", ScreenKind::SingleChoice, std::move(items));
  view.initial_cursor = preferred;
  return view;
}

struct InitialCase {
  std::string name;
  std::size_t rows;
  std::optional<std::size_t> preferred;
  std::size_t cursor;
  std::optional<std::size_t> expected;
};

void PrintTo(const InitialCase& row, std::ostream* os) {
  *os << row.name;
}

class InitialRow : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialRow, CursorThenPreferredRow) {
  const InitialCase& row = GetParam();
  EXPECT_EQ(initial_submenu_row(view_with(row.rows, row.preferred), row.cursor), row.expected);
}

// A nonzero stored cursor wins; at cursor 0 the preferred row is used, else row 0. Any resulting
// index outside the rows yields no row, e.g. preferred 7 with 2 rows gives nullopt rather than 0.
INSTANTIATE_TEST_SUITE_P(Rows, InitialRow,
                         ::testing::Values(InitialCase{"PreferredWhenCursorZero", 5, 3, 0, 3},
                                           InitialCase{"StoredCursorWins", 5, 3, 2, 2},
                                           InitialCase{"FirstWithoutPreference", 5, std::nullopt, 0, 0},
                                           InitialCase{"CursorPastTheRows", 2, std::nullopt, 4, std::nullopt},
                                           InitialCase{"PreferredPastTheRows", 2, 7, 0, std::nullopt},
                                           InitialCase{"NoRows", 0, std::nullopt, 0, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// An empty NavStack is the main screen, which has no submenu to update.
TEST(SubmenuUpdate, NothingAtTheMainScreen) {
  EXPECT_FALSE(submenu_update(NavStack(), "", test::custom_state()).has_value());
}

// The first call, with an empty signature, always yields an update. Passing back its signature
// with only the log and progress changed yields none, so those fields are not part of the
// signature.
TEST(SubmenuUpdate, SameScreenLeavesTheList) {
  const InstallerState state = test::custom_state();
  const NavStack nav = test::stack_at(MenuScreen::Kind::RecoveryBuilds, 2);
  const auto first = submenu_update(nav, "", state);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->labels.size(), 3U);
  EXPECT_EQ(first->cursor, 2U);
  EXPECT_EQ(first->nav, nav);
  InstallerState later = state;
  later.log.push_back("progress only");
  later.progress = 0.4F;
  EXPECT_FALSE(submenu_update(nav, first->signature, later).has_value());
}

struct ClampCase {
  std::string name;
  std::size_t builds_left;
  std::size_t cursor;
  std::size_t expected;
};

void PrintTo(const ClampCase& row, std::ostream* os) {
  *os << row.name;
}

class SubmenuClamp : public ::testing::TestWithParam<ClampCase> {};

// Shrinking recovery_builds changes the signature, and the cursor is clamped in both the result
// and the returned stack's top. For example, cursor 2 with 2 builds left moves to 1, the new last
// row. The stack's depth does not change.
TEST_P(SubmenuClamp, CursorMovesToTheNewLastRow) {
  const ClampCase& row = GetParam();
  const NavStack nav = test::stack_at(MenuScreen::Kind::RecoveryBuilds, row.cursor);
  InstallerState state = test::custom_state();
  const auto before = submenu_update(nav, "", state);
  ASSERT_TRUE(before.has_value());
  state.recovery_builds.resize(row.builds_left);
  const auto after = submenu_update(nav, before->signature, state);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->signature, before->signature);
  EXPECT_EQ(after->cursor, row.expected);
  EXPECT_EQ(after->nav.top().cursor, row.expected);
  EXPECT_EQ(after->nav.depth(), nav.depth());
  // max with 1 covers an empty list; with no builds the single placeholder row keeps the cursor at
  // 0.
  EXPECT_LT(after->cursor, std::max<std::size_t>(after->labels.size(), 1));
}

// With no builds left the list holds its one placeholder row.
INSTANTIATE_TEST_SUITE_P(Rows, SubmenuClamp,
                         ::testing::Values(ClampCase{"KeptWhenStillThere", 2, 1, 1}, ClampCase{"ToTheLastRow", 2, 2, 1},
                                           ClampCase{"ToThePlaceholder", 0, 2, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
