/*
 * Drives handle_key_pressed against a RecordingRoot that keeps every property as a plain value and
 * logs each callback as a formatted string. Each KeyCase sets a screen, edits the default
 * properties, presses one key, and then names the expected KeyResult, the expected property change
 * and the callbacks expected after the key-debug entry. run_case builds the expected state from
 * the pre-key state, so a case lists only what the handler changes. Separate tests use the glue
 * hook to check callback order against property writes, the float arithmetic of the list window,
 * row_count on absent models and the property defaults the tables rely on.
 */
#include "gui/ui/root_keys.hpp"

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gui/ui/root_properties.hpp"

namespace brannix {
namespace {

// Builds a shared model labelled "row 0", "row 1" and so on. A count of 0 yields an empty but
// non-null model, unlike the default nullptr.
GuiRowModel rows(int count) {
  auto model = std::make_shared<std::vector<GuiRow>>();
  for (int i = 0; i < count; ++i)
    model->push_back(GuiRow{.label = fmt::format("row {}", i), .detail = {}});
  return model;
}

// Maps each key constant to a bracketed name so that log entries and case names stay readable. Any
// other text, including letters and the empty string, is returned as is.
std::string printable(std::string_view text) {
  if (text == key_up)
    return "<up>";
  if (text == key_down)
    return "<down>";
  if (text == key_left)
    return "<left>";
  if (text == key_right)
    return "<right>";
  if (text == key_return)
    return "<return>";
  if (text == key_backspace)
    return "<backspace>";
  if (text == key_escape)
    return "<escape>";
  if (text == "\t")
    return "<tab>";
  return std::string(text);
}

// The root as plain values plus a log of the callbacks it received.
class RecordingRoot final : public KeyHandlerRoot {
 public:
  // The state the handler reads and writes through the generated property overrides.
  InstallerWindowProperties properties;
  // Every callback in the order it arrived, with key-debug always first in the tables'
  // expectations.
  std::vector<std::string> calls;
  // Runs after a callback is logged, standing in for what the glue does.
  std::function<void(RecordingRoot&, const std::string&)> glue;
  // Lets a test report a list size without allocating that many rows; when empty, the count of
  // list_rows is used.
  std::optional<int> list_count_override;

// For each entry of BRANNIX_ROOT_PROPERTIES, the key column picks a BRANNIX_KEY_OVERRIDE_ variant
// by token pasting, and these getter and setter macros make it read and write the matching field
// of properties directly.
#define PLAIN_GET(name) properties.name
#define PLAIN_SET(name, value) properties.name = value
#define PLAIN_OVERRIDE(type, name, initial, key) BRANNIX_KEY_OVERRIDE_##key(type, name, PLAIN_GET, PLAIN_SET)
  BRANNIX_ROOT_PROPERTIES(PLAIN_OVERRIDE)
#undef PLAIN_OVERRIDE
#undef PLAIN_SET
#undef PLAIN_GET
  int main_row_count() const override {
    // row_count makes an absent model count as 0 rows.
    return row_count(properties.main_rows);
  }
  int list_row_count() const override {
    return list_count_override.value_or(row_count(properties.list_rows));
  }

  // Produces the same string run_case formats from the pre-key screen, menu and cursor, so the two
  // can be compared exactly.
  void invoke_key_debug(std::string_view text, int screen, int menu, int cursor) override {
    log(fmt::format("key-debug({},{},{},{})", printable(text), screen, menu, cursor));
  }
  void invoke_activate(int row) override {
    log(fmt::format("activate({})", row));
  }
  void invoke_go_back() override {
    log("go-back");
  }
  void invoke_confirm() override {
    log("confirm");
  }
  void invoke_cancel() override {
    log("cancel");
  }
  void invoke_selection_changed(int index) override {
    log(fmt::format("selection-changed({})", index));
  }
  void invoke_rows_shown(int first, int count) override {
    log(fmt::format("rows-shown({},{})", first, count));
  }
  void invoke_request_reboot() override {
    log("request-reboot");
  }
  void invoke_start_install() override {
    log("start-install");
  }
  void invoke_refresh() override {
    log("refresh");
  }
  void invoke_open_details(int row) override {
    log(fmt::format("open-details({})", row));
  }

