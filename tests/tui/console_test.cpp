// The built installer on the serial console, driven through tmux as a
// person drives it: what the start screen shows, what the keys do, where
// the submenus open, the details dialog. Runs on a fixture Brannix One
// with one eMMC and one local bundle, in dry-run.

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"
#include "tui/console.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

struct Terminal {
  int columns;
  int rows;
  std::string term;
};

void PrintTo(const Terminal& terminal, std::ostream* out) {
  *out << terminal.columns << "x" << terminal.rows << " " << terminal.term;
}

std::string terminal_name(const ::testing::TestParamInfo<Terminal>& info) {
  return fmt::format("{}x{}_{}", info.param.columns, info.param.rows, info.param.term);
}

class StartScreen : public Console, public ::testing::WithParamInterface<Terminal> {};

TEST_P(StartScreen, ShowsTheMenuTheStatusAndTheActionBar) {
  const Terminal& terminal = GetParam();
  const bool wide = terminal.columns >= 100;
  open(terminal.columns, terminal.rows, terminal.term);
  std::string screen = shows("Ready   : no");
  ASSERT_EQ(static_cast<int>(screen_rows(screen).size()), terminal.rows) << screen;

  // Both panel titles in the top border; the panels' bottom border above
  // the action bar.
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 0).find("Details"), std::string::npos) << screen;
  EXPECT_LT(screen_row(screen, 0).find("Selections"), screen_row(screen, 0).find("Details")) << screen;
  EXPECT_NE(screen_row(screen, -2).find("└"), std::string::npos) << screen;

  // The main screen's five rows in order, with their details (cut at the
  // panel's width, so only their beginnings are checked); the eMMC is the
  // one target, so it is chosen already.
  EXPECT_TRUE(rows_in_order(screen, {"Source  ((select)) ›", "Device  (/dev/mmcblk0", "Profiles  (Minimal) ›",
                                     "Fetch  (verify first) ›", "Install  (incomplete)"}));

  // The status summary: eight-character labels, the bar under the phase,
  // an empty line, then the selection; the activity log below.
  EXPECT_TRUE(rows_in_order(screen, {"Board   : Brannix One", "Board id: brannix-one", "Phase   : ready",
                                     "[------------------------] 0%", "", "Source  : (select)",
                                     "Target  : /dev/mmcblk0", "U-Boot  : —", "Bootmenu: —", "Recovery: —",
                                     "Snapshot: —", "Profiles: Minimal", "Fetch   : verify first", "Ready   : no", "",
                                     "Activity:", "discovering board identity…"}));
  if (wide) {
    EXPECT_NE(screen.find("Board   : Brannix One (brannix,one-rev-f0b0c1)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Target  : /dev/mmcblk0 [eMMC] 32.0 GiB — BJTD4R"), std::string::npos) << screen;
  }

  // The action bar on the last row: nothing to install yet; a two-space
  // gap after every button but the last, Quit last, one underlined
  // shortcut each.
  EXPECT_EQ(screen_row(screen, -1), "<Refresh>  <Quit>") << screen;
  auto styled = session->styled_screen();
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->underlined_in("<Refresh>"), "R");
  EXPECT_EQ(styled->underlined_in("<Quit>"), "Q");

  // With the bundle chosen the selection is complete and Install is offered.
  choose_local_bundle();
  screen = shows("<Install>  <Refresh>  <Quit>");
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Refresh>  <Quit>") << screen;
  EXPECT_TRUE(rows_in_order(screen, {"Source  : stable 2025.01 (local)", "Target  : /dev/mmcblk0",
                                     "U-Boot  : #42 (2025-01-31", "Bootmenu: ", "Recovery: ",
                                     "Snapshot: #42 (2025-01-31", "Profiles: Minimal, desktop",
                                     "Fetch   : verify first", "Ready   : yes"}));
  EXPECT_TRUE(rows_in_order(screen, {"Source  (stable #42) ›"})) << screen;
  styled = session->styled_screen();
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->underlined_in("<Install>"), "I");
  EXPECT_EQ(styled->underlined_in("<Refresh>"), "R");
}

