/*
 * Tests the mapping from InstallerState and NavStack to the installer window's properties. It
 * covers the phase flags and status line, when installing is allowed, and text cleaning in which
 * control characters become U+FFFD. It also covers menu items turned into rows, cursor clamping
 * and the choice of screen, the reprovision dialog and the details page. Last comes
 * apply_snapshot, which applies all of these to a real window through GuiShared and the stored
 * navigation. catalog_state and complete_state supply the fixtures, and the counts asserted below,
 * 2 targets and 8 builds, come from them.
 */
#include "gui/glue/state_mapping.hpp"

#include <gtest/gtest.h>

#include "core/controller/controller_fixtures.hpp"
#include "gui/ui/installer_window.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using Phase = InstallerPhase;

// 2 targets, 3 u-boot, no boot-menu, 1 recovery and 4 snapshot builds.
InstallerState catalog_state(InstallerPhase phase) {
  // 3 U-Boot, 1 recovery and 4 snapshot builds add up to the "8 build(s)" of the status line. The
  // USB target is built with its extra flag set.
  InstallerState state;
  state.phase = std::move(phase);
  state.targets = {test::device("/dev/mmcblk0", StorageKind::Emmc), test::device("/dev/sda", StorageKind::Usb, true)};
  state.uboot_builds = {test::uboot_named("u1/"), test::uboot_named("u2/"), test::uboot_named("u3/")};
  state.recovery_builds = {test::image_named("r1/")};
  for (const char* name : {"s1/", "s2/", "s3/", "s4/"})
    state.snapshot_builds.push_back(test::snapshot_with_profiles(name, {"minimal"}));
  return state;
}

InstallerState complete_state(InstallerPhase phase) {
  // The target, U-Boot and snapshot chosen here, with custom on, are what lets can_install turn
  // true and the main rows lose their dim flag.
  InstallerState state = catalog_state(std::move(phase));
  state.custom = true;
  state.selected_target = "/dev/mmcblk0";
  state.selected_uboot = "u1/";
  state.selected_snapshot = "s1/";
  return state;
}

// The root cursor is set before anything is pushed, and each entry's cursor is set right after its
// push, so each cursor belongs to its own level. For example, stack_of({{snapshots, 2}}) has depth
// 2, root cursor 0 and list cursor 2.
NavStack stack_of(std::vector<NavEntry> above_root, std::size_t root_cursor = 0) {
  NavStack stack;
  stack.set_cursor(root_cursor);
  for (NavEntry& entry : above_root) {
    stack.apply(NavOutcome::push(entry.screen));
    stack.set_cursor(entry.cursor);
  }
  return stack;
}

// Screen values with an empty second member, used wherever a test pushes the snapshot list or the
// fetch list.
const MenuScreen snapshots{MenuScreen::Kind::SnapshotBuilds, {}};
const MenuScreen fetch{MenuScreen::Kind::Fetch, {}};

// busy holds for discovering, provisioning and installing. show_progress holds from installing on,
// failed included. finished is set only for done outside a dry run. The status line reads
// "discovering…" only while discovering, and shows the counts from catalog_state otherwise.
TEST(GuiStateMapping, PhaseFlagsAndStatusLine) {
  struct Case {
    const char* name;
    InstallerPhase phase;
    bool dry_run;
    bool busy, show_progress, finished;
    const char* status;
  };
  const char* counted = "2 target(s), 8 build(s) found";
  const Case cases[] = {
      {"discovering", Phase::discovering(), false, true, false, false, "discovering…"},
      {"ready", Phase::ready(), false, false, false, false, counted},
      {"provisioning", Phase::provisioning(), false, true, false, false, counted},
      {"installing", Phase::installing(), false, true, true, false, counted},
      {"done", Phase::done(), false, false, true, true, counted},
      {"dry run done", Phase::done(), true, false, true, false, counted},
      {"failed", Phase::failed("disk gone"), false, false, true, false, counted},
  };
  for (const Case& c : cases) {
    InstallerState state = catalog_state(c.phase);
    state.dry_run = c.dry_run;
    InstallerWindowProperties root;
    map_state_properties(root, state);
    EXPECT_EQ(root.busy, c.busy) << c.name;
    EXPECT_EQ(root.show_progress, c.show_progress) << c.name;
    EXPECT_EQ(root.finished, c.finished) << c.name;
    EXPECT_EQ(root.status_line, c.status) << c.name;
  }
}