 private:
  // The call is recorded before glue runs, so glue sees it already in calls, and anything glue
  // writes happens inside the handler's call.
  void log(std::string call) {
    calls.push_back(call);
    if (glue)
      glue(*this, call);
  }
};

using Edit = std::function<void(InstallerWindowProperties&)>;

// One row of the key tables; before and after are applied in run_case, and calls excludes the
// leading key-debug entry.
struct KeyCase {
  std::string name;
  int screen;
  std::string_view key;
  Edit before;  // applied to the defaults, after `screen`
  KeyResult result;
  Edit after;                      // what the handler changes, applied to the state before
  std::vector<std::string> calls;  // after key-debug
};

// The no-op edit for cases that start from the defaults or expect no property change.
const Edit none = [](InstallerWindowProperties&) {};

// Backspace, escape, z and Z are all accepted on every screen, including unknown screen 7. Only
// the list logs go-back and only the dialog logs cancel. The details page switches to screen 1
// itself, and main and unknown screens do nothing.
std::vector<KeyCase> back_key_cases() {
  std::vector<KeyCase> cases;
  for (std::string_view key : {key_backspace, key_escape, std::string_view("z"), std::string_view("Z")}) {
    const std::string k = printable(key);
    cases.push_back({"main back " + k, 0, key, none, KeyResult::accepted, none, {}});
    cases.push_back({"list back " + k,
                     1,
                     key,
                     [](auto& p) {
                       // A cursor and rows are present, yet back still only logs go-back, with no
                       // activate.
                       p.cursor = 2;
                       p.list_rows = rows(4);
                     },
                     KeyResult::accepted,
                     none,
                     {"go-back"}});
    // Only the screen changes; details_scroll stays at 3 when leaving details.
    cases.push_back({"details back " + k,
                     2,
                     key,
                     [](auto& p) { p.details_scroll = 3; },
                     KeyResult::accepted,
                     [](auto& p) { p.screen = 1; },
                     {}});
    cases.push_back(
        {"dialog back " + k, 3, key, [](auto& p) { p.dialog_scroll = 1; }, KeyResult::accepted, none, {"cancel"}});
    cases.push_back({"unknown screen back " + k, 7, key, none, KeyResult::accepted, none, {}});
  }
  return cases;
}

// Per-screen tables for main (0), selection list (1), details (2), dialog (3) and an unknown
// screen (7). Each screen accepts its own keys and rejects the rest.
std::vector<KeyCase> screen_cases() {
  // Five main rows, enough to show the menu wrapping both ways.
  const auto five_main = [](InstallerWindowProperties& p) { p.main_rows = rows(5); };
  return {
      // main page
      {"main b installs", 0, "b", none, KeyResult::accepted, none, {"start-install"}},
      {"main B installs", 0, "B", [](auto& p) { p.can_install = true; }, KeyResult::accepted, none, {"start-install"}},
      {"main b reboots when finished",
       0,
       "b",
       [](auto& p) { p.finished = true; },
       KeyResult::accepted,
       none,
       {"request-reboot"}},
      {"main x does nothing", 0, "x", [](auto& p) { p.row_has_details = true; }, KeyResult::accepted, none, {}},
      {"main X does nothing", 0, "X", none, KeyResult::accepted, none, {}},
      {"main v refreshes", 0, "v", none, KeyResult::accepted, none, {"refresh"}},
      {"main V refreshes without a refreshable list", 0, "V", none, KeyResult::accepted, none, {"refresh"}},
      {"main v while busy",
       0,
       "v",
       [](auto& p) {
         // Busy rejects v on main; otherwise main refreshes whether or not the list is
         // refreshable.
         p.busy = true;
         p.list_refreshable = true;
       },
       KeyResult::rejected,
       none,
       {}},
      {"main up wraps to the last row",
       0,
       key_up,
       five_main,
       KeyResult::accepted,
       [](auto& p) { p.menu = 4; },
       {"selection-changed(4)"}},
      {"main down wraps to the first row",
       0,
       key_down,
       [](auto& p) {
         // Down from the last of five rows wraps to row 0.
         p.main_rows = rows(5);
         p.menu = 4;
       },
       KeyResult::accepted,
       [](auto& p) { p.menu = 0; },
       {"selection-changed(0)"}},
      {"main down",
       0,
       key_down,
       [](auto& p) {
         p.main_rows = rows(5);
         p.menu = 1;
       },
       KeyResult::accepted,
       [](auto& p) { p.menu = 2; },
       {"selection-changed(2)"}},
      {"main up without a model",
       0,
       key_up,
       [](auto& p) { p.menu = 0; },
       KeyResult::accepted,
       none,
       {"selection-changed(0)"}},
      {"main down on an empty model",
       0,
       key_down,
       [](auto& p) { p.main_rows = rows(0); },
       KeyResult::accepted,
       none,
       {"selection-changed(0)"}},
      {"main down beyond the model",
       0,
       key_down,
       [](auto& p) {
         // Menu 9 lies outside five rows: down wraps to 0, since 10 is past the end.
         p.main_rows = rows(5);
         p.menu = 9;
       },
       KeyResult::accepted,
       [](auto& p) { p.menu = 0; },
       {"selection-changed(0)"}},
      {"main up beyond the model",
       0,
       key_up,
       [](auto& p) {
         // Up from 9 expects 8, so the menu is not pulled into the model's range before moving.
         p.main_rows = rows(5);
         p.menu = 9;
       },
       KeyResult::accepted,
       [](auto& p) { p.menu = 8; },
       {"selection-changed(8)"}},
      {"main return activates the menu row",
       0,
       key_return,
       [](auto& p) {
         // On main, return activates the menu row (2), not the cursor (4).
         p.main_rows = rows(5);
         p.menu = 2;
         p.cursor = 4;
       },
       KeyResult::accepted,
       none,
       {"activate(2)"}},
      {"main left", 0, key_left, five_main, KeyResult::rejected, none, {}},
      {"main right", 0, key_right, five_main, KeyResult::rejected, none, {}},
      {"main tab", 0, "\t", none, KeyResult::rejected, none, {}},
      {"main a", 0, "a", none, KeyResult::rejected, none, {}},
      {"main c", 0, "c", none, KeyResult::rejected, none, {}},
      {"main whole text only", 0, "bb", none, KeyResult::rejected, none, {}},
      {"main empty text", 0, "", none, KeyResult::rejected, none, {}},

      // selection page
      {"list left goes back", 1, key_left, none, KeyResult::accepted, none, {"go-back"}},
      {"list b activates",
       1,
       "b",
       [](auto& p) {
         // On the list, b activates the cursor row (3), not the menu row (1).
         p.list_rows = rows(4);
         p.cursor = 3;
         p.menu = 1;
       },
       KeyResult::accepted,
       none,
       {"activate(3)"}},
      {"list B activates even when finished",
       1,
       "B",
       [](auto& p) {
         // Finished changes b on main into a reboot request, but on the list B still activates.
         p.list_rows = rows(4);
         p.cursor = 1;
         p.finished = true;
       },
       KeyResult::accepted,
       none,
       {"activate(1)"}},
      {"list return activates",
       1,
       key_return,
       [](auto& p) {
         p.list_rows = rows(4);
         p.cursor = 2;
       },
       KeyResult::accepted,
       none,
       {"activate(2)"}},
      {"list x opens details",
       1,
       "x",
       [](auto& p) {
         // Opening details expects details_scroll reset from 5 to 0 and the screen set to 2.
         p.list_rows = rows(4);
         p.cursor = 2;
         p.row_has_details = true;
         p.details_scroll = 5;
       },
       KeyResult::accepted,
       [](auto& p) {
         p.details_scroll = 0;
         p.screen = 2;
       },
       {"open-details(2)"}},
      {"list X opens details",
       1,
       "X",
       [](auto& p) { p.row_has_details = true; },
       KeyResult::accepted,
       [](auto& p) { p.screen = 2; },
       {"open-details(0)"}},
      {"list x without details",
       1,
       "x",
       [](auto& p) {
         // Without row_has_details, x is accepted but changes nothing; details_scroll keeps 5.
         p.list_rows = rows(4);
         p.details_scroll = 5;
       },
       KeyResult::accepted,
       none,
       {}},
      {"list v refreshes", 1, "v", [](auto& p) { p.list_refreshable = true; }, KeyResult::accepted, none, {"refresh"}},
      {"list V not refreshable", 1, "V", none, KeyResult::rejected, none, {}},
      {"list v while busy",
       1,
       "v",
       [](auto& p) {
         // Busy rejects v on the list even when the list is refreshable.
         p.list_refreshable = true;
         p.busy = true;
       },
       KeyResult::rejected,
       none,
       {}},
      {"list down moves the window",
       1,
       key_down,
       [](auto& p) {
         // Cursor 10 of 20 with 8 visible rows puts the first visible row at 10 − 7 = 3.
         p.list_rows = rows(20);
         p.cursor = 9;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 10; },
       {"selection-changed(10)", "rows-shown(3,8)"}},
      {"list up wraps to the last row",
       1,
       key_up,
       [](auto& p) { p.list_rows = rows(20); },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 19; },
       {"selection-changed(19)", "rows-shown(12,8)"}},
      {"list down wraps to the first row",
       1,
       key_down,
       [](auto& p) {
         // Wrapping to row 0 moves the window back to the start.
         p.list_rows = rows(20);
         p.cursor = 19;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 0; },
       {"selection-changed(0)", "rows-shown(0,8)"}},
      {"list short list",
       1,
       key_down,
       [](auto& p) {
         // Five rows fit in the window, so it stays at 0, and rows-shown still reports 8 rows.
         p.list_rows = rows(5);
         p.cursor = 3;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 4; },
       {"selection-changed(4)", "rows-shown(0,8)"}},
      {"list eight rows keep the window still",
       1,
       key_up,
       [](auto& p) { p.list_rows = rows(8); },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 7; },
       {"selection-changed(7)", "rows-shown(0,8)"}},
      {"list nine rows",
       1,
       key_up,
       [](auto& p) { p.list_rows = rows(9); },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 8; },
       {"selection-changed(8)", "rows-shown(1,8)"}},
      {"list up without a model",
       1,
       key_up,
       none,
       KeyResult::accepted,
       none,
       {"selection-changed(0)", "rows-shown(0,8)"}},
      {"list down on an empty model",
       1,
       key_down,
       [](auto& p) {
         // On an empty model the cursor is expected to fall from 3 to 0.
         p.list_rows = rows(0);
         p.cursor = 3;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 0; },
       {"selection-changed(0)", "rows-shown(0,8)"}},
      {"list up beyond the model",
       1,
       key_up,
       [](auto& p) {
         // Up from cursor 30 gives 29, and the window clamps to 20 − 8 = 12.
         p.list_rows = rows(20);
         p.cursor = 30;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 29; },
       {"selection-changed(29)", "rows-shown(12,8)"}},
      {"list moves leave menu alone",
       1,
       key_down,
       [](auto& p) {
         // List moves change only the cursor; menu 4 on five main rows is kept.
         p.list_rows = rows(3);
         p.main_rows = rows(5);
         p.menu = 4;
       },
       KeyResult::accepted,
       [](auto& p) { p.cursor = 1; },
       {"selection-changed(1)", "rows-shown(0,8)"}},
      {"list right", 1, key_right, none, KeyResult::rejected, none, {}},
      {"list c", 1, "c", none, KeyResult::rejected, none, {}},