INSTANTIATE_TEST_SUITE_P(Terminals, StartScreen,
                         ::testing::Values(Terminal{100, 30, "vt100"}, Terminal{72, 24, "vt100"}),
                         terminal_name);
// Terminals that erase with the background colour (the console's linux,
// xterm) get every row of every frame too.
INSTANTIATE_TEST_SUITE_P(LinuxTerminals, StartScreen,
                         ::testing::Values(Terminal{100, 30, "linux"}, Terminal{72, 24, "linux"}), terminal_name);
INSTANTIATE_TEST_SUITE_P(XtermTerminals, StartScreen, ::testing::Values(Terminal{100, 30, "xterm"}), terminal_name);

// Without a bundle the selection stays incomplete: no Install button, and
// Alt+i neither starts an install nor logs the refusal.
TEST_F(Console, AnIncompleteSelectionOffersNoInstallAndAltIDoesNothing) {
  open(100, 30, "vt100", {});
  std::string screen = shows("Ready   : no");
  EXPECT_EQ(screen_row(screen, -1), "<Refresh>  <Quit>") << screen;
  keys({"M-i"});
  // A key with a visible effect after it, so that Alt+i has surely been
  // handled before the screen is read.
  keys({"Enter"});
  shows("Custom development build");
  keys({"Escape"});
  screen = shows_activity();
  EXPECT_EQ(screen.find("cannot start install"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("installing"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Phase   : ready"), std::string::npos) << screen;
  expect_running();
}

struct QuitKey {
  std::string name;
  std::string key;
};

void PrintTo(const QuitKey& row, std::ostream* out) {
  *out << row.name;
}

class QuitKeys : public Console, public ::testing::WithParamInterface<QuitKey> {};

TEST_P(QuitKeys, EndTheFrontendAndTheRun) {
  open();
  keys({GetParam().key});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->signal, std::nullopt);
  EXPECT_EQ(end->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, QuitKeys, ::testing::Values(QuitKey{"LowerQ", "q"}, QuitKey{"AltQ", "M-q"}),
                         [](const auto& info) { return info.param.name; });

// Tab and Shift+Tab move the focus from the main list to the activity
// log, then along the action bar, and back to the list.
struct FocusMove {
  std::string name;
  std::vector<std::string> keys;
  enum class Then { LogScrolled, Quit, SourceOpened } then;
  // vt100 and linux have no Shift+Tab key.
  std::string term = "vt100";
};

void PrintTo(const FocusMove& row, std::ostream* out) {
  *out << row.name;
}

class FocusMoves : public Console, public ::testing::WithParamInterface<FocusMove> {};

TEST_P(FocusMoves, ReachTheLogAndTheButtons) {
  const FocusMove& move = GetParam();
  // Low enough that the log has more lines than rows (three) once the
  // discovery is over.
  open(100, 22, move.term);
  keys(move.keys);
  switch (move.then) {
    case FocusMove::Then::LogScrolled: {
      const std::string screen = hides("discovering board identity…");
      EXPECT_TRUE(rows_in_order(screen, {"Activity:", "board: Brannix One"})) << screen;
      expect_running();
      break;
    }
    case FocusMove::Then::Quit: {
      auto end = session->wait_for_end();
      ASSERT_TRUE(end) << end.error();
      EXPECT_EQ(end->code, 0);
      break;
    }
    case FocusMove::Then::SourceOpened:
      shows("Custom development build");
      expect_running();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FocusMoves,
    ::testing::Values(FocusMove{"TabReachesTheLog", {"Tab", "Down"}, FocusMove::Then::LogScrolled},
                      // The log, Refresh, then Quit.
                      FocusMove{"ThirdTabReachesQuit", {"Tab", "Tab", "Tab", "Enter"}, FocusMove::Then::Quit},
                      FocusMove{"ShiftTabReachesQuit", {"BTab", "Enter"}, FocusMove::Then::Quit, "xterm"},
                      FocusMove{"FourthTabComesBackToTheList", {"Tab", "Tab", "Tab", "Tab", "Enter"},
                                FocusMove::Then::SourceOpened}),
    [](const auto& info) { return info.param.name; });

// Keys that have nothing to do at the main screen: "Q" is not "q",
// Backspace has nothing to go back to, no row of the main screen has
// details, and a dry run that never ran has nothing to reboot. (A lone
// Escape there does what Backspace does, as the frontend tests show; on a
// terminal it is told from Alt with the next key only by a pause, and
// here it has no effect to wait for.)
TEST_F(Console, KeysWithNothingToDoAtTheMainScreenChangeNothing) {
  open();
  choose_local_bundle();
  const std::string before = shows("<Install>  <Refresh>  <Quit>");
  keys({"Q", "BSpace", "M-d", "M-b"});
  // Enter on the main list's first row shows that every key before it was
  // handled, and that the focus and the cursor stayed on that list.
  keys({"Enter"});
  std::string screen = shows("Custom development build");
  expect_running();
  for (const std::string_view dialog : {"Bundle details", "UFS provisioning", "Close"})
    EXPECT_EQ(screen.find(dialog), std::string::npos) << screen;
  keys({"Escape"});
  screen = shows_activity();
  EXPECT_EQ(screen.find("<Reboot>"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("reboot requested"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Phase   : ready"), std::string::npos) << screen;
}

TEST_F(Console, ArrowsAndEnterOpenTheRowUnderTheCursorAndEscapeGoesBack) {
  open();
  keys({"Down", "Enter"});
  std::string screen = shows("/dev/mmcblk0 [eMMC] BJTD4R  (32.0 GiB)");
  // In the Details panel of a wide terminal the heading comes first, then
  // the list, in place of the activity view.
  EXPECT_NE(screen_row(screen, 1).find("││Target device"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 2).find("/dev/mmcblk0 [eMMC] BJTD4R  (32.0 GiB)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Activity:"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  // The target screen offers no catalog refresh.
  EXPECT_EQ(screen_row(screen, -1), "<Quit>") << screen;

  keys({"Escape"});
  screen = shows("Activity:");
  EXPECT_EQ(screen.find("/dev/mmcblk0 [eMMC] BJTD4R  (32.0 GiB)"), std::string::npos) << screen;
  EXPECT_EQ(screen_row(screen, -1), "<Refresh>  <Quit>") << screen;

  // The focus is back on the main list, its cursor still on Device: two
  // rows further down is Fetch.
  keys({"Down", "Down", "Enter"});
  shows("Download & verify");
  keys({"BSpace"});
  shows("Activity:");
  expect_running();
}

TEST_F(Console, ChoosingARowActsAndTheMainListFollows) {
  open();
  // Fetch opens on the current mode; the second row is the other one.
  keys({"Down", "Down", "Down", "Enter"});
  shows("Download & verify");
  keys({"Down", "Enter"});
  const std::string screen = shows("Fetch   : stream");
  EXPECT_NE(screen.find("Fetch  (stream) ›"), std::string::npos) << screen;
}

// Where a submenu opens depends on the width when it opens: a layer of its
// own below 74 columns, titled with the screen's heading; inside the
// Details panel from 74 on. Backspace closes it either way.
struct Placement {
  Terminal terminal;
  bool layer;
};

void PrintTo(const Placement& row, std::ostream* out) {
  PrintTo(row.terminal, out);
}

class SubmenuPlacement : public Console, public ::testing::WithParamInterface<Placement> {};

TEST_P(SubmenuPlacement, OpensAsALayerOnlyOnANarrowTerminal) {
  const Placement& row = GetParam();
  open(row.terminal.columns, row.terminal.rows, row.terminal.term);
  keys({"Enter"});
  std::string screen = shows("Custom development build");
  if (row.layer) {
    // The layer covers the main layer: the heading in its own top border,
    // neither panel of the main layer, no action bar.
    EXPECT_NE(screen_row(screen, 0).find("Source"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Selections"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("<Quit>"), std::string::npos) << screen;
  } else {
    EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
    EXPECT_NE(screen_row(screen, 0).find("Details"), std::string::npos) << screen;
    // The heading line, then the list: the channel row, Local bundle.
    EXPECT_NE(screen_row(screen, 1).find("││Source"), std::string::npos) << screen;
    EXPECT_NE(screen_row(screen, 3).find("Local bundle"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Activity:"), std::string::npos) << screen;
  }
  keys({"BSpace"});
  screen = shows("Activity:");
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(Widths, SubmenuPlacement,
                         ::testing::Values(Placement{{73, 24, "vt100"}, true}, Placement{{74, 24, "vt100"}, false},
                                           Placement{{72, 24, "vt100"}, true}, Placement{{100, 30, "vt100"}, false}),
                         [](const auto& info) {
                           const Terminal& t = info.param.terminal;
                           return fmt::format("{}x{}_{}", t.columns, t.rows, t.term);
                         });

INSTANTIATE_TEST_SUITE_P(LinuxWidths, SubmenuPlacement,
                         ::testing::Values(Placement{{73, 24, "linux"}, true}, Placement{{74, 24, "linux"}, false}),
                         [](const auto& info) {
                           const Terminal& t = info.param.terminal;
                           return fmt::format("{}x{}_{}", t.columns, t.rows, t.term);
                         });

// Once the bundle is chosen, Source opens with its stored cursor at 0 but
// the current row (Local bundle, below the channel row) selected, so Enter
// opens that row. On a narrow terminal back shows the next lower screen in
// the layer, and only at the main screen is the layer gone.
TEST_F(Console, TheCurrentRowIsSelectedAndBackWalksDownTheLayers) {
  open(72, 24, "vt100");
  choose_local_bundle();
  keys({"Enter"});
  shows("Custom development build");
  keys({"Enter"});
  std::string screen = shows("2025.01-42  (#42)");
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 0).find("Source › Local bundle"), std::string::npos) << screen;
  keys({"BSpace"});
  screen = shows("Custom development build");
  EXPECT_EQ(screen.find("Selections"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Local bundle"), std::string::npos) << screen;
  keys({"BSpace"});
  screen = shows("Selections");
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  expect_running();
}

// The action bar follows the screen and the row under the cursor: no
// Refresh on a screen without one, Details only on a row with details.
TEST_F(Console, TheActionBarFollowsTheScreenAndTheCursor) {
  open();
  choose_local_bundle();
  keys({"Enter"});
  std::string screen = shows("Custom development build");
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Refresh>  <Quit>") << screen;
  // The custom builds screen offers no refresh.
  keys({"Down", "Enter"});
  screen = shows("U-Boot build");
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Quit>") << screen;
  keys({"BSpace"});
  // Back on Source, the cursor on the custom row and the list shown from
  // its top, since it fits: the heading, the channel row, Local bundle,
  // the custom row. The bar drops what the custom screen had no use for.
  screen = shows("Local bundle");
  EXPECT_NE(screen_row(screen, 1).find("││Source "), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 3).find("││ Local bundle"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 4).find("││ Custom development build ›"), std::string::npos) << screen;
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Refresh>  <Quit>") << screen;
  // Up to Local bundle and in.
  keys({"Up", "Enter"});
  screen = shows("2025.01-42  (#42)");
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Refresh>  <Details>  <Quit>") << screen;
  auto styled = session->styled_screen();
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->underlined_in("<Details>"), "D");
}

// The opened bundle's row carries its details; the dialog closes by its
// button, Backspace or Escape and leaves the submenu as it was.
struct CloseKey {
  std::string name;
  std::string key;
};

void PrintTo(const CloseKey& row, std::ostream* out) {
  *out << row.name;
}

class DetailsDialog : public Console, public ::testing::WithParamInterface<CloseKey> {};

TEST_P(DetailsDialog, ShowsTheBundleAndCloses) {
  open();
  choose_local_bundle();
  std::string screen = opens_bundle_details();
  EXPECT_NE(screen.find("Close"), std::string::npos) << screen;
  // Centred, over the main layer: not in the top border.
  EXPECT_GT(row_of(screen, "Bundle details"), 0) << screen;
  EXPECT_NE(screen.find("2025.01"), std::string::npos) << screen;

  keys({GetParam().key});
  screen = hides("Bundle details");
  EXPECT_NE(screen.find("2025.01-42  (#42)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("<Details>"), std::string::npos) << screen;
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Keys, DetailsDialog,
                         ::testing::Values(CloseKey{"Escape", "Escape"}, CloseKey{"Backspace", "BSpace"},
                                           CloseKey{"CloseButton", "Enter"}),
                         [](const auto& info) { return info.param.name; });

// Texts from outside reach the screen with their control characters
// replaced: a bundle whose name carries an escape sequence cannot drive
// the console.
TEST_F(Console, ABundleNameCannotDriveTheConsole) {
  BundleSpec spec;
  spec.version = "\033[2J\033]2;owned\007evil";
  spec.uboot_boards = spec.bootmenu_boards = spec.recovery_boards = {"brannix-one"};
  const auto hostile = board->dir() / "bundles/hostile.tar.zst";
  write_bundle_archive(hostile, spec);
  open(100, 30, "vt100", {"--bundle", board->bundle().string(), "--bundle", hostile.string()});
  keys({"Enter"});
  shows("Custom development build");
  keys({"Down", "Enter"});
  const std::string screen = shows("evil");
  // The clear-screen sequence did not run: the frame is intact.
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  EXPECT_NE(screen.find("2025.01-42"), std::string::npos) << screen;
  auto title = session->title();
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(title->find("owned"), std::string::npos) << *title;
  expect_running();
}

// --- The installer's start-up and frontend on a simulated board ---

class SimulatedBoard : public ::testing::Test, protected ScreenChecks {
 protected:
  void SetUp() override {
    if (const std::string why = tmux_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    board = std::make_unique<ConsoleBoard>();
  }

  void open(std::vector<std::string> board_options, int columns = 100, int rows = 30,
            const std::string& term = "vt100") {
    std::vector<std::string> argv = {BRANNIX_SIMULATED_BOARD};
    argv.insert(argv.end(), board_options.begin(), board_options.end());
    argv.insert(argv.end(), {"--", "--tui", "--dry-run"});
    const std::vector<std::string> catalog = board->catalog_options();
    argv.insert(argv.end(), catalog.begin(), catalog.end());
    // The simulated tree goes into the board's folder: a simulated board
    // ended by the session's kill cannot remove it itself.
    auto started = TmuxSession::start({.argv = std::move(argv),
                                       .columns = columns,
                                       .rows = rows,
                                       .term = term,
                                       .environment = {{"TMPDIR", board->dir().str()}}});
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
  }

  std::unique_ptr<ConsoleBoard> board;
};

constexpr std::string_view blank_ufs_line = "BRANNIX SIMULATED UFS has no logical units yet. Provisioning creates them:";

// A factory-fresh UFS device found at start-up: the confirmation dialog,
// centred over the main layer, its text, Cancel left of Confirm.
TEST_F(SimulatedBoard, AFreshUfsDeviceAsksBeforeProvisioning) {
  open({"--blank-ufs"});
  std::string screen = shows("Provision UFS?");
  EXPECT_GT(row_of(screen, "Provision UFS?"), 0) << screen;
  const int text = row_of(screen, blank_ufs_line);
  EXPECT_GT(text, row_of(screen, "Provision UFS?")) << screen;
  const int buttons = row_of(screen, "Confirm");
  ASSERT_GT(buttons, text) << screen;
  const std::string row = screen_row(screen, buttons);
  ASSERT_NE(row.find("Cancel"), std::string::npos) << screen;
  EXPECT_LT(row.find("Cancel"), row.find("Confirm")) << screen;
  // The main layer is still behind it.
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
}

struct PromptEnd {
  std::string name;
  std::vector<std::string> keys;
  bool confirmed;
};

void PrintTo(const PromptEnd& row, std::ostream* out) {
  *out << row.name;
}

class PromptEnds : public SimulatedBoard, public ::testing::WithParamInterface<PromptEnd> {};

// Either answer ends the pending question in the Controller, and the copy
// without it removes the dialog; only Confirm provisions (a dry run here,
// so it only says what it would write).
TEST_P(PromptEnds, TheAnswerRemovesTheDialog) {
  const PromptEnd& end = GetParam();
  // Tall enough for the whole log, which keeps its scroll row at its top.
  open({"--blank-ufs"}, 100, 100);
  shows("Provision UFS?");
  shows("Phase   : ready");
  keys(end.keys);
  std::string screen = hides("Provision UFS?");
  EXPECT_EQ(screen.find(blank_ufs_line), std::string::npos) << screen;
  if (end.confirmed)
    shows("[dry-run] would write the configuration descriptor:");
  // The main list has the focus again: Enter on Source opens it.
  keys({"Enter"});
  shows("Custom development build");
  keys({"Escape"});
  screen = shows_activity();
  if (!end.confirmed) {
    // The whole log is on screen (its last row is still empty), and the
    // dry run wrote nothing.
    EXPECT_EQ(screen_row(screen, -3).find_first_not_of(" │"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[dry-run]"), std::string::npos) << screen;
  }
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Answers, PromptEnds,
                         ::testing::Values(PromptEnd{"Escape", {"Escape"}, false},
                                           PromptEnd{"Backspace", {"BSpace"}, false},
                                           PromptEnd{"CancelButton", {"Enter"}, false},
                                           PromptEnd{"ConfirmButton", {"Tab", "Enter"}, true}),
                         [](const auto& info) { return info.param.name; });

// The quit keys of the main layer are not the dialog's: "q" in the dialog
// ends the frontend only as the global key, which it is.
TEST_F(SimulatedBoard, QuitWorksWithTheDialogOpen) {
  open({"--blank-ufs"}, 72, 24, "vt100");
  shows("Provision UFS?");
  keys({"q"});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 0);
}

// Hundreds of log lines a second: every copy is applied, the keys are
// answered while the lines still pour in, and the screen ends on the last
// copy. The activity log keeps its scroll row at the top of the last 400
// lines, so its first line tells which copy is on screen.
constexpr int flood_lines = 15000;  // about 30 seconds

// The number of the first flood line on the screen, or 0.
int first_flood_line(const std::string& screen) {
  const auto at = screen.find("flood line ");
  if (at == std::string::npos)
    return 0;
  return std::atoi(screen.c_str() + at + std::string_view("flood line ").size());
}

// Hundreds of log lines a second: keys are answered while it floods, and
// the screen catches up with the newest copy instead of working off a queue.
TEST_F(SimulatedBoard, AFloodOfLogLinesLeavesNoBacklog) {
  open({"--flood", std::to_string(flood_lines)});
  auto flooding = session->wait_until([](const std::string& screen) { return first_flood_line(screen) >= 600; },
                                      "a thousand flood lines");
  ASSERT_TRUE(flooding) << flooding.error();
  // Still flooding: a key is answered long before the flood ends.
  keys({"Enter"});
  shows("Custom development build");
  keys({"Escape"});
  // The activity view whole again (its first log lines are long gone).
  std::string screen = shows_all({"Activity:", "Ready   :", "flood line "});
  const int shown = first_flood_line(screen);
  EXPECT_GT(shown, first_flood_line(*flooding)) << screen;
  EXPECT_LT(shown, flood_lines - 398) << "the flood ended before the keys were answered:\n" << screen;
  // The last copy: the last 400 lines are flood lines 14602 to 15000 and
  // "flood done", oldest first, from the top of the log view.
  // (The copy before it starts at line 14601 and shows 14602 too.)
  auto last = session->wait_until(
      [](const std::string& screen) { return first_flood_line(screen) == flood_lines - 398; }, "the last copy");
  ASSERT_TRUE(last) << last.error();
  screen = *last;
  EXPECT_TRUE(rows_in_order(screen, {"Activity:", fmt::format("flood line {}", flood_lines - 398),
                                     fmt::format("flood line {}", flood_lines - 397)}))
      << screen;
  EXPECT_EQ(screen.find(fmt::format("flood line {}", flood_lines - 399)), std::string::npos) << screen;
  expect_running();
}

}  // namespace
}  // namespace brannix::test