// The complete selection allows installing in the ready and failed phases but not while
// installing. Dropping only the target, or choosing nothing, disallows it.
TEST(GuiStateMapping, CanInstallOnlyWithACompleteSelectionOutsideBusyPhases) {
  struct Case {
    const char* name;
    InstallerState state;
    bool can_install;
  };
  InstallerState no_target = complete_state(Phase::ready());
  no_target.selected_target.reset();
  const Case cases[] = {
      {"complete", complete_state(Phase::ready()), true},
      {"complete after a failure", complete_state(Phase::failed("x")), true},
      {"complete while installing", complete_state(Phase::installing()), false},
      {"no target", no_target, false},
      {"nothing chosen", catalog_state(Phase::ready()), false},
  };
  for (const Case& c : cases) {
    InstallerWindowProperties root;
    map_state_properties(root, c.state);
    EXPECT_EQ(root.can_install, c.can_install) << c.name;
  }
}

// The device line puts the model, then the id in brackets. last_log is the newest line, or empty
// for an empty log, and progress is copied as is. ESC, BEL and CR each become U+FFFD while the
// printable rest is kept, in the model as in the log.
TEST(GuiStateMapping, DeviceLineProgressAndNewestLogLine) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> log;
    float progress;
    const char* device_line;
    const char* last_log;
  };
  const Case cases[] = {
      {"empty log", "Brannix One", {}, 0.0F, "Device type: Brannix One [one]", ""},
      {"newest line", "Brannix One", {"first", "second"}, 0.5F, "Device type: Brannix One [one]", "second"},
      {"control characters",
       "Evil\x1b[2J",
       {"got \x07"
        "bell\r"},
       1.0F,
       "Device type: Evil\uFFFD[2J [one]",
       "got \uFFFDbell\uFFFD"},
  };
  for (const Case& c : cases) {
    InstallerState state = catalog_state(Phase::installing());
    state.board.model = c.model;
    state.board.id = "one";
    state.log = LogLines(c.log);
    state.progress = c.progress;
    InstallerWindowProperties root;
    map_state_properties(root, state);
    EXPECT_EQ(root.device_line, c.device_line) << c.name;
    EXPECT_EQ(root.last_log, c.last_log) << c.name;
    EXPECT_EQ(root.progress, c.progress) << c.name;
  }
}