      // details page
      {"details up",
       2,
       key_up,
       [](auto& p) {
         // Details scrolling moves details_scroll by one within 0..details_scroll_max and logs
         // nothing.
         p.details_scroll = 2;
         p.details_scroll_max = 4;
       },
       KeyResult::accepted,
       [](auto& p) { p.details_scroll = 1; },
       {}},
      {"details up at the top", 2, key_up, [](auto& p) { p.details_scroll_max = 4; }, KeyResult::accepted, none, {}},
      {"details down",
       2,
       key_down,
       [](auto& p) {
         p.details_scroll = 1;
         p.details_scroll_max = 4;
       },
       KeyResult::accepted,
       [](auto& p) { p.details_scroll = 2; },
       {}},
      {"details down at the end",
       2,
       key_down,
       [](auto& p) {
         p.details_scroll = 4;
         p.details_scroll_max = 4;
       },
       KeyResult::accepted,
       none,
       {}},
      {"details down past the end stays",
       2,
       key_down,
       [](auto& p) {
         // A scroll of 6 past a maximum of 4 is expected to stay at 6, not be pulled back.
         p.details_scroll = 6;
         p.details_scroll_max = 4;
       },
       KeyResult::accepted,
       none,
       {}},
      {"details down with nothing to scroll", 2, key_down, none, KeyResult::accepted, none, {}},
      {"details dialog scroll untouched",
       2,
       key_down,
       [](auto& p) { p.dialog_scroll_max = 4; },
       KeyResult::accepted,
       none,
       {}},
      {"details b", 2, "b", none, KeyResult::rejected, none, {}},
      {"details B", 2, "B", [](auto& p) { p.finished = true; }, KeyResult::rejected, none, {}},
      {"details x", 2, "x", [](auto& p) { p.row_has_details = true; }, KeyResult::rejected, none, {}},
      {"details v", 2, "v", [](auto& p) { p.list_refreshable = true; }, KeyResult::rejected, none, {}},
      {"details left", 2, key_left, none, KeyResult::rejected, none, {}},
      {"details return", 2, key_return, none, KeyResult::rejected, none, {}},
      {"details right", 2, key_right, none, KeyResult::rejected, none, {}},

