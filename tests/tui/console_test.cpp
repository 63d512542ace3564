// The built installer on the serial console, driven through tmux as a
// person drives it: what the start screen shows, what the keys do, where
// the submenus open, the details dialog. Runs on a fixture Brannix One
// with one eMMC and one local bundle, in dry-run.

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// The Controller is ready once the local bundle has been read.
constexpr std::string_view ready_line = "Phase   : ready";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = console_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    board = std::make_unique<ConsoleBoard>();
  }

  // Starts the installer and waits until it is ready.
  void open(int columns = 100, int rows = 30, const std::string& term = "linux",
            std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"--dry-run", "--no-ufs-check", "--bundle", board->bundle().string()});
    auto started = start_console(*board, arguments, columns, rows, term);
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    auto ready = session->wait_for(ready_line);
    ASSERT_TRUE(ready) << ready.error();
  }

  std::string shows(std::string_view text) {
    auto screen = session->wait_for(text);
    EXPECT_TRUE(screen) << screen.error();
    return screen.value_or("");
  }

  std::string hides(std::string_view text) {
    auto screen = session->wait_gone(text);
    EXPECT_TRUE(screen) << screen.error();
    return screen.value_or("");
  }

  void keys(const std::vector<std::string>& names) {
    auto sent = session->send_keys(names);
    ASSERT_TRUE(sent) << sent.error();
  }

  void expect_running() {
    auto end = session->ended();
    ASSERT_TRUE(end) << end.error();
    EXPECT_FALSE(end->has_value()) << "the installer ended";
  }

  std::unique_ptr<ConsoleBoard> board;
  std::optional<TmuxSession> session;
};

class StartScreen : public Console, public ::testing::WithParamInterface<Terminal> {};

TEST_P(StartScreen, ShowsTheMenuTheStatusAndTheActionBar) {
  const Terminal& terminal = GetParam();
  open(terminal.columns, terminal.rows, terminal.term);
  auto ready = session->wait_for("Ready   : yes");
  ASSERT_TRUE(ready) << ready.error();
  const std::string screen = *ready;
  const std::vector<std::string> rows = screen_rows(screen);
  ASSERT_EQ(static_cast<int>(rows.size()), terminal.rows) << screen;

  // Both panel titles in the top border.
  EXPECT_NE(rows[0].find("Selections"), std::string::npos) << screen;
  EXPECT_NE(rows[0].find("Details"), std::string::npos) << screen;
  EXPECT_LT(rows[0].find("Selections"), rows[0].find("Details")) << screen;

  // The main screen's five rows, in order, with their details (cut at the
  // panel's width, so only their beginnings are checked).
  EXPECT_TRUE(rows_in_order(screen, {"Source  (", "Device  (/dev/mmcblk0", "Profiles  (Minimal) ›",
                                     "Fetch  (verify first) ›", "Install  (ready)"}));

  // The status summary: eight-character labels, the bar under the phase,
  // an empty line, then the selection; the activity log below.
  EXPECT_TRUE(rows_in_order(screen, {"Board   : Brannix One", "Board id: brannix-one", "Phase   : ready",
                                     "[------------------------] 0%", "", "Source  : ", "Target  : /dev/mmcblk0",
                                     "U-Boot  : ", "Bootmenu: ", "Recovery: ", "Snapshot: ", "Profiles: Minimal",
                                     "Fetch   : verify first", "Ready   : yes", "", "Activity:"}));
  if (terminal.columns >= 100) {
    EXPECT_NE(screen.find("Board   : Brannix One (brannix,one-rev-f0b0c1)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Target  : /dev/mmcblk0 [eMMC] 32.0 GiB — BJTD4R"), std::string::npos) << screen;
  }

  // The action bar on the last row: what a ready selection offers, a
  // two-space gap after every button but the last, Quit last, one
  // underlined shortcut each.
  const std::string& bar = rows.back();
  EXPECT_NE(bar.find("<Install>  <Refresh>  <Quit>"), std::string::npos) << screen;
  EXPECT_EQ(bar.find("<Details>"), std::string::npos) << screen;
  EXPECT_EQ(bar.find("<Reboot>"), std::string::npos) << screen;
  auto styled = session->styled_screen();
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->underlined_in("<Install>"), "I");
  EXPECT_EQ(styled->underlined_in("<Refresh>"), "R");
  EXPECT_EQ(styled->underlined_in("<Quit>"), "Q");
}

