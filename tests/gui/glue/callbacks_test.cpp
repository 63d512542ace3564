/*
 * Drives the GUI glue against a real Controller whose jobs are fakes. set_root_callbacks wires the
 * root window's callbacks to the Controller and to GuiShared, and apply_snapshot copies a
 * Controller snapshot into the window, as each loop step does. Tests set Controller state through
 * test::updates, call show() to render it, then press keys or call callbacks directly. They then
 * check the window, the navigation stack in GuiShared, the Controller's snapshot and the JobLog.
 * Jobs run on workers, so tests wait on the JobLog or for the workers to end before reading it.
 */
#include "gui/glue/callbacks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/controller/controller.hpp"
#include "core/controller/controller_fixtures.hpp"
#include "gui/ui/installer_window.hpp"
#include "gui/ui/root_keys.hpp"
#include "support/gui_window.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;

// What the fake jobs were asked to do; shared with the workers, which may
// outlive a test's locals.
struct JobLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LoadRequest> loads;
  std::vector<UfsDevice> reprovisioned;
  int installs = 0;
  int queries = 0;

  // Blocks until ready holds for the log, checked under the lock, or until 30 seconds pass;
  // returns whether it held.
  template <class Ready>
  bool wait_for(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return ready(*this); });
  }
  // Applies the change under the lock, then wakes waiters after releasing it.
  template <class Change>
  void record(Change change) {
    {
      std::lock_guard lock(mutex);
      change(*this);
    }
    changed.notify_all();
  }
};

// Each job only records its request in the shared log and succeeds; the catalog query also marks
// the Controller ready, and rescan does nothing. Each lambda keeps the log alive through its own
// copy of the pointer.
ControllerJobs fake_jobs(const std::shared_ptr<JobLog>& log) {
  ControllerJobs jobs;
  jobs.install = [log](ControllerUpdates&, const InstallerState&) -> Result<void> {
    log->record([](JobLog& l) { ++l.installs; });
    return {};
  };
  jobs.reprovision = [log](ControllerUpdates&, const UfsDevice& device) -> Result<void> {
    log->record([&](JobLog& l) { l.reprovisioned.push_back(device); });
    return {};
  };
  jobs.rescan = [](ControllerUpdates&, const UfsDevice&) {};
  jobs.load = [log](ControllerUpdates&, const LoadRequest& request) {
    log->record([&](JobLog& l) { l.loads.push_back(request); });
  };
  jobs.query_catalog = [log](ControllerUpdates& controller) {
    log->record([](JobLog& l) { ++l.queries; });
    controller.mark_ready();
  };
  return jobs;
}

Options custom_options() {
  Options options;
  options.custom = true;
  return options;
}

// A real Controller with fake jobs, the GUI's shared values and a real
// root with the callbacks set, showing the Controller's state.
class GuiCallbacks : public ::testing::Test {
 protected:
  // Wires the callbacks first, so holders counts the handles held by the fixture and the
  // callbacks: the baseline the count falls back to once every worker has let go.
  GuiCallbacks() {
    set_root_callbacks(root, controller, shared);
    holders = controller.use_count();
  }
  // Finishes the Controller's operations before the members go, dropping their messages.
  ~GuiCallbacks() override {
    controller->finish_operations([](std::string_view) {});
  }

  // The loop's step for the Controller's current state.
  void show() { apply_snapshot(*shared, *root, controller->snapshot()); }
  // Sends text as a key press and ignores whether it was handled.
  void key(std::string_view text) { (void)root->window()->dispatch_key_pressed(text); }
  // Labels of the list rows now in the window, or empty when no list model is set.
  [[nodiscard]] std::vector<std::string> list_labels() const {
    std::vector<std::string> labels;
    if (root->list_rows())
      for (const GuiRow& row : *root->list_rows())
        labels.push_back(row.label);
    return labels;
  }

  // Declared before controller because members start in declaration order, and the fake jobs need
  // this log.
  std::shared_ptr<JobLog> jobs = std::make_shared<JobLog>();
  std::shared_ptr<Controller> controller = Controller::create(custom_options(), fake_jobs(jobs));
  std::shared_ptr<GuiShared> shared = std::make_shared<GuiShared>();
  std::shared_ptr<InstallerWindow> root = testing::make_root();
  // The handles that are no workers: the test's and the callbacks'.
  long holders = 0;
};