      // dialog page
      {"dialog up",
       3,
       key_up,
       [](auto& p) {
         // The dialog scrolls against dialog_scroll_max only, as the following case with
         // details_scroll_max set shows.
         p.dialog_scroll = 2;
         p.dialog_scroll_max = 3;
       },
       KeyResult::accepted,
       [](auto& p) { p.dialog_scroll = 1; },
       {}},
      {"dialog up at the top", 3, key_up, [](auto& p) { p.dialog_scroll_max = 3; }, KeyResult::accepted, none, {}},
      {"dialog down",
       3,
       key_down,
       [](auto& p) { p.dialog_scroll_max = 3; },
       KeyResult::accepted,
       [](auto& p) { p.dialog_scroll = 1; },
       {}},
      {"dialog down stops at the end",
       3,
       key_down,
       [](auto& p) {
         p.dialog_scroll = 3;
         p.dialog_scroll_max = 3;
       },
       KeyResult::accepted,
       none,
       {}},
      {"dialog down ignores the details limit",
       3,
       key_down,
       [](auto& p) { p.details_scroll_max = 5; },
       KeyResult::accepted,
       none,
       {}},
      {"dialog b confirms",
       3,
       "b",
       [](auto& p) {
         // Confirm is logged whatever the dialog's scroll position.
         p.dialog_scroll = 2;
         p.dialog_scroll_max = 3;
       },
       KeyResult::accepted,
       none,
       {"confirm"}},
      {"dialog B confirms", 3, "B", none, KeyResult::accepted, none, {"confirm"}},
      {"dialog return confirms",
       3,
       key_return,
       [](auto& p) {
         p.dialog_scroll = 1;
         p.dialog_scroll_max = 9;
       },
       KeyResult::accepted,
       none,
       {"confirm"}},
      {"dialog x", 3, "x", [](auto& p) { p.row_has_details = true; }, KeyResult::rejected, none, {}},
      {"dialog v", 3, "v", none, KeyResult::rejected, none, {}},
      {"dialog left", 3, key_left, none, KeyResult::rejected, none, {}},
      {"dialog right", 3, key_right, none, KeyResult::rejected, none, {}},