// Traced through the cases, the two integers encode the check state (0 none, 1 unchecked, 2
// checked) and the source mark (0 none, 1 remote, 2 local). The three flags mean has details, dim
// and submenu. A navigate action gives submenu, a muted item gives dim, and a DetailsRef gives
// details. In outside text a tab becomes a space, while a newline, ESC and BEL become U+FFFD.
TEST(GuiStateMapping, RowFromItem) {
  struct Case {
    const char* name;
    MenuItem item;
    GuiRow row;
  };
  MenuItem navigate = MenuItem("Source", MenuAction::navigate(fetch)).with_detail("bundle");
  navigate.muted = true;
  MenuItem bundle = MenuItem("b1", MenuAction::select_bundle("/bundles/b1")).with_detail("local");
  bundle.source_mark = SourceMark::Local;
  bundle.details = DetailsRef::bundle();
  MenuItem remote = MenuItem("nightly", MenuAction::navigate(MenuScreen::channel_bundles("nightly")));
  remote.source_mark = SourceMark::Remote;
  MenuItem ticked("desktop", MenuAction::toggle_profile("desktop", false));
  ticked.check = CheckState::Checked;
  MenuItem unticked("server", MenuAction::toggle_profile("server", true));
  unticked.check = CheckState::Unchecked;
  MenuItem hostile = MenuItem("name\x1b]0;x\a", std::nullopt).with_detail("a\tb\nc");
  const Case cases[] = {
      {"submenu, dim", navigate, {"Source", "bundle", 0, 0, false, true, true}},
      {"bundle choice", bundle, {"b1", "local", 0, 2, true, false, false}},
      {"remote channel", remote, {"nightly", "", 0, 1, false, false, true}},
      {"ticked", ticked, {"desktop", "", 2, 0, false, false, false}},
      {"unticked", unticked, {"server", "", 1, 0, false, false, false}},
      {"outside text", hostile, {"name\uFFFD]0;x\uFFFD", "a b\uFFFDc", 0, 0, false, false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gui_list_row(c.item), c.row) << c.name;
}

// Label, dim and submenu of one row.
struct Row {
  std::string label;
  bool dim, submenu;
  friend bool operator==(const Row&, const Row&) = default;
  // Lets gtest print a failing vector of rows as labels with their flags.
  friend void PrintTo(const Row& row, std::ostream* out) {
    *out << row.label << (row.dim ? " dim" : "") << (row.submenu ? " submenu" : "");
  }
};

// On the main screen with nothing chosen, Source, Device and Install are dim. The complete
// selection clears every dim flag. Install is the only row that opens no submenu.
TEST(GuiStateMapping, RowsOfScreens) {
  struct Case {
    const char* name;
    MenuScreen screen;
    InstallerState state;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"main, nothing chosen",
       MenuScreen{},
       catalog_state(Phase::ready()),
       {{"Source", true, true},
        {"Device", true, true},
        {"Profiles", false, true},
        {"Fetch", false, true},
        {"Install", true, false}}},
      {"main, complete",
       MenuScreen{},
       complete_state(Phase::ready()),
       {{"Source", false, true},
        {"Device", false, true},
        {"Profiles", false, true},
        {"Fetch", false, true},
        {"Install", false, false}}},
  };
  for (const Case& c : cases) {
    GuiRowModel model = gui_rows_model(build_screen_rows(c.screen, c.state));
    ASSERT_TRUE(model) << c.name;
    std::vector<Row> rows;
    for (const GuiRow& row : *model)
      rows.push_back({row.label, row.dim, row.submenu});
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // An empty list shows its one dim placeholder.
  GuiRowModel empty = gui_rows_model(build_screen_rows(snapshots, InstallerState{}));
  ASSERT_EQ(row_count(empty), 1);
  EXPECT_TRUE(empty->front().dim);
  EXPECT_TRUE(empty->front().label.starts_with("(")) << empty->front().label;
}

// refresh_gui_lists clamps the root cursor 9 to 4, since the main list has 5 rows, and the
// snapshot cursor 7 to 3, since there are 4 builds. menu mirrors the root cursor. At depth 1 the
// main screen is shown even if details were open. A pushed list shows the list screen, unless
// details or a dialog are showing, which stay. With no builds the cursor is 0 and no row has
// details.
TEST(GuiStateMapping, ListsCursorsAndPageChoice) {
  struct Case {
    const char* name;
    InstallerState state;
    NavStack stack;
    int screen_before;
    int screen, menu, cursor;
    bool row_has_details;
    const char* title;
  };
  const InstallerState ready = catalog_state(Phase::ready());
  const Case cases[] = {
      {"root", ready, stack_of({}, 3), screen_main, screen_main, 3, 3, false, "BrannixOS Installation"},
      {"root cursor past the end", ready, stack_of({}, 9), screen_main, screen_main, 4, 4, false,
       "BrannixOS Installation"},
      {"back at root closes a details page", ready, stack_of({}, 1), screen_details, screen_main, 1, 1, false,
       "BrannixOS Installation"},
      {"list opens", ready, stack_of({{snapshots, 2}}), screen_main, screen_list, 0, 2, true, "Snapshot build"},
      {"list cursor past the end", ready, stack_of({{snapshots, 7}}), screen_list, screen_list, 0, 3, true,
       "Snapshot build"},
      {"details stay", ready, stack_of({{snapshots, 1}}), screen_details, screen_details, 0, 1, true, "Snapshot build"},
      {"dialog stays", ready, stack_of({{snapshots, 1}}, 2), screen_dialog, screen_dialog, 0, 1, true,
       "Snapshot build"},
      {"placeholder", InstallerState{}, stack_of({{snapshots, 7}}), screen_list, screen_list, 0, 0, false,
       "Snapshot build"},
  };
  for (const Case& c : cases) {
    InstallerWindowProperties root;
    root.screen = c.screen_before;
    refresh_gui_lists(root, c.state, c.stack);
    EXPECT_EQ(root.screen, c.screen) << c.name;
    EXPECT_EQ(root.menu, c.menu) << c.name;
    EXPECT_EQ(root.cursor, c.cursor) << c.name;
    EXPECT_EQ(root.row_has_details, c.row_has_details) << c.name;
    EXPECT_EQ(root.list_title, c.title) << c.name;
    EXPECT_EQ(row_count(root.main_rows), 5) << c.name;
    const ScreenView top = current_screen(c.stack, c.state);
    EXPECT_EQ(row_count(root.list_rows), static_cast<int>(top.rows.size())) << c.name;
    EXPECT_EQ(root.list_refreshable, top.refreshable) << c.name;
    EXPECT_EQ(root.list_multi, top.kind == ScreenKind::MultiChoice) << c.name;
  }
}

// The same window is refreshed twice, so the second call must also clear the multi flag the
// Profiles list set.
TEST(GuiStateMapping, ProfilesListIsMulti) {
  InstallerState state = complete_state(Phase::ready());
  InstallerWindowProperties root;
  refresh_gui_lists(root, state, stack_of({{MenuScreen{MenuScreen::Kind::Profiles, {}}, 0}}));
  EXPECT_TRUE(root.list_multi);
  refresh_gui_lists(root, state, stack_of({{fetch, 0}}));
  EXPECT_FALSE(root.list_multi);
}

// A pending prompt switches the screen to the dialog and resets the scroll from 5 to 0. The title
// and the two button labels are copied, and the prompt lines are joined with newlines, with ESC
// cleaned. A second refresh while the dialog is already shown keeps the scroll at 4.
TEST(GuiStateMapping, DialogFollowsThePendingPrompt) {
  InstallerState state = catalog_state(Phase::ready());
  ReprovisionPrompt prompt = test::prompt_for(test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sdb"));
  prompt.lines = {"Product: VENDOR\x1b[1m", "All data is lost."};
  state.prompt = prompt;

  InstallerWindowProperties root;
  root.screen = screen_list;
  root.dialog_scroll = 5;
  const NavStack list = stack_of({{snapshots, 0}});
  refresh_gui_dialog(root, state, list);
  EXPECT_EQ(root.screen, screen_dialog);
  EXPECT_EQ(root.dialog_scroll, 0);
  EXPECT_EQ(root.dialog_title, "Reprovision UFS?");
  EXPECT_EQ(root.dialog_confirm, "Confirm");
  EXPECT_EQ(root.dialog_cancel, "Cancel");
  EXPECT_EQ(root.dialog_text, "Product: VENDOR\uFFFD[1m\nAll data is lost.");

  // Still pending: the scroll position stays.
  root.dialog_scroll = 4;
  refresh_gui_dialog(root, state, list);
  EXPECT_EQ(root.dialog_scroll, 4);

  state.prompt.reset();
  InstallerWindowProperties at_list = root;
  // Once the prompt is gone, the dialog gives way to the list or to the main screen, depending on
  // the stack's depth.
  refresh_gui_dialog(at_list, state, list);
  EXPECT_EQ(at_list.screen, screen_list);
  InstallerWindowProperties at_root = root;
  refresh_gui_dialog(at_root, state, NavStack{});
  EXPECT_EQ(at_root.screen, screen_main);
  // No prompt and no dialog: the page stays.
  InstallerWindowProperties details;
  details.screen = screen_details;
  refresh_gui_dialog(details, state, list);
  EXPECT_EQ(details.screen, screen_details);
}

// The bundle's channel carries an ESC, yet neither the title nor the text keeps it. The text has
// as many line breaks as the details body, so cleaning does not turn newlines into U+FFFD here. A
// nullopt key empties both title and text.
TEST(GuiStateMapping, DetailsOfTheKeyWithLineBreaksKept) {
  InstallerState state = catalog_state(Phase::ready());
  state.bundle = test::opened_bundle("b1", {"minimal"});
  state.bundle->channel = "night\x1b[1m";
  const DetailsRef key = DetailsRef::bundle();
  InstallerWindowProperties root;
  refresh_gui_details(root, state, key);
  const DetailsText text = details_text(state, key);
  ASSERT_NE(text.body.find('\n'), std::string::npos);
  EXPECT_EQ(root.details_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(root.details_title.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(root.details_text.begin(), root.details_text.end(), '\n'),
            std::count(text.body.begin(), text.body.end(), '\n'));
  EXPECT_FALSE(root.details_title.empty());

  refresh_gui_details(root, state, std::nullopt);
  EXPECT_EQ(root.details_title, "");
  EXPECT_EQ(root.details_text, "");
}

// A ready state keeps the pushed snapshot list at depth 2. An installing state pops the navigation
// back to the root and shows the main screen with progress and the newest log. The applied state
// is stored in shared.
TEST(GuiApplySnapshot, AnInstallClosesTheListsAndEveryCopyIsKept) {
  auto root = testing::make_root();
  ASSERT_TRUE(root);
  GuiShared shared;
  shared.nav = stack_of({{snapshots, 1}});

  apply_snapshot(shared, *root, catalog_state(Phase::ready()));
  EXPECT_EQ(root->screen(), screen_list);
  EXPECT_EQ(root->list_title(), "Snapshot build");
  EXPECT_EQ(shared.nav_copy().depth(), 2U);

  InstallerState installing = complete_state(Phase::installing());
  installing.log = {"writing"};
  apply_snapshot(shared, *root, installing);
  EXPECT_EQ(shared.nav_copy().depth(), 1U);
  EXPECT_EQ(root->screen(), screen_main);
  EXPECT_EQ(root->last_log(), "writing");
  EXPECT_TRUE(root->show_progress());
  EXPECT_EQ(shared.snapshot().log, installing.log);
}

// The details page is rebuilt from the stored key against each new state, here the second snapshot
// build.
TEST(GuiApplySnapshot, DetailsFollowTheStoredKey) {
  auto root = testing::make_root();
  ASSERT_TRUE(root);
  GuiShared shared;
  shared.details_key = DetailsRef::snapshot("s2/");
  const InstallerState state = catalog_state(Phase::ready());
  apply_snapshot(shared, *root, state);
  EXPECT_EQ(root->details_title(), details_text(state, DetailsRef::snapshot("s2/")).title);
  EXPECT_FALSE(root->details_text().empty());
}

}  // namespace
}  // namespace brannix