// The main menu's Device row; row 0 is Source.
constexpr int device_row = 1;

TEST_F(GuiCallbacks, ActivatingAMenuRowShowsThePushedScreenAtOnceOnItsCurrentRow) {
  test::updates(*controller)
      .store_targets(
          {test::device("/dev/mmcblk0", StorageKind::Emmc), test::device("/dev/sda", StorageKind::Usb, true)});
  // Two devices with the second one chosen, so the list opens on row 1.
  test::updates(*controller).store_target_choice("/dev/sda");
  test::updates(*controller).mark_ready();
  show();
  ASSERT_EQ(root->screen(), screen_main);

  key(key_down);
  key(key_return);  // Device
  EXPECT_EQ(root->screen(), screen_list) << "before any new state copy";
  EXPECT_EQ(root->list_title(), "Target device");
  ASSERT_EQ(list_labels().size(), 2U);
  EXPECT_EQ(root->cursor(), 1) << "the selected device is the current row";
  // The main screen plus the pushed list.
  EXPECT_EQ(shared->nav_copy().depth(), 2U);

  // Choosing the first device selects it and goes back to the main page.
  key(key_up);
  key(key_return);
  EXPECT_EQ(controller->snapshot().selected_target, "/dev/mmcblk0");
  EXPECT_EQ(shared->nav_copy().depth(), 1U);
  EXPECT_EQ(root->screen(), screen_main);
  EXPECT_EQ(root->menu(), device_row) << "the main cursor is where the user left it";
}

TEST_F(GuiCallbacks, NegativeRowsCountAsTheFirst) {
  test::updates(*controller).store_targets({test::device("/dev/mmcblk0", StorageKind::Emmc)});
  test::updates(*controller).mark_ready();
  show();
  root->activate(-3);  // Source, the first row
  // -3 is taken as row 0.
  EXPECT_EQ(root->screen(), screen_list);
  EXPECT_EQ(shared->nav_copy().top().screen.kind, MenuScreen::Kind::Source);
}

TEST_F(GuiCallbacks, GoBackAtTheRootStillRefreshesTheLists) {
  test::updates(*controller).mark_ready();
  // Cleared so the check below shows that go_back filled the rows again, even with nothing to pop.
  root->main_rows = nullptr;
  root->go_back();
  EXPECT_EQ(shared->nav_copy(), NavStack());
  ASSERT_TRUE(root->main_rows());
  EXPECT_EQ(root->main_rows()->size(), 5U);
  EXPECT_EQ(root->screen(), screen_main);
}

TEST_F(GuiCallbacks, GoBackLeavesTheListAndAsksForTheScreenBelow) {
  test::updates(*controller).mark_ready();
  show();
  root->activate(0);  // Source
  ASSERT_EQ(root->screen(), screen_list);
  // Backspace acts as going back.
  key(key_backspace);
  EXPECT_EQ(shared->nav_copy().depth(), 1U);
  EXPECT_EQ(root->screen(), screen_main);
}

// A custom-flow list of nine U-Boot builds, each row with details and a
// load of its own.
void nine_uboot_builds(Controller& controller, GuiShared& shared) {
  std::vector<UbootBuild> builds;
  for (int i = 0; i < 9; ++i)
    builds.push_back(test::uboot_named(fmt::format("u{}/", i)));
  test::updates(controller).store_catalog_lists(std::move(builds), {}, {}, {});
  test::updates(controller).mark_ready();
  std::lock_guard lock(shared.nav_mutex);
  // Pushed straight onto the navigation stack under its lock, so the next show() opens the list
  // without any key press.
  shared.nav.apply(NavOutcome::push(MenuScreen{MenuScreen::Kind::UbootBuilds, {}}));
}

