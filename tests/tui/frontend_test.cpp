// The terminal frontend's behaviour against a real Controller, with the
// screen recorded instead of drawn.

#include "tui/frontend.hpp"

#include <atomic>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/controller/controller_fixtures.hpp"
#include "tui/recording_screen.hpp"

namespace brannix {
namespace {

using test::RecordingScreen;
using Kind = RecordingScreen::LayerKind;
using Form = RecordingScreen::Form;

// Jobs that do nothing: the frontend only starts them.
ControllerJobs quiet_jobs() {
  // Every job the Controller can start is a no-op here, and install and reprovision report success
  // with an empty Result, so a test sees only what the frontend does and what it stores through
  // test::updates.
  ControllerJobs jobs;
  jobs.load = [](ControllerUpdates&, const LoadRequest&) {};
  jobs.query_catalog = [](ControllerUpdates&) {};
  jobs.install = [](ControllerUpdates&, const InstallerState&) -> Result<void> { return {}; };
  jobs.reprovision = [](ControllerUpdates&, const UfsDevice&) -> Result<void> { return {}; };
  jobs.rescan = [](ControllerUpdates&, const UfsDevice&) {};
  return jobs;
}

// Scans the rows from the top for an exact label match; when none matches it records a non-fatal
// failure and returns row 0, so the calling test goes on, acting on the first row.
std::size_t row_labelled(const ScreenView& view, std::string_view label) {
  for (std::size_t row = 0; row < view.rows.size(); ++row)
    if (view.rows[row].label == label)
      return row;
  ADD_FAILURE() << "no row " << label;
  return 0;
}

// Fixture: a Controller with quiet jobs, given an empty BoardInfo and marked ready, and a
// TuiFrontend drawing into a RecordingScreen; tests store state, press keys or call refresh, then
// read what the recording screen holds.
class Frontend : public ::testing::Test {
 protected:
  Frontend() {
    // Board and ready mark are stored before start(), so the first drawn screen already shows the
    // ready phase that the start-up test looks for.
    test::updates(*controller).store_board(BoardInfo{});
    test::updates(*controller).mark_ready();
    frontend.start();
    refresh();
  }

  // Lets the Controller finish its operations before the members go, discarding each message
  // handed to the callback.
  ~Frontend() override {
    controller->finish_operations([](std::string_view) {});
  }

  // The frontend sees the Controller's state only through the copies handed to it here, so after
  // each stored update a test must refresh before the screen can show it.
  void refresh() { frontend.refresh(controller->snapshot()); }

  // Two local bundles, the first opened: its row has details, the second's
  // has none.
  void open_first_bundle() {
    test::updates(*controller).store_local_bundles({test::bundle_record("b1"), test::bundle_record("b2")});
    test::updates(*controller).store_bundle_choice("b1");
    test::updates(*controller).store_opened_bundle(test::opened_bundle("b1", {"minimal"}), "b1");
    refresh();
  }

  // Source, then Local bundle, as Enter on the rows does.
  void go_to_local_bundles() {
    // Row 0 of the main list is Source; submitting it pushes the Source submenu onto the nav
    // stack.
    frontend.submit_main_row(0);
    // The Source screen is built from the frontend's own nav stack and a fresh copy of the state,
    // so the label lookup sees the rows the frontend shows.
    const ScreenView source = current_screen(frontend.nav(), controller->snapshot());
    frontend.submit_submenu_row(row_labelled(source, "Local bundle"));
    // ASSERT in a helper returns from this helper only; the calling test carries on after a
    // failure here.
    ASSERT_EQ(frontend.nav().top().screen.kind, MenuScreen::Kind::LocalBundles);
  }

  // Stores a UFS report for the device with a prompt titled `title`; like any stored update, it
  // reaches the screen only at the next refresh.
  void ask(const UfsDevice& device, std::string title) {
    test::updates(*controller)
        .store_ufs_prompt(test::ufs_report(device, "scheme"), test::prompt_for(device, std::move(title)));
  }

  // Declared before `frontend`, so its default initialisation happens first and the assignment
  // made in controller_for_frontend is not overwritten afterwards.
  std::shared_ptr<Controller> controller;
  RecordingScreen screen;
  // Takes the Controller made just before, and the recording screen, which being declared above is
  // already constructed.
  TuiFrontend frontend{controller_for_frontend(), screen};