      // a screen no page has
      {"unknown screen b", 7, "b", none, KeyResult::rejected, none, {}},
      {"unknown screen down", 7, key_down, [](auto& p) { p.main_rows = rows(3); }, KeyResult::rejected, none, {}},
  };
}

// screen is set before the case's before edit, so an edit may still change it.
void run_case(const KeyCase& c) {
  SCOPED_TRACE(c.name);
  RecordingRoot root;
  root.properties.screen = c.screen;
  c.before(root.properties);
  // Copying here, before the key, makes after describe only the handler's change.
  InstallerWindowProperties expected = root.properties;
  c.after(expected);
  // Formatted from the pre-key values, matching the handler's first log entry.
  const std::string debug = fmt::format("key-debug({},{},{},{})", printable(c.key), root.properties.screen,
                                        root.properties.menu, root.properties.cursor);

  const KeyResult result = handle_key_pressed(root, c.key);

  EXPECT_EQ(result, c.result);
  // Compares every property at once, so any unexpected side effect fails the case.
  EXPECT_TRUE(root.properties == expected)
      << "screen " << root.properties.screen << " menu " << root.properties.menu << " cursor " << root.properties.cursor
      << " details-scroll " << root.properties.details_scroll << " dialog-scroll " << root.properties.dialog_scroll;
  std::vector<std::string> calls{debug};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(root.calls, calls);
}

