/*
 * Checks the TUI action bar. button_label brackets a label and underlines the first match of the
 * shortcut. action_bar_state derives five flags from the installer phase, dry-run mode, selection
 * completeness and the navigation stack. action_bar_buttons lists the offered actions with Quit
 * last. Table-driven suites name their rows through the printers and name lambdas.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/menu/menu_fixtures.hpp"
#include "tui_fixtures.hpp"
#include "tui/action_bar.hpp"

namespace brannix {
namespace {}  // namespace

// Defined in namespace brannix so that gtest finds it by argument-dependent lookup and prints
// labels readably when a check fails.
void PrintTo(const ButtonLabel& label, std::ostream* os) {
  *os << '"' << label.before << "\" [" << label.underlined << "] \"" << label.after << '"';
}

namespace {

struct LabelCase {
  std::string name;
  std::string label;
  char shortcut;
  ButtonLabel expected;
};

void PrintTo(const LabelCase& row, std::ostream* os) {
  *os << row.name;
}

class ButtonLabelRows : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ButtonLabelRows, UnderlinesTheFirstMatchOnly) {
  const LabelCase& row = GetParam();
  // The shortcut matches regardless of case: 'B' underlines the 'b' in "Reboot", and 'q'
  // underlines the 'Q' in "Quit". A non-ASCII letter before the match stays in the part before it.
  // With no match, the whole label sits before an empty underline.
  const ButtonLabel label = button_label(row.label, row.shortcut);
  EXPECT_EQ(label, row.expected);
  // Whatever the split, the three parts joined together give the bracketed label.
  EXPECT_EQ(label.plain(), "<" + row.label + ">");
}

INSTANTIATE_TEST_SUITE_P(Rows, ButtonLabelRows,
                         ::testing::Values(LabelCase{"FirstLetter", "Install", 'I', {"<", "I", "nstall>"}},
                                           LabelCase{"LowerCaseInLabel", "Reboot", 'B', {"<Re", "b", "oot>"}},
                                           LabelCase{"LowerCaseShortcut", "Quit", 'q', {"<", "Q", "uit>"}},
                                           LabelCase{"OnlyTheFirstOfTwo", "Refresh", 'r', {"<", "R", "efresh>"}},
                                           LabelCase{"NoMatch", "Details", 'x', {"<Details", "", ">"}},
                                           LabelCase{"AfterNonAscii", "Über", 'b', {"<Ü", "b", "er>"}},
                                           LabelCase{"Empty", "", 'a', {"<", "", ">"}}),
                         [](const auto& info) { return info.param.name; });

struct BarCase {
  std::string name;
  InstallerPhase phase;
  bool dry_run;
  bool complete_selection;
  NavStack nav;
  ActionBarState expected;
};

void PrintTo(const BarCase& row, std::ostream* os) {
  *os << row.name;
}

class ActionBarRows : public ::testing::TestWithParam<BarCase> {};

// Across the cases, install needs a complete selection and is not offered while busy. Discovering,
// provisioning and installing all count as busy. Reboot is offered only after a real run
// completes. Details appear on the builds screen at cursor 1 but not at cursor 2, which is past
// the rows. The fetch screen offers neither refresh nor details.
TEST_P(ActionBarRows, FlagsFollowStateAndStack) {
  const BarCase& row = GetParam();
  // The selection is complete only in the fixture with profiles.
  InstallerState state = row.complete_selection ? test::custom_state_with_profiles() : test::custom_state();
  state.phase = row.phase;
  state.dry_run = row.dry_run;
  EXPECT_EQ(action_bar_state(state, row.nav, state), row.expected);
}

using Kind = MenuScreen::Kind;

// can_install, busy, can_refresh, has_details, can_reboot
INSTANTIATE_TEST_SUITE_P(
    Rows, ActionBarRows,
    ::testing::Values(
        BarCase{
            "MainReadyComplete", InstallerPhase::ready(), true, true, NavStack(), {true, false, true, false, false}},
        BarCase{"MainReadyIncomplete",
                InstallerPhase::ready(),
                true,
                false,
                NavStack(),
                {false, false, true, false, false}},
        BarCase{
            "Discovering", InstallerPhase::discovering(), true, true, NavStack(), {false, true, true, false, false}},
        BarCase{
            "Provisioning", InstallerPhase::provisioning(), false, true, NavStack(), {false, true, true, false, false}},
        BarCase{"Installing", InstallerPhase::installing(), false, true, NavStack(), {false, true, true, false, false}},
        BarCase{"DoneDryRun", InstallerPhase::done(), true, true, NavStack(), {true, false, true, false, false}},
        BarCase{"DoneReal", InstallerPhase::done(), false, true, NavStack(), {true, false, true, false, true}},
        BarCase{"FailedReal", InstallerPhase::failed("x"), false, true, NavStack(), {true, false, true, false, false}},
        BarCase{"BuildRowWithDetails",
                InstallerPhase::ready(),
                true,
                true,
                test::stack_at(Kind::UbootBuilds, 1),
                {true, false, true, true, false}},
        BarCase{"CursorPastTheRows",
                InstallerPhase::ready(),
                true,
                true,
                test::stack_at(Kind::UbootBuilds, 2),
                {true, false, true, false, false}},
        BarCase{"ScreenWithoutRefreshOrDetails",
                InstallerPhase::ready(),
                true,
                true,
                test::stack_at(Kind::Fetch, 0),
                {true, false, false, false, false}}),
    [](const auto& info) { return info.param.name; });

// The top screen is built from the copy given for it, not from the one
// that decides the phase flags.
TEST(ActionBar, TopScreenComesFromTheScreenCopy) {
  const InstallerState state = test::custom_state_with_profiles();
  InstallerState without_builds = state;
  without_builds.uboot_builds.clear();
  const NavStack nav = test::stack_at(Kind::UbootBuilds, 0);
  // The third argument supplies the top screen. When it has no builds, the details flag turns off
  // even though the first argument still has them.
  EXPECT_TRUE(action_bar_state(state, nav, state).has_details);
  EXPECT_FALSE(action_bar_state(state, nav, without_builds).has_details);
}

std::vector<TuiAction> actions(const ActionBarState& bar) {
  std::vector<TuiAction> out;
  for (const auto& button : action_bar_buttons(bar))
    out.push_back(button.action);
  return out;
}

struct ButtonsCase {
  std::string name;
  ActionBarState bar;
  std::vector<TuiAction> expected;
};

void PrintTo(const ButtonsCase& row, std::ostream* os) {
  *os << row.name;
}

class ActionBarButtons : public ::testing::TestWithParam<ButtonsCase> {};

// A busy bar hides Refresh even though can_refresh is set. Quit is offered in every case.
TEST_P(ActionBarButtons, OfferedInOrderQuitLast) {
  EXPECT_EQ(actions(GetParam().bar), GetParam().expected);
}

using A = TuiAction;

INSTANTIATE_TEST_SUITE_P(
    Rows, ActionBarButtons,
    ::testing::Values(
        ButtonsCase{
            "Everything", {true, false, true, true, true}, {A::Install, A::Refresh, A::Details, A::Reboot, A::Quit}},
        ButtonsCase{"BusyHidesRefresh", {false, true, true, false, false}, {A::Quit}},
        ButtonsCase{"Nothing", {}, {A::Quit}},
        ButtonsCase{"DetailsAndRefresh", {false, false, true, true, false}, {A::Refresh, A::Details, A::Quit}}),
    [](const auto& info) { return info.param.name; });

TEST(ActionBarButtons, EachNamesItsKey) {
  std::vector<std::string> shown;
  for (const auto& button : action_bar_buttons({true, false, true, true, true})) {
    const ButtonLabel label = button_label(button.label, button.shortcut);
    shown.push_back(label.plain() + " " + label.underlined);
  }
  // Reboot's shortcut underlines the lowercase 'b', matching the earlier label row.
  EXPECT_EQ(shown, (std::vector<std::string>{"<Install> I", "<Refresh> R", "<Details> D", "<Reboot> b", "<Quit> Q"}));
}

}  // namespace
}  // namespace brannix