 private:
  // The member initialiser runs before the constructor body; the
  // Controller is made there first.
  std::shared_ptr<Controller> controller_for_frontend() {
    controller = Controller::create(Options{}, quiet_jobs());
    return controller;
  }
};

// The cursor starts on a main row without details, so Details is absent while Quit is offered.
TEST_F(Frontend, StartsOnTheActivityViewWithTheMainRows) {
  EXPECT_EQ(screen.form, Form::Activity);
  EXPECT_EQ(screen.overview.size(), 5u);
  EXPECT_NE(screen.status.find("Phase   : ready"), std::string::npos);
  EXPECT_TRUE(screen.has_button(TuiAction::Quit));
  EXPECT_FALSE(screen.has_button(TuiAction::Details));
}

// Terminal width for one case, and whether the submenu is then expected as a layer over the panel.
struct WidthCase {
  std::string name;
  std::size_t columns;
  bool layer;
};

class SubmenuWidth : public Frontend, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(SubmenuWidth, OpensInThePanelOrAsALayerAndBackspaceClosesIt) {
  // The width is set before the submit because the frontend chooses panel or layer when the
  // submenu opens.
  screen.width = GetParam().columns;
  frontend.submit_main_row(0);

  ASSERT_EQ(frontend.nav().depth(), 2u);
  EXPECT_EQ(frontend.submenu_is_layer(), GetParam().layer);
  if (GetParam().layer) {
    ASSERT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Submenu});
    EXPECT_EQ(screen.layers[0].title, "Source");
    EXPECT_EQ(screen.form, Form::Activity);  // the panel stays as it was
  } else {
    EXPECT_TRUE(screen.layers.empty());
    EXPECT_EQ(screen.form, Form::Submenu);
    EXPECT_EQ(screen.panel_heading, "Source");
  }
  EXPECT_EQ(screen.focus, RecordingScreen::Focus::Submenu);

  // Backspace pops the submenu: the nav depth drops to 1, any layer goes, the board status returns
  // and focus goes back to the overview.
  frontend.key(GlobalKey::Backspace);
  EXPECT_EQ(frontend.nav().depth(), 1u);
  EXPECT_TRUE(screen.layers.empty());
  EXPECT_EQ(screen.form, Form::Activity);
  EXPECT_NE(screen.status.find("Board   :"), std::string::npos);
  EXPECT_EQ(screen.focus, RecordingScreen::Focus::Overview);

  // At the main screen Backspace and Esc change nothing.
  frontend.key(GlobalKey::Escape);
  EXPECT_EQ(frontend.nav().depth(), 1u);
  EXPECT_EQ(screen.unknown_removals, 0);
}

// 73 columns gives a layer and 74 a panel, so these two cases pin the boundary between the forms
// on either side of it.
INSTANTIATE_TEST_SUITE_P(Rows, SubmenuWidth,
                         ::testing::Values(WidthCase{"Narrow73", 73, true}, WidthCase{"Wide74", 74, false}),
                         [](const auto& info) { return info.param.name; });

// Of the two bundles only b1 is opened, so only its row has details; the button must follow the
// cursor between them.
TEST_F(Frontend, DetailsButtonFollowsTheRowUnderTheCursor) {
  open_first_bundle();
  go_to_local_bundles();
  EXPECT_EQ(frontend.nav().top().cursor, 0u);
  EXPECT_TRUE(screen.has_button(TuiAction::Details));

  // Row 1 is b2, which has no details, so the Details button goes.
  frontend.select_submenu_row(1);
  EXPECT_EQ(frontend.nav().top().cursor, 1u);
  EXPECT_FALSE(screen.has_button(TuiAction::Details));

  // Alt+d on a row without details does nothing.
  frontend.key(GlobalKey::AltD);
  EXPECT_TRUE(screen.layers.empty());
  // An empty details_key means no details dialog is being tracked.
  EXPECT_FALSE(frontend.details_key());
}

TEST_F(Frontend, DetailsDialogFollowsTheStateUntilClosed) {
  open_first_bundle();
  go_to_local_bundles();
  frontend.key(GlobalKey::AltD);
  ASSERT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Details});
  EXPECT_EQ(screen.layers[0].title, "Bundle details");
  ASSERT_TRUE(frontend.details_key());

  // A second Alt+d replaces the dialog instead of stacking another one.
  frontend.key(GlobalKey::AltD);
  EXPECT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Details});

  // The dialog's text is overwritten, then a log line and a refresh bring a new copy; the text
  // changing back shows the open dialog is redrawn from each copy.
  screen.layers[0].text = "stale";
  controller->log("another line");
  refresh();
  EXPECT_NE(screen.layers[0].text, "stale");

  // After the close, a refresh must not remove the dialog a second time, which the zero count of
  // unknown removals checks.
  frontend.close_details_dialog();
  EXPECT_TRUE(screen.layers.empty());
  EXPECT_FALSE(frontend.details_key());
  refresh();
  EXPECT_EQ(screen.unknown_removals, 0);
}

