// The built installer on the serial console as its terminal changes size,
// and where the keys go: what the Details panel holds after the submenu
// moved between its layer and the panel, which list is drawn as the one
// with the focus, where Enter on the main list leads while a submenu is
// open, and a frame that stays whole on small terminals.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tui/console.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// The Selections panel's width, border included.
constexpr std::size_t selections_columns = 34;

struct Size {
  int columns;
  int rows;
};

std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  for (std::size_t at = 0; at < row.size(); ++at) {
    if ((static_cast<unsigned char>(row[at]) & 0xC0) == 0x80 && !cells.empty())
      cells.back() += row[at];
    else
      cells.emplace_back(1, row[at]);
  }
  return cells;
}

// Resizes the terminal and waits until the program has drawn for the new
// size: the top row ends in a corner at its last column, or at the
// Selections panel's when the Details panel has no room.
std::string resized(const TmuxSession& session, Size size) {
  auto done = session.resize(size.columns, size.rows);
  if (!done) {
    ADD_FAILURE() << done.error();
    return "";
  }
  const std::size_t columns = static_cast<std::size_t>(size.columns);
  const std::size_t right = columns >= selections_columns + 3 ? columns : std::min(columns, selections_columns);
  auto screen = session.wait_until(
      [&](const std::string& shown) {
        const std::vector<std::string> rows = screen_rows(shown);
        if (static_cast<int>(rows.size()) != size.rows)
          return false;
        const std::vector<std::string> top = cells_of(rows.front());
        return top.size() == right && top.back() == "┐";
      },
      fmt::format("a screen of {}x{}", size.columns, size.rows));
  if (!screen) {
    ADD_FAILURE() << screen.error();
    return "";
  }
  return *screen;
}

// --- The submenu between its layer and the panel

// A step of a walk: keys, or a new terminal size, then what the screen
// shows once it has been taken.
struct Step {
  std::vector<std::string> keys;
  std::optional<Size> size;
  std::string then_shows;
};

struct FormWalk {
  std::string name;
  Size start;
  std::vector<Step> steps;
};

void PrintTo(const FormWalk& walk, std::ostream* out) {
  *out << walk.name;
}

class SubmenuForms : public Console, public ::testing::WithParamInterface<FormWalk> {};