TEST_F(GuiCallbacks, RowsShownLoadsOnlyTheRowsThatExist) {
  nine_uboot_builds(*controller, *shared);
  show();
  // With nine rows, the window is clipped to rows 0 to 8. First 5 and count 8 loads u5/ to u8/,
  // and first -2 with count 2 loads u0/ and u1/. A window starting at 9, or one with a negative
  // count, loads nothing.
  const struct {
    int first, count;
    std::vector<std::string> loaded;
  } cases[] = {
      {5, 8, {"u5/", "u6/", "u7/", "u8/"}},
      {-2, 2, {"u0/", "u1/"}},
      {9, 8, {}},
      {3, -1, {}},
  };
  for (const auto& c : cases) {
    // Resets both the Controller's requested loads and the job log, so each case is checked on its
    // own.
    test::updates(*controller).clear_requested_loads();
    {
      std::lock_guard lock(jobs->mutex);
      jobs->loads.clear();
    }
    root->rows_shown(c.first, c.count);
    // Every load runs on its own worker: once they have all ended, a stray
    // one would have shown.
    test::wait_for_jobs(controller, holders);
    std::vector<std::string> names;
    {
      std::lock_guard lock(jobs->mutex);
      for (const LoadRequest& request : jobs->loads) {
        EXPECT_EQ(request.kind, LoadRequest::Kind::UbootManifest);
        names.push_back(request.payload);
      }
    }
    // Workers finish in any order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.loaded) << "first " << c.first << " count " << c.count;
  }
}

TEST_F(GuiCallbacks, SelectionChangedTellsWhetherTheRowHasDetails) {
  nine_uboot_builds(*controller, *shared);
  show();
  ASSERT_EQ(root->screen(), screen_list);
  root->row_has_details = false;
  // Row 4 is a build, which has details, and the top screen's cursor follows it.
  root->selection_changed(4);
  EXPECT_TRUE(root->row_has_details());
  EXPECT_EQ(shared->nav_copy().top().cursor, 4U);
  root->selection_changed(12);  // past the rows
  EXPECT_FALSE(root->row_has_details());

  // On the main screen only the cursor moves.
  root->go_back();
  root->row_has_details = true;
  root->selection_changed(2);
  EXPECT_EQ(shared->nav_copy().top().cursor, 2U);
  // Still the value set just before.
  EXPECT_TRUE(root->row_has_details());
}

TEST_F(GuiCallbacks, OpenDetailsKeepsTheKeyForLaterCopies) {
  nine_uboot_builds(*controller, *shared);
  show();
  key(key_down);
  key(key_down);
  // x opens the details of the current row, row 2, which is build u2/.
  key("x");
  EXPECT_EQ(root->screen(), screen_details);
  EXPECT_EQ(root->details_title(), "U-Boot details");
  {
    std::lock_guard lock(shared->details_mutex);
    EXPECT_EQ(shared->details_key, DetailsRef::uboot("u2/"));
  }
  const std::string body = root->details_text();
  EXPECT_EQ(body, details_text(controller->snapshot(), DetailsRef::uboot("u2/")).body);

  // Spoils the shown text and changes the Controller's state; the next copy rebuilds the details
  // from the kept key.
  root->details_text = "stale";
  controller->log("something changed");
  show();
  EXPECT_EQ(root->details_text(), body);
}

TEST_F(GuiCallbacks, OpenDetailsOnAPlaceholderLeavesTheDetailsAsTheyWere) {
  test::updates(*controller).mark_ready();
  {
    std::lock_guard lock(shared->nav_mutex);
    shared->nav.apply(NavOutcome::push(MenuScreen{MenuScreen::Kind::UbootBuilds, {}}));
  }
  show();
  // A list without builds shows one placeholder row, which has no details.
  ASSERT_EQ(list_labels(), std::vector<std::string>{"(none found)"});
  root->details_title = "before";
  root->open_details(0);
  root->open_details(-1);
  root->open_details(5);
  EXPECT_EQ(root->details_title(), "before");
  std::lock_guard lock(shared->details_mutex);
  EXPECT_FALSE(shared->details_key.has_value());
}

TEST_F(GuiCallbacks, ConfirmReprovisionsTheDeviceOfThePromptShown) {
  const UfsDevice shown = test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  test::updates(*controller).mark_ready();
  test::updates(*controller).store_ufs_prompt(test::ufs_report(shown, "scheme"), test::prompt_for(shown));
  show();
  ASSERT_EQ(root->screen(), screen_dialog);
  // Return confirms the dialog.
  key(key_return);
  ASSERT_TRUE(jobs->wait_for([](JobLog& l) { return !l.reprovisioned.empty(); }));
  // Lets the worker end before the log is read.
  controller->finish_operations([](std::string_view) {});
  std::lock_guard lock(jobs->mutex);
  ASSERT_EQ(jobs->reprovisioned.size(), 1U);
  EXPECT_EQ(jobs->reprovisioned[0].bsg_path, shown.bsg_path);
}