// The bundle name carries ESC and BEL control bytes; neither may reach the dialog text, whatever
// else of the name is kept.
TEST_F(Frontend, OutsideTextsInTheDetailsDialogCannotDriveTheTerminal) {
  test::updates(*controller).store_local_bundles({test::bundle_record("b1")});
  test::updates(*controller).store_bundle_choice("b1");
  auto opened = test::opened_bundle("b1", {"minimal"});
  opened.name = "evil\x1b]0;pwned\x07name";
  test::updates(*controller).store_opened_bundle(opened, "b1");
  refresh();
  go_to_local_bundles();
  frontend.key(GlobalKey::AltD);
  ASSERT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Details});
  EXPECT_EQ(screen.layers[0].text.find('\x1b'), std::string::npos);
  EXPECT_EQ(screen.layers[0].text.find('\x07'), std::string::npos);
}

TEST_F(Frontend, APromptClosesTheDetailsDialogAndIsTheOnlyDialog) {
  open_first_bundle();
  go_to_local_bundles();
  frontend.key(GlobalKey::AltD);
  ASSERT_TRUE(frontend.details_key());

  // A prompt arriving while the details dialog is open replaces it: the prompt is the only layer
  // and details_key is cleared.
  ask(test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda"), "Reprovision UFS?");
  refresh();
  EXPECT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Prompt});
  EXPECT_EQ(screen.layers[0].title, "Reprovision UFS?");
  EXPECT_FALSE(frontend.details_key());
}

TEST_F(Frontend, APromptEndedElsewhereRemovesItsOwnDialogNotTheOneAboveIt) {
  open_first_bundle();
  // Here the prompt is drawn first, so the details dialog opened later lies above it in the layer
  // stack.
  ask(test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda"), "Reprovision UFS?");
  refresh();
  go_to_local_bundles();
  // Alt+d works with the prompt on screen: the details dialog lies above it.
  screen.width = 100;
  frontend.key(GlobalKey::AltD);
  ASSERT_EQ(screen.layer_kinds(), (std::vector<Kind>{Kind::Prompt, Kind::Details}));

  // The other frontend answers the prompt.
  (void)controller->take_prompt();
  refresh();
  EXPECT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Details});
  EXPECT_FALSE(frontend.prompt_shown());
  EXPECT_TRUE(frontend.details_key());
}

TEST_F(Frontend, ConfirmAnswersThePromptOnScreen) {
  // The two devices differ in index (0 and 1) as well as paths, so comparing a prompt's device
  // tells them apart.
  const UfsDevice first = test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda", 0);
  const UfsDevice second = test::ufs_device("/dev/bsg/ufs-bsg1", "/dev/sdb", 1);
  ask(first, "Reprovision UFS?");
  refresh();
  ASSERT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Prompt});

  // The pending prompt changes before this frontend has seen it: Confirm
  // still answers the question shown, which is no longer pending.
  ask(second, "Provision UFS?");
  // Confirm answers the first prompt, the one drawn, which is no longer pending; so the second
  // prompt stays and the phase stays Ready.
  frontend.confirm_pending_prompt();
  InstallerState after = controller->snapshot();
  ASSERT_TRUE(after.prompt);
  EXPECT_EQ(after.prompt->device, second);
  EXPECT_EQ(after.phase.kind, InstallerPhase::Kind::Ready);

  // The next copy rebuilds the dialog for the new prompt.
  refresh();
  ASSERT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Prompt});
  EXPECT_EQ(screen.layers[0].title, "Provision UFS?");
  ASSERT_TRUE(frontend.prompt_shown());
  EXPECT_EQ(frontend.prompt_shown()->device, second);

  // Confirming leaves the dialog until the copy without a prompt arrives.
  frontend.confirm_pending_prompt();
  EXPECT_FALSE(controller->snapshot().prompt);
  EXPECT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Prompt});
  refresh();
  EXPECT_TRUE(screen.layers.empty());
}