// Whichever form the submenu had on the way, back at the main screen the
// Details panel holds the activity view, whole, and nothing of a submenu.
TEST_P(SubmenuForms, LeaveTheActivityViewAtTheMainScreen) {
  const FormWalk& walk = GetParam();
  open(walk.start.columns, walk.start.rows);
  for (const Step& step : walk.steps) {
    SCOPED_TRACE(step.then_shows);
    if (!step.keys.empty())
      keys(step.keys);
    if (step.size)
      resized(*session, *step.size);
    shows(step.then_shows);
  }
  // The log's first line is cut at the narrow panel's width.
  const std::string screen = shows_all({"Activity:", "Ready   :", "discovering board"});
  EXPECT_NE(screen_row(screen, 0).find("Details"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("2025.01-42  ("), std::string::npos) << screen;
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Walks, SubmenuForms,
                         ::testing::Values(
                             // Source in the panel; narrower; Local bundle opens as a layer; the
                             // bundle chosen goes home.
                             FormWalk{"ChosenInALayerOpenedOverThePanel",
                                      {74, 24},
                                      {{{"Enter"}, std::nullopt, "Custom development build"},
                                       {{}, Size{60, 20}, "Local bundle  (1)"},
                                       {{"Down", "Enter"}, std::nullopt, "Source › Local bundle"},
                                       {{"Enter"}, std::nullopt, "Selections"}}},
                             // Source and Local bundle in the panel; narrower; back shows Source
                             // as a layer; back again goes home.
                             FormWalk{"BackIntoALayerFromThePanel",
                                      {100, 30},
                                      {{{"Enter"}, std::nullopt, "Custom development build"},
                                       {{"Down", "Enter"}, std::nullopt, "2025.01-42  ("},
                                       {{}, Size{60, 20}, "2025.01-42  ("},
                                       {{"Escape"}, std::nullopt, "Custom development build"},
                                       {{"Escape"}, std::nullopt, "Selections"}}},
                             // Source as a layer; wider; Local bundle opens in the panel.
                             FormWalk{"ChosenInThePanelOpenedOverALayer",
                                      {60, 20},
                                      {{{"Enter"}, std::nullopt, "Custom development build"},
                                       {{}, Size{100, 30}, "Custom development build"},
                                       {{"Down", "Enter"}, std::nullopt, "2025.01-42  ("},
                                       {{"Enter"}, std::nullopt, "Selections"}}}),
                         [](const auto& info) { return info.param.name; });

// --- The list with the keys

struct FocusWalk {
  std::string name;
  std::string term;
  std::vector<Step> steps;
  // The current rows of the two lists at the end: the one with the focus
  // drawn reversed, the other bold.
  std::string focused;
  std::string unfocused;
};

void PrintTo(const FocusWalk& walk, std::ostream* out) {
  *out << walk.name;
}

class FocusDrawing : public Console, public ::testing::WithParamInterface<FocusWalk> {};

TEST_P(FocusDrawing, ShowsTheListThatTakesTheKeys) {
  const FocusWalk& walk = GetParam();
  open(100, 30, walk.term);
  for (const Step& step : walk.steps) {
    SCOPED_TRACE(step.then_shows);
    keys(step.keys);
    shows(step.then_shows);
  }
  // The submenu's rows are in the Details panel, right of the Selections
  // panel; the main list's rows left of it.
  auto styled = session->wait_until_styled(
      [&](const StyledScreen& screen) {
        const auto cell = screen.cell_of(walk.focused, selections_columns);
        return cell && cell->reverse;
      },
      fmt::format("\"{}\" reversed", walk.focused));
  ASSERT_TRUE(styled) << styled.error();
  const auto unfocused = styled->cell_of(walk.unfocused);
  ASSERT_TRUE(unfocused);
  ASSERT_LT(styled->find(walk.unfocused)->second, selections_columns);
  EXPECT_TRUE(unfocused->bold);
  EXPECT_FALSE(unfocused->reverse);
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Walks, FocusDrawing,
                         ::testing::Values(
                             // Back from Local bundle: the Source list has the keys again.
                             FocusWalk{"BackToTheSubmenu",
                                       "vt100",
                                       {{{"Enter"}, std::nullopt, "Custom development build"},
                                        {{"Down", "Enter"}, std::nullopt, "2025.01-42  ("},
                                        {{"Escape"}, std::nullopt, "Custom development build"}},
                                       "Local bundle",
                                       "Source  ("},
                             // From the Source list to the main list, down to Device and in: the
                             // target list has the keys.
                             FocusWalk{"IntoASubmenuFromTheMainList",
                                       "xterm",
                                       {{{"Enter"}, std::nullopt, "Custom development build"},
                                        {{"BTab", "Down", "Enter"}, std::nullopt, "BJTD4R  (32.0 GiB)"}},
                                       "/dev/mmcblk0",
                                       "Device  ("}),
                         [](const auto& info) { return info.param.name; });

// --- Enter on the main list while a submenu is open

// The screen it opens stands on the main screen: back goes home, and the
// main list's cursor is on the row that was entered.
TEST_F(Console, EnterOnTheMainListStartsFromTheMainScreen) {
  open(100, 30, "xterm");
  keys({"Enter"});
  shows("Custom development build");
  // To the main list, down to Fetch (the fourth row) and in.
  keys({"BTab", "Down", "Down", "Down", "Enter"});
  shows("Download & verify");
  keys({"Escape"});
  std::string screen = shows_activity();
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  keys({"Enter"});
  screen = shows("Download & verify");
  EXPECT_EQ(screen.find("Custom development build"), std::string::npos) << screen;
  expect_running();
}

// --- Small terminals

// What is wrong with the frame of a screen of `size`, or empty: the
// Selections panel's border whole; the Details panel's border whole when
// it has room for one column inside, else nothing right of Selections.
std::string frame_fault(const std::string& screen, Size size) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& row : screen_rows(screen))
    rows.push_back(cells_of(row));
  const std::size_t bottom = static_cast<std::size_t>(size.rows) - 2;
  const std::size_t columns = static_cast<std::size_t>(size.columns);
  auto at = [&](std::size_t x, std::size_t y) -> std::string {
    return y < rows.size() && x < rows[y].size() ? rows[y][x] : " ";
  };
  auto box = [&](std::size_t left, std::size_t right, const std::string& name) -> std::string {
    if (at(left, 0) != "┌" || at(right, 0) != "┐")
      return name + ": top corners";
    for (std::size_t y = 1; y < bottom; ++y)
      if (at(left, y) != "│" || at(right, y) != "│")
        return fmt::format("{}: side on row {}", name, y);
    if (at(left, bottom) != "└" || at(right, bottom) != "┘")
      return name + ": bottom corners";
    for (std::size_t x = left + 1; x < right; ++x)
      if (at(x, bottom) != "─")
        return fmt::format("{}: bottom border at column {}", name, x);
    return "";
  };
  const std::size_t list = std::min(selections_columns, columns);
  if (std::string fault = box(0, list - 1, "Selections"); !fault.empty())
    return fault;
  if (columns >= list + 3)
    return box(list, columns - 1, "Details");
  for (std::size_t y = 0; y <= bottom; ++y)
    for (std::size_t x = list; x < columns; ++x)
      if (at(x, y) != " ")
        return fmt::format("right of Selections: \"{}\" on row {}", at(x, y), y);
  return "";
}