INSTANTIATE_TEST_SUITE_P(Terminals, StartScreen,
                         ::testing::Values(Terminal{100, 30, "linux"}, Terminal{100, 30, "vt100"},
                                           Terminal{72, 24, "linux"}, Terminal{72, 24, "vt100"}),
                         terminal_name);

// A selection that is not complete: no Install button, and Alt+i neither
// starts an install nor logs the refusal.
TEST_F(Console, AnIncompleteSelectionOffersNoInstall) {
  auto started = start_console(*board, {"--dry-run", "--no-ufs-check"}, 100, 30, "linux");
  ASSERT_TRUE(started) << started.error();
  session.emplace(std::move(*started));
  std::string screen = shows("Ready   : no");
  EXPECT_TRUE(rows_in_order(screen, {"Source  : (select)"})) << screen;
  screen = shows("<Refresh>  <Quit>");
  EXPECT_EQ(screen.find("<Install>"), std::string::npos) << screen;
  keys({"M-i"});
  // Something visible after the key, so that it has surely been handled.
  keys({"Enter"});
  screen = shows("Custom development build");
  EXPECT_EQ(screen.find("cannot start install"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("installing"), std::string::npos) << screen;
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

INSTANTIATE_TEST_SUITE_P(Keys, QuitKeys,
                         ::testing::Values(QuitKey{"LowerQ", "q"}, QuitKey{"AltQ", "M-q"}),
                         [](const auto& info) { return info.param.name; });

// Keys that have nothing to do at the main screen of a dry-run that is
// ready: "Q" is not "q", Backspace and Escape have nothing to go back to,
// no row of the main screen has details, and there is nothing to reboot.
TEST_F(Console, KeysWithNothingToDoAtTheMainScreenChangeNothing) {
  open();
  const std::string before = shows("<Install>  <Refresh>  <Quit>");
  keys({"Q", "BSpace", "Escape", "M-d", "M-b"});
  // Enter on the first row shows that every key before it was handled.
  keys({"Enter"});
  const std::string after = shows("Custom development build");
  expect_running();
  for (const std::string_view title : {"Bundle details", "UFS provisioning", "Close"})
    EXPECT_EQ(after.find(title), std::string::npos) << after;
  EXPECT_EQ(after.find("<Reboot>"), std::string::npos) << after;
  EXPECT_EQ(after.find("reboot requested"), std::string::npos) << after;
}

TEST_F(Console, ArrowsAndEnterOpenTheRowUnderTheCursorAndEscapeGoesBack) {
  open();
  keys({"Down", "Enter"});
  std::string screen = shows("/dev/mmcblk0 [eMMC] BJTD4R  (32.0 GiB)");
  EXPECT_NE(screen.find("Target device"), std::string::npos) << screen;
  // In the Details panel of a wide terminal, the submenu takes the place
  // of the activity view.
  EXPECT_EQ(screen.find("Activity:"), std::string::npos) << screen;
  EXPECT_NE(screen_rows(screen)[0].find("Selections"), std::string::npos) << screen;

  keys({"Escape"});
  screen = shows("Activity:");
  EXPECT_EQ(screen.find("/dev/mmcblk0 [eMMC] BJTD4R  (32.0 GiB)"), std::string::npos) << screen;

  // The focus is back on the main list, its cursor still on Device: two
  // more rows down is Fetch.
  keys({"Down", "Down", "Enter"});
  screen = shows("Download & verify");
  keys({"BSpace"});
  shows("Activity:");
  expect_running();
}

TEST_F(Console, ChoosingARowActsAndTheMainListFollows) {
  open();
  // Fetch, then its second row: the mode changes and the screen goes
  // back (a single choice).
  keys({"Down", "Down", "Down", "Enter"});
  shows("Download & verify");
  keys({"Down", "Enter"});
  const std::string screen = shows("Fetch   : stream");
  EXPECT_TRUE(rows_in_order(screen, {"Fetch  (stream) ›"})) << screen;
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
  const std::vector<std::string> rows = screen_rows(screen);
  if (row.layer) {
    // The layer covers the main layer: its own title in the top border,
    // neither panel of the main layer, and no action bar.
    EXPECT_NE(rows[0].find("Source"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Selections"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("<Quit>"), std::string::npos) << screen;
  } else {
    EXPECT_NE(rows[0].find("Selections"), std::string::npos) << screen;
    EXPECT_NE(rows[0].find("Details"), std::string::npos) << screen;
    // The heading line above the list, in the Details panel.
    EXPECT_TRUE(rows_in_order(screen, {"Source", "", "Local bundle"}) ||
                rows_in_order(screen, {"Source", "Local bundle"}))
        << screen;
    EXPECT_EQ(screen.find("Activity:"), std::string::npos) << screen;
  }
  keys({"BSpace"});
  screen = shows("Activity:");
  EXPECT_NE(screen_rows(screen)[0].find("Selections"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(Widths, SubmenuPlacement,
                         ::testing::Values(Placement{{73, 24, "linux"}, true}, Placement{{74, 24, "linux"}, false},
                                           Placement{{72, 24, "vt100"}, true}, Placement{{100, 30, "vt100"}, false}),
                         [](const auto& info) { return terminal_name({info.param.terminal, info.index}); });

// Source opens with its stored cursor at 0 but the current source (Local
// bundle, below the empty channel list) selected, so Enter opens that row.
// On a narrow terminal back shows the next lower screen in the layer, and
// only at the main screen is the layer gone.
TEST_F(Console, TheCurrentRowIsSelectedAndBackWalksDownTheLayers) {
  open(72, 24, "vt100");
  keys({"Enter"});
  shows("Custom development build");
  keys({"Enter"});
  std::string screen = shows("brannixos");
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  EXPECT_NE(screen_rows(screen)[0].find("Local bundle"), std::string::npos) << screen;
  keys({"BSpace"});
  screen = shows("Custom development build");
  EXPECT_EQ(screen.find("Selections"), std::string::npos) << screen;
  keys({"BSpace"});
  screen = shows("Selections");
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  expect_running();
}

// The bundle that was read carries its details: the bar offers Details
// only on that row, and the dialog closes by its button, Backspace or
// Escape, leaving the submenu as it was.
struct CloseKey {
  std::string name;
  std::vector<std::string> keys;
};

void PrintTo(const CloseKey& row, std::ostream* out) {
  *out << row.name;
}

class DetailsDialog : public Console, public ::testing::WithParamInterface<CloseKey> {};

TEST_P(DetailsDialog, ShowsTheBundleAndCloses) {
  open();
  keys({"Enter"});
  shows("Local bundle");
  // Source opens on its current row, Local bundle; its one bundle is the
  // one read, and the only row with details.
  keys({"Enter"});
  std::string screen = shows("<Details>");
  EXPECT_TRUE(rows_in_order(screen, {"<Install>  <Refresh>  <Details>  <Quit>"})) << screen;
  keys({"M-d"});
  screen = shows("Bundle details");
  EXPECT_NE(screen.find("Close"), std::string::npos) << screen;
  // The dialog is centred: its title is not in the top row.
  EXPECT_GT(row_of(screen, "Bundle details"), 0) << screen;

  keys(GetParam().keys);
  screen = hides("Bundle details");
  EXPECT_NE(screen.find("<Details>"), std::string::npos) << screen;
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Keys, DetailsDialog,
                         ::testing::Values(CloseKey{"Escape", {"Escape"}}, CloseKey{"Backspace", {"BSpace"}},
                                           CloseKey{"CloseButton", {"Enter"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix::test