TEST(RootKeys, BackKeysOnEveryScreen) {
  // Each case runs on a fresh root under its own SCOPED_TRACE name.
  for (const auto& c : back_key_cases())
    run_case(c);
}

TEST(RootKeys, EveryScreenByTable) {
  for (const auto& c : screen_cases())
    run_case(c);
}

// Glue swaps in a 3-row model on selection-changed, so rows-shown must reread the list. Cursor 11
// in 3 rows clamps the first row to 0, not the 4 the old 20-row model gives.
TEST(RootKeys, RowsShownReadsTheListAfterSelectionChanged) {
  RecordingRoot root;
  root.properties.screen = 1;
  root.properties.list_rows = rows(20);
  root.properties.cursor = 10;
  // The glue's handler may replace the model; the window follows the new one.
  root.glue = [](RecordingRoot& r, const std::string& call) {
    if (call.starts_with("selection-changed"))
      r.properties.list_rows = rows(3);
  };
  EXPECT_EQ(handle_key_pressed(root, key_down), KeyResult::accepted);
  EXPECT_EQ(root.properties.cursor, 11);
  EXPECT_EQ(root.calls,
            (std::vector<std::string>{"key-debug(<down>,1,0,10)", "selection-changed(11)", "rows-shown(0,8)"}));
}