TEST_F(GuiCallbacks, ConfirmDoesNotReachAPromptTheUserHasNotSeen) {
  const UfsDevice first = test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  const UfsDevice other = test::ufs_device("/dev/bsg/ufs-bsg1", "/dev/sdb", 1);
  test::updates(*controller).mark_ready();

  // No prompt in the copy shown, one pending in the Controller.
  show();
  test::updates(*controller).store_ufs_prompt(test::ufs_report(first, "scheme"), test::prompt_for(first));
  // The copy shown has no prompt, so confirm leaves the pending one alone.
  root->confirm();
  EXPECT_TRUE(controller->snapshot().prompt.has_value());

  // The prompt shown is for one device, the pending one for another.
  show();
  test::updates(*controller).store_ufs_prompt(test::ufs_report(other, "scheme"), test::prompt_for(other));
  // The shown prompt's device is not the pending prompt's device, so nothing is reprovisioned and
  // the pending prompt stays.
  root->confirm();
  controller->finish_operations([](std::string_view) {});
  ASSERT_TRUE(controller->snapshot().prompt.has_value());
  EXPECT_EQ(controller->snapshot().prompt->device.bsg_path, other.bsg_path);
  std::lock_guard lock(jobs->mutex);
  EXPECT_TRUE(jobs->reprovisioned.empty());
}

TEST_F(GuiCallbacks, CancelDropsThePrompt) {
  const UfsDevice device = test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  test::updates(*controller).mark_ready();
  test::updates(*controller).store_ufs_prompt(test::ufs_report(device, "scheme"), test::prompt_for(device));
  show();
  // Backspace cancels the dialog.
  key(key_backspace);
  EXPECT_FALSE(controller->snapshot().prompt.has_value());
  show();
  EXPECT_EQ(root->screen(), screen_main);
  std::lock_guard lock(jobs->mutex);
  EXPECT_TRUE(jobs->reprovisioned.empty());
}

TEST_F(GuiCallbacks, InstallRefreshAndRebootReachTheController) {
  // Makes every choice an install needs.
  test::complete_selection(*controller);
  // Records each state the Controller passes through, so the install's end can be waited for.
  const test::StateRecorder recorder(*controller);
  show();
  root->start_install();
  ASSERT_TRUE(jobs->wait_for([](JobLog& l) { return l.installs == 1; }));

  // A refresh waits for the install's end (the Controller refuses one
  // while it runs); then it reaches the Controller.
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return s.phase == InstallerPhase::done(); }));
  root->refresh();
  ASSERT_TRUE(jobs->wait_for([](JobLog& l) { return l.queries == 1; }));

  // The dry run's install completed, but the Controller's rule holds: the
  // GUI's request reaches it and is refused, and nothing closes.
  show();
  root->request_reboot();
  EXPECT_FALSE(controller->reboot_requested());
  EXPECT_EQ(controller->snapshot().log.back(), "cannot reboot: a dry run installs nothing");
}

TEST_F(GuiCallbacks, KeyDebugLinesHaveTheirControlCharactersReplaced) {
  std::vector<std::string> lines;
  set_key_debug_callback(*root, [&](std::string_view line) { lines.emplace_back(line); });
  test::updates(*controller).mark_ready();
  show();
  key(key_down);
  key(key_return);
  ASSERT_EQ(lines.size(), 2U);
  // Down's key text is a private-use character and is written as it is; Return's "\n" is a control
  // character and becomes U+FFFD. The screen, menu and cursor fields show the state before the key
  // takes effect, so the menu only reads 1 on the second line.
  EXPECT_EQ(lines[0], "gui key: text=<\uF701> screen=0 menu=0 cursor=0\n");
  EXPECT_EQ(lines[1], "gui key: text=<\uFFFD> screen=0 menu=1 cursor=0\n");
}

}  // namespace
}  // namespace brannix