TEST_F(Frontend, CancelDropsThePendingPrompt) {
  ask(test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda"), "Reprovision UFS?");
  refresh();
  frontend.dismiss_pending_prompt();
  EXPECT_FALSE(controller->snapshot().prompt);
  refresh();
  EXPECT_TRUE(screen.layers.empty());
  EXPECT_EQ(controller->snapshot().phase.kind, InstallerPhase::Kind::Ready);
}

// 72 columns is below the 73 at which the submenu became a layer above, 100 gives a panel;
// prompt_above adds a prompt dialog over the open submenu.
struct InstallSwitchCase {
  std::string name;
  std::size_t columns;
  bool prompt_above;
};

class InstallSwitch : public Frontend, public ::testing::WithParamInterface<InstallSwitchCase> {};

TEST_P(InstallSwitch, ClosesTheSubmenuAndShowsTheInstallView) {
  screen.width = GetParam().columns;
  frontend.submit_main_row(0);
  if (GetParam().prompt_above) {
    ask(test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda"), "Reprovision UFS?");
    refresh();
  }

  // Switching to installing while the submenu is open: the refresh must pop the nav stack to depth
  // 1, drop the submenu layer and show the install form with focus on the overview.
  test::updates(*controller).set_phase(InstallerPhase::installing());
  controller->log("writing");
  refresh();

  EXPECT_EQ(frontend.nav().depth(), 1u);
  EXPECT_FALSE(frontend.submenu_is_layer());
  EXPECT_EQ(screen.form, Form::Install);
  EXPECT_EQ(screen.focus, RecordingScreen::Focus::Overview);
  // rfind with position 0 checks that the install status begins with the phase line followed by a
  // line starting with "[".
  EXPECT_EQ(screen.install_status.rfind("Phase : installing…\n[", 0), 0u) << screen.install_status;
  EXPECT_NE(screen.install_log.find("writing"), std::string::npos);
  // The prompt dialog stays: only the submenu layer went.
  if (GetParam().prompt_above)
    EXPECT_EQ(screen.layer_kinds(), std::vector<Kind>{Kind::Prompt});
  else
    EXPECT_TRUE(screen.layers.empty());
  EXPECT_EQ(screen.unknown_removals, 0);

  // Enter on the main list does nothing while the install runs.
  frontend.submit_main_row(0);
  EXPECT_EQ(frontend.nav().depth(), 1u);
  EXPECT_EQ(screen.form, Form::Install);
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallSwitch,
                         ::testing::Values(InstallSwitchCase{"NarrowLayer", 72, false},
                                           InstallSwitchCase{"NarrowLayerUnderAPrompt", 72, true},
                                           InstallSwitchCase{"WidePanel", 100, false}),
                         [](const auto& info) { return info.param.name; });

// A failed install leaves the install form up; the switch to provisioning must bring back the
// activity view with its own status.
TEST_F(Frontend, ProvisioningAfterFailureBringsBackTheActivityView) {
  test::updates(*controller).set_phase(InstallerPhase::failed("boom"));
  refresh();
  ASSERT_EQ(screen.form, Form::Install);
  test::updates(*controller).set_phase(InstallerPhase::provisioning());
  refresh();
  EXPECT_EQ(screen.form, Form::Activity);
  EXPECT_NE(screen.status.find("provisioning…"), std::string::npos);
}

// Log lines and progress alone leave the submenu's rows unchanged, so it is not rebuilt and the
// cursor stays on row 1; dropping b2 leaves one row, so the cursor clamps from 1 to 0.
TEST_F(Frontend, UnchangedSubmenuIsLeftAloneAndAChangedOneClampsTheCursor) {
  open_first_bundle();
  go_to_local_bundles();
  frontend.select_submenu_row(1);
  for (int line = 0; line < 20; ++line)
    controller->log("progress " + std::to_string(line));
  test::updates(*controller).set_progress(0.5F);
  refresh();
  EXPECT_EQ(screen.submenu_rebuilds, 0);
  EXPECT_EQ(frontend.nav().top().cursor, 1u);

  test::updates(*controller).store_local_bundles({test::bundle_record("b1")});
  refresh();
  EXPECT_EQ(screen.submenu_rebuilds, 1);
  EXPECT_EQ(frontend.nav().top().cursor, 0u);
  EXPECT_EQ(screen.submenu_selected, 0u);
  EXPECT_EQ(screen.submenu_rows.size(), 1u);
}

TEST_F(Frontend, AltIWithAnIncompleteSelectionDoesNothingAndLogsNothing) {
  // The log length before the key, so that any line Alt+i adds would show.
  const std::size_t lines = controller->snapshot().log.size();
  frontend.key(GlobalKey::AltI);
  const InstallerState after = controller->snapshot();
  EXPECT_EQ(after.log.size(), lines);
  EXPECT_EQ(after.phase.kind, InstallerPhase::Kind::Ready);
  EXPECT_FALSE(screen.has_button(TuiAction::Install));
}

TEST_F(Frontend, AltIWithACompleteSelectionStartsTheInstall) {
  test::complete_selection(*controller);
  refresh();
  EXPECT_TRUE(screen.has_button(TuiAction::Install));
  frontend.key(GlobalKey::AltI);
  EXPECT_NE(controller->snapshot().phase.kind, InstallerPhase::Kind::Ready);
}

struct RebootCase {
  std::string name;
  bool dry_run;
  bool reboots;
};

class RebootKey : public ::testing::TestWithParam<RebootCase> {};

// Each case builds its own Controller because dry_run is an Options field fixed at create, and the
// fixture's Controller uses default Options.
TEST_P(RebootKey, OnlyAfterARealInstallThatIsDone) {
  Options options;
  options.dry_run = GetParam().dry_run;
  auto controller = Controller::create(options, quiet_jobs());
  RecordingScreen screen;
  TuiFrontend frontend(controller, screen);
  frontend.start();
  test::updates(*controller).set_phase(InstallerPhase::done());
  frontend.refresh(controller->snapshot());
  EXPECT_EQ(screen.has_button(TuiAction::Reboot), GetParam().reboots);

  // Alt+b requests the reboot exactly when the Reboot button was offered, and in the dry run does
  // nothing.
  frontend.key(GlobalKey::AltB);
  EXPECT_EQ(controller->reboot_requested(), GetParam().reboots);
}

INSTANTIATE_TEST_SUITE_P(Rows, RebootKey,
                         ::testing::Values(RebootCase{"DryRun", true, false}, RebootCase{"Real", false, true}),
                         [](const auto& info) { return info.param.name; });

// The Reboot button of a bar drawn from an older copy: the Controller's
// rule holds, the press is refused with its reason, and the frontend goes
// on.
TEST(RebootButton, PressedAfterTheStateMovedOnIsRefused) {
  Options options;
  options.dry_run = false;
  auto controller = Controller::create(options, quiet_jobs());
  RecordingScreen screen;
  TuiFrontend frontend(controller, screen);
  frontend.start();
  test::updates(*controller).set_phase(InstallerPhase::done());
  frontend.refresh(controller->snapshot());
  ASSERT_TRUE(screen.has_button(TuiAction::Reboot));

  // A second install started meanwhile, not yet drawn.
  test::updates(*controller).set_phase(InstallerPhase::installing());
  // The press comes from the bar drawn from the done copy; the Controller judges it by its current
  // installing phase, refuses, and logs the reason as the last line.
  frontend.press(TuiAction::Reboot);
  EXPECT_FALSE(controller->reboot_requested());
  EXPECT_EQ(controller->snapshot().log.back(), "cannot reboot: no install has completed");
  // The refusal must not end the frontend's loop.
  EXPECT_FALSE(screen.quit_asked);
}

struct QuitCase {
  std::string name;
  GlobalKey key;
};

class QuitKey : public Frontend, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitKey, EndsTheLoop) {
  frontend.key(GetParam().key);
  EXPECT_TRUE(screen.quit_asked);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuitKey,
                         ::testing::Values(QuitCase{"Q", GlobalKey::Q}, QuitCase{"AltQ", GlobalKey::AltQ}),
                         [](const auto& info) { return info.param.name; });

TEST(FrontendRefresh, TheCatalogQueryStartsOnlyOutsideTheBusyPhases) {
  // Shared and atomic: the job copy held by the Controller increments the counter, and the test
  // reads it after the jobs have ended.
  auto queries = std::make_shared<std::atomic<int>>(0);
  ControllerJobs jobs = quiet_jobs();
  jobs.query_catalog = [queries](ControllerUpdates&) { ++*queries; };
  auto controller = Controller::create(Options{}, jobs);
  // After the start-up's own query: a Refresh before it is ignored.
  test::updates(*controller).mark_ready();
  RecordingScreen screen;
  TuiFrontend frontend(controller, screen);
  frontend.start();
  // The number of holders of the Controller once the frontend has started, which wait_for_jobs
  // takes as its baseline.
  const long holders = controller.use_count();

  test::updates(*controller).set_phase(InstallerPhase::installing());
  frontend.refresh(controller->snapshot());
  EXPECT_FALSE(screen.has_button(TuiAction::Refresh));
  // Both Alt+r and the Refresh press while installing must start no query, though the button is
  // not drawn.
  frontend.key(GlobalKey::AltR);
  frontend.press(TuiAction::Refresh);

  test::updates(*controller).set_phase(InstallerPhase::done());
  frontend.refresh(controller->snapshot());
  EXPECT_TRUE(screen.has_button(TuiAction::Refresh));
  // Only this Alt+r, after done, may start a query, so once the jobs have finished the count is
  // exactly 1.
  frontend.key(GlobalKey::AltR);
  test::wait_for_jobs(controller, holders);
  EXPECT_EQ(*queries, 1);
}

}  // namespace
}  // namespace brannix
