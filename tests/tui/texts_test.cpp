/*
 * Checks the plain text the terminal frontend builds from a MenuItem or an InstallerState: menu
 * row labels, the progress bar, the install status, the status summary, the log view and
 * terminal_text itself. Most checks are parameterized tables compared against exact strings.
 * summary_line pulls one labelled line out of the summary, so a test need not restate the whole
 * summary. Across the tables, escape bytes, other control characters and invalid UTF-8 come out as
 * U+FFFD, while newlines are kept and a tab in the log becomes a space.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../core/menu/menu_fixtures.hpp"
#include "tui/texts.hpp"

namespace brannix {
namespace {

// One menu row: the item's label, detail, check state and submenu flag, and the exact text its row
// should show.
struct RowCase {
  std::string name;
  std::string label;
  std::string detail;
  CheckState check;
  bool submenu;
  std::string expected;
};

void PrintTo(const RowCase& row, std::ostream* os) {
  *os << row.name;
}

class RowLabel : public ::testing::TestWithParam<RowCase> {};

// Each field set on the item can change the row: a detail adds two spaces and the detail in
// parentheses, a check state adds a "[x]" or "[ ]" box in front, and a submenu adds " ›".
TEST_P(RowLabel, JoinsBoxLabelDetailAndArrow) {
  const RowCase& row = GetParam();
  MenuItem item(row.label, std::nullopt);
  item.detail = row.detail;
  item.check = row.check;
  item.submenu = row.submenu;
  EXPECT_EQ(tui_row_label(item), row.expected);
}

// The escape byte in one label and the lone 0xff byte in one detail each become exactly one
// U+FFFD; the bytes around them are kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowLabel,
    ::testing::Values(RowCase{"Plain", "Fetch", "", CheckState::None, false, "Fetch"},
                      RowCase{"Detail", "Profiles", "2", CheckState::None, false, "Profiles  (2)"},
                      RowCase{"CheckedSubmenu", "desktop", "", CheckState::Checked, true, "[x] desktop ›"},
                      RowCase{"UncheckedDetail", "devtools", "512 MiB", CheckState::Unchecked, false,
                              "[ ] devtools  (512 MiB)"},
                      RowCase{"EscapeInLabel", "evil\x1b[2Jname", "", CheckState::None, false, "evil\uFFFD[2Jname"},
                      RowCase{"InvalidUtf8InDetail", "x",
                              "a\xff"
                              "b",
                              CheckState::None, false, "x  (a\uFFFDb)"}),
    [](const auto& info) { return info.param.name; });

// The expected bar is 24 cells: `filled` '#' followed by '-' for the rest, then the percent.
// `filled` must not exceed 24, so every row keeps it between 0 and 24.
std::string bar(std::size_t filled, std::string_view percent) {
  return fmt::format("[{}{}] {}", std::string(filled, '#'), std::string(24 - filled, '-'), percent);
}

struct ProgressCase {
  std::string name;
  float progress;
  std::size_t filled;
  std::string percent;
};

void PrintTo(const ProgressCase& row, std::ostream* os) {
  *os << row.name;
}

class ProgressBar : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressBar, FillsCellsAndPrintsPercent) {
  const ProgressCase& row = GetParam();
  EXPECT_EQ(progress_bar_text(row.progress), bar(row.filled, row.percent));
}

// Worked cells: 0.02 × 24 = 0.48 rounds to 0 and 0.021 × 24 = 0.504 rounds to 1. 12.5% prints 12
// and 37.5% prints 38, the halves going to the even number. Values outside 0..1 clamp the cells
// but keep their percent, and NaN gives 0 cells and 0%.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgressBar,
    ::testing::Values(ProgressCase{"Zero", 0.0F, 0, "0%"}, ProgressCase{"Half", 0.5F, 12, "50%"},
                      ProgressCase{"Full", 1.0F, 24, "100%"}, ProgressCase{"JustBelowHalfACell", 0.02F, 0, "2%"},
                      ProgressCase{"JustAboveHalfACell", 0.021F, 1, "2%"},
                      ProgressCase{"HalfPercentToEvenDown", 0.125F, 3, "12%"},
                      ProgressCase{"HalfPercentToEvenUp", 0.375F, 9, "38%"},
                      ProgressCase{"AboveOneKeepsPercent", 1.5F, 24, "150%"},
                      ProgressCase{"BelowZeroKeepsPercent", -0.25F, 0, "-25%"},
                      ProgressCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), 0, "0%"}),
    [](const auto& info) { return info.param.name; });

// The phase line, a newline, then the bar. The OSC escape in the failure text is replaced.
TEST(InstallStatus, PhaseLineThenBar) {
  InstallerState state;
  state.phase = InstallerPhase::installing();
  state.progress = 0.5F;
  EXPECT_EQ(install_status_text(state), "Phase : installing…\n" + bar(12, "50%"));
  state.phase = InstallerPhase::failed("disk \x1b]0;gone");
  state.progress = 1.0F;
  EXPECT_EQ(install_status_text(state), "Phase : failed: disk \uFFFD]0;gone\n" + bar(24, "100%"));
}

// A board whose second compatible, not its first, is the one the summary names, as the next test
// expects; the third entry matches `soc`.
BoardInfo brannix_one() {
  BoardInfo board;
  board.compatible = {"vendor,unknown-carrier", "brannix,one-rev-f0b1c2", "rockchip,rk3576"};
  board.model = "Brannix One";
  board.soc = "rockchip,rk3576";
  board.id = "brannix-one";
  return board;
}

// A default state shows the "discovering…" phase and an empty bar. Source shows "(select)", the
// other unchosen items show "—", the profile is Minimal, fetch is "verify first" and Ready is
// "no".
TEST(StatusSummary, NothingChosenShowsPlaceholders) {
  InstallerState state;
  state.board = brannix_one();
  EXPECT_EQ(status_summary_text(state),
            "Board   : Brannix One (brannix,one-rev-f0b1c2)\n"
            "Board id: brannix-one\n"
            "Phase   : discovering…\n" +
                bar(0, "0%") +
                "\n\n"
                "Source  : (select)\n"
                "Target  : —\n"
                "U-Boot  : —\n"
                "Bootmenu: —\n"
                "Recovery: —\n"
                "Snapshot: —\n"
                "Profiles: Minimal\n"
                "Fetch   : verify first\n"
                "Ready   : no");
}

// The line of the summary that begins with `label`.
std::string summary_line(const InstallerState& state, std::string_view label) {
  // Searches for "\n<label>: ", so `label` must carry the summary's padding. The first line, which
  // has no newline before it, is never found and gives "(missing)".
  const std::string text = status_summary_text(state);
  const auto start = text.find(fmt::format("\n{}: ", label));
  if (start == std::string::npos)
    return "(missing)";
  // Skips the newline, the label, the colon and the space. For "Source  ", 8 characters found at
  // p, the value begins at p + 11.
  const auto value = start + label.size() + 3;
  return text.substr(value, text.find('\n', value) - value);
}

// Labels are padded to eight characters, as the summary aligns them.
TEST(StatusSummary, CompleteCustomSelection) {
  InstallerState state = test::custom_state_with_profiles();
  state.board = brannix_one();
  state.fetch = FetchMode::Stream;
  state.extra_profiles = {"desktop", "devtools"};
  EXPECT_EQ(summary_line(state, "Source  "), "custom");
  EXPECT_EQ(summary_line(state, "Target  "), "/dev/sda [UFS] 128.0 GiB — KIOXIA THGJFGT1");
  EXPECT_EQ(summary_line(state, "Profiles"), "Minimal, desktop, devtools");
  EXPECT_EQ(summary_line(state, "Fetch   "), "stream");
  EXPECT_EQ(summary_line(state, "Ready   "), "yes");
  EXPECT_NE(summary_line(state, "U-Boot  "), "—");
  EXPECT_NE(summary_line(state, "Snapshot"), "—");
}

// With no recognised compatible, the summary shows the first entry in the list.
TEST(StatusSummary, BoardWithoutKnownCompatibleShowsTheFirst) {
  InstallerState state;
  state.board.compatible = {"acme,board", "rockchip,rk3576"};
  state.board.model = "Acme";
  state.board.id = "generic";
  EXPECT_TRUE(status_summary_text(state).starts_with("Board   : Acme (acme,board)\nBoard id: generic\n"))
      << status_summary_text(state);
}

struct SourceCase {
  std::string name;
  bool opened;
  std::optional<std::string> error;
  std::string expected;
};

void PrintTo(const SourceCase& row, std::ostream* os) {
  *os << row.name;
}

class SourceLine : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceLine, NamesTheBundleItsFailureOrTheChoice) {
  const SourceCase& row = GetParam();
  InstallerState state;
  state.phase = InstallerPhase::ready();
  if (row.opened) {
    OpenedBundle bundle;
    bundle.bundle = test::media_record("sdb1", "/run/brannixos-media/sdb1/b", "b");
    // The channel carries an escape, to show that the source line replaces it too.
    bundle.channel = "stable\x1b[31m";
    bundle.version = "2025.03";
    state.bundle = bundle;
  }
  state.bundle_error = row.error;
  EXPECT_EQ(summary_line(state, "Source  "), row.expected);
}

// An opened bundle shows "channel version (media device)", a read error shows "unavailable —
// error", and with neither the line shows "(select)".
INSTANTIATE_TEST_SUITE_P(
    Rows, SourceLine,
    ::testing::Values(SourceCase{"Opened", true, std::nullopt, "stable\uFFFD[31m 2025.03 (media sdb1)"},
                      SourceCase{"ReadFailed", false, "manifest: bad\x07", "unavailable — manifest: bad\uFFFD"},
                      SourceCase{"NothingChosen", false, std::nullopt, "(select)"}),
    [](const auto& info) { return info.param.name; });

struct LogCase {
  std::string name;
  std::size_t lines;
  std::size_t first_shown;  // 1-based; 0 when nothing is shown
};

void PrintTo(const LogCase& row, std::ostream* os) {
  *os << row.name;
}

class LogText : public ::testing::TestWithParam<LogCase> {};

// Expected text is lines first_shown through `lines`, each as "line N", joined by newlines with
// none at the end.
TEST_P(LogText, ShowsTheNewestLinesOldestFirst) {
  const LogCase& row = GetParam();
  InstallerState state;
  std::string expected;
  for (std::size_t i = 1; i <= row.lines; ++i) {
    state.log.push_back(fmt::format("line {}", i));
    if (row.first_shown != 0 && i >= row.first_shown)
      expected += fmt::format("{}line {}", expected.empty() ? "" : "\n", i);
  }
  EXPECT_EQ(tui_log_text(state), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LogText,
                         ::testing::Values(LogCase{"Empty", 0, 0}, LogCase{"Three", 3, 1},
                                           LogCase{"ExactlyTheLimit", 400, 1}, LogCase{"FullLog", 500, 101}),
                         [](const auto& info) { return info.param.name; });

// CR and ESC each become U+FFFD and the tab becomes a space. The cut-off 3-byte UTF-8 sequence
// gives one U+FFFD per byte, so two in all.
TEST(LogText, ControlCharactersCannotDriveTheTerminal) {
  InstallerState state;
  state.log = {"child said \x1b[2J\x1b[H\r", "tab\there", "cut \xe2\x82"};
  EXPECT_EQ(tui_log_text(state), "child said \uFFFD[2J\uFFFD[H\uFFFD\ntab here\ncut \uFFFD\uFFFD");
}

// A lone 0x9b byte is replaced just like ESC, while every newline, including an empty line, stays.
TEST(TerminalText, KeepsLineEndsAndReplacesTheRest) {
  EXPECT_EQ(terminal_text("a\x1b"
                          "b\n\nc\x9b"
                          "d\n"),
            "a\uFFFDb\n\nc\uFFFDd\n");
}

}  // namespace
}  // namespace brannix