struct SmallTerminal {
  Size size;
  // Also on the screen, and not on it.
  std::vector<std::string> texts = {};
  std::vector<std::string> absent = {};
};

void PrintTo(const SmallTerminal& row, std::ostream* out) {
  *out << row.size.columns << "x" << row.size.rows;
}

// Waits until the screen shows a whole frame for `row`; true when it did.
bool shows_whole_frame(const TmuxSession& session, const SmallTerminal& row) {
  auto screen = session.wait_until(
      [&](const std::string& shown) {
        if (!frame_fault(shown, row.size).empty())
          return false;
        auto on_screen = [&](const std::string& text) { return shown.find(text) != std::string::npos; };
        return std::all_of(row.texts.begin(), row.texts.end(), on_screen) &&
               std::none_of(row.absent.begin(), row.absent.end(), on_screen);
      },
      "a whole frame", 20s);
  if (!screen) {
    ADD_FAILURE() << frame_fault(session.screen().value_or(""), row.size) << "\n" << screen.error();
    return false;
  }
  return true;
}

// One installer through a row of sizes, each reached by a resize.
TEST_F(Console, TheFrameStaysWholeOnSmallTerminals) {
  open(80, 24);
  const std::vector<SmallTerminal> table = {
      {{34, 10}, {"Selections"}, {"Details"}},
      {{20, 6}, {"Selection"}},
      {{80, 17}, {"Ready   :"}},
      // One-line fields cut with "…".
      {{40, 12}, {"Boa…│", " De…┐"}},
      {{80, 18}, {"Ready   :", "Activity:"}},
      {{35, 10}},
      {{36, 10}},
      {{37, 10}},
      {{38, 8}},
      // Only buttons that fit whole.
      {{16, 4}, {"<Refresh>"}, {"<Q"}},
      {{10, 3}},
      {{3, 3}},
      {{100, 30}, {"Activity:", "discovering board identity…", "<Refresh>  <Quit>"}},
  };
  for (const SmallTerminal& row : table) {
    SCOPED_TRACE(fmt::format("{}x{}", row.size.columns, row.size.rows));
    if (!resized(*session, row.size).empty())
      shows_whole_frame(*session, row);
  }
  expect_running();
}

class SmallStart : public Console, public ::testing::WithParamInterface<SmallTerminal> {};

// Started on a small terminal: the frame is whole once the catalog query
// is over (Refresh is offered).
TEST_P(SmallStart, DrawsAWholeFrame) {
  const SmallTerminal& row = GetParam();
  auto started = start_console(*board, {"--dry-run", "--no-ufs-check", "--bundle", board->bundle().string()},
                               row.size.columns, row.size.rows, "vt100");
  ASSERT_TRUE(started) << started.error();
  session.emplace(std::move(*started));
  shows_whole_frame(*session, row);
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallStart,
                         ::testing::Values(SmallTerminal{{80, 17}, {"Ready   :", "<Refresh>"}},
                                           SmallTerminal{{34, 10}, {"<Refresh>"}},
                                           SmallTerminal{{20, 6}, {"<Refresh>"}}),
                         [](const auto& info) {
                           return fmt::format("{}x{}", info.param.size.columns, info.param.size.rows);
                         });

// The log had the keys; with no room for the Details panel they go to
// the main list, where Enter opens Source.
TEST_F(Console, KeysLeaveAViewThatLostItsRoom) {
  open(80, 24);
  keys({"Tab"});
  // The main list no longer has the keys: its current row is bold.
  auto moved = session->wait_until_styled(
      [](const StyledScreen& screen) {
        const auto cell = screen.cell_of("Source  (");
        return cell && cell->bold && !cell->reverse;
      },
      "the focus off the main list");
  ASSERT_TRUE(moved) << moved.error();
  resized(*session, {20, 6});
  keys({"Enter"});
  shows("Local bundle");
  expect_running();
}

}  // namespace
}  // namespace brannix::test