// Glue records the screen as 1 at open-details, so the callback runs before the switch to 2. The
// title glue writes there is kept after the handler returns.
TEST(RootKeys, OpenDetailsRunsBeforeThePageSwitch) {
  RecordingRoot root;
  root.properties.screen = 1;
  root.properties.row_has_details = true;
  root.properties.cursor = 1;
  root.properties.details_scroll = 4;
  std::optional<int> screen_seen;
  root.glue = [&](RecordingRoot& r, const std::string& call) {
    if (call.starts_with("open-details")) {
      screen_seen = r.properties.screen;
      r.properties.details_title = "filled by the glue";
    }
  };
  EXPECT_EQ(handle_key_pressed(root, "x"), KeyResult::accepted);
  EXPECT_EQ(screen_seen, 1);
  EXPECT_EQ(root.properties.screen, 2);
  EXPECT_EQ(root.properties.details_scroll, 0);
  EXPECT_EQ(root.properties.details_title, "filled by the glue");
}

// The first visible row is cursor − 7, clamped between 0 and count − 8 (or 0 when count < 8). For
// example, cursor 10 of 20 gives 3, and cursor 30 of 20 gives 12.
TEST(RootKeys, ListWindowInSinglePrecision) {
  struct Case {
    int cursor;
    int count;
    int first;
  };
  const Case cases[] = {
      {0, 0, 0},
      {5, 3, 0},
      {7, 8, 0},
      {19, 8, 0},
      {8, 9, 1},
      {19, 20, 12},
      {10, 20, 3},
      {30, 20, 12},
      {-4, 20, 0},
      {0, 20, 0},
      // Above 2^24 a float holds only even integers: 2^24 + 1 becomes 2^24.
      {16777217, 1 << 25, 16777209},
      {16777219, 1 << 25, 16777213},
      // The float of INT_MAX lies past the int range; the result saturates.
      {INT_MAX, INT_MAX, INT_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_first_visible_row(c.cursor, c.count), c.first) << "cursor " << c.cursor << " count " << c.count;
}

// The cursor moves in int to 16777217, but the reported window goes through float: 16777217 rounds
// to 16777216, and 16777216 − 7 = 16777209.
TEST(RootKeys, MoveOnAHugeListReportsTheFloatWindow) {
  RecordingRoot root;
  root.properties.screen = 1;
  root.list_count_override = 1 << 25;
  root.properties.cursor = 16777216;
  EXPECT_EQ(handle_key_pressed(root, key_down), KeyResult::accepted);
  EXPECT_EQ(root.properties.cursor, 16777217);
  EXPECT_EQ(root.calls.back(), "rows-shown(16777209,8)");
}

// Both nullptr and an empty model give 0, so absent models behave as empty lists in the key
// tables.
TEST(RootKeys, RowCountOfAnAbsentModelIsZero) {
  EXPECT_EQ(row_count(nullptr), 0);
  EXPECT_EQ(row_count(rows(0)), 0);
  EXPECT_EQ(row_count(rows(3)), 3);
}

// The tables rely on these: screen 0, zeroed indices and scrolls, all flags false, null models and
// empty strings.
TEST(RootProperties, Defaults) {
  const InstallerWindowProperties p;
  EXPECT_EQ(p.screen, 0);
  EXPECT_EQ(p.menu, 0);
  EXPECT_EQ(p.cursor, 0);
  EXPECT_EQ(p.details_scroll, 0);
  EXPECT_EQ(p.details_scroll_max, 0);
  EXPECT_EQ(p.dialog_scroll, 0);
  EXPECT_EQ(p.dialog_scroll_max, 0);
  EXPECT_FALSE(p.busy || p.can_install || p.finished || p.show_progress || p.row_has_details || p.list_refreshable ||
               p.list_multi);
  EXPECT_EQ(p.progress, 0.0f);
  EXPECT_EQ(p.main_rows, nullptr);
  EXPECT_EQ(p.list_rows, nullptr);
  EXPECT_EQ(p.details_text + p.details_title + p.device_line + p.status_line + p.list_title + p.dialog_cancel +
                p.dialog_confirm + p.dialog_text + p.dialog_title + p.last_log,
            "");
}

}  // namespace
}  // namespace brannix
