// A walk through the installer on the simulated panel, pressing the
// device's buttons, with a PNG of what the panel shows at every step (in
// the build tree's snapshot folder, for people to look at).

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/controller/controller.hpp"
#include "core/controller/controller_fixtures.hpp"
#include "gui/glue/session.hpp"
#include "gui/ui/installer_window.hpp"
#include "gui_session_fixture.hpp"
#include "support/snapshot.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;

// The install job waits at 40 % until the test lets it end, with or
// without an error.
struct InstallGate {
  // Guards started, released and error, and pairs with changed for both directions of waiting.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  std::optional<std::string> error;

  // The flag and the error are set under the lock, and the notification follows after it is
  // released.
  void release(std::optional<std::string> with_error) {
    {
      std::lock_guard lock(mutex);
      released = true;
      error = std::move(with_error);
    }
    changed.notify_all();
  }
};

// The install job sets progress to 0.4, marks started and then blocks until released. It clears
// released so the same gate can hold the second run. It then returns the stored error or sets
// progress to 1.0 and succeeds. The other jobs do nothing and succeed.
ControllerJobs walk_jobs(const std::shared_ptr<InstallGate>& gate) {
  ControllerJobs jobs;
  jobs.install = [gate](ControllerUpdates& controller, const InstallerState&) -> Result<void> {
    controller.set_progress(0.4F);
    std::unique_lock lock(gate->mutex);
    gate->started = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    gate->released = false;
    if (gate->error)
      return fail(*gate->error);
    controller.set_progress(1.0F);
    return {};
  };
  jobs.reprovision = [](ControllerUpdates&, const UfsDevice&) -> Result<void> { return {}; };
  jobs.rescan = [](ControllerUpdates&, const UfsDevice&) {};
  jobs.load = [](ControllerUpdates&, const LoadRequest&) {};
  jobs.query_catalog = [](ControllerUpdates&) {};
  return jobs;
}

class GuiWalkthrough : public ::testing::Test {
 protected:
  // The custom option is on for the first run. A failed create is recorded, and the test then
  // stops at its own check on session.
  GuiWalkthrough() {
    Options options;
    options.custom = true;
    controller = Controller::create(std::move(options), walk_jobs(gate));
    auto created = GuiSession::create(controller, devices.gui());
    EXPECT_TRUE(created) << created.error();
    if (created)
      session = std::move(*created);
    // The reader has the node open now.
    writer = devices.input.writer("event0");
  }
  // The gate is released first, so an install job still blocked in it can return before the
  // Controller finishes its operations. Their log lines are discarded.
  ~GuiWalkthrough() override {
    gate->release(std::nullopt);
    controller->finish_operations([](std::string_view) {});
  }

  // Two passes: the keys (or copies) of the first, and the copies that the
  // Controller sent in answer.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      auto passed = session->pass();
      ASSERT_TRUE(passed) << passed.error();
    }
  }
  // A full press and release, each followed by a sync record, then two passes so the window
  // reflects the Controller's answer.
  void press(std::uint16_t code) {
    test::send(writer,
               test::key_record(code, 1) + test::sync_record() + test::key_record(code, 0) + test::sync_record());
    settle();
  }
  // Moves the list cursor down to the row with this label and opens it.
  void open_row(const std::string& label) {
    const InstallerWindow& root = session->root();
    // The cursor can move at most 20 times before the test fails. at() throws if the cursor index
    // lies past the rows.
    for (int moves = 0; moves < 20; ++moves) {
      // On the main screen the cursor is menu() over the main rows; on a list it is cursor() over
      // the list rows.
      const GuiRowModel& rows = root.screen() == screen_main ? root.main_rows() : root.list_rows();
      const int at = root.screen() == screen_main ? root.menu() : root.cursor();
      ASSERT_TRUE(rows);
      if (rows->at(static_cast<std::size_t>(at)).label == label) {
        press(KEY_ENTER);
        return;
      }
      press(KEY_DOWN);
    }
    FAIL() << "no row " << label;
  }
  // Writes the panel's picture and checks it is what the root draws.
  void picture(const std::string& name) {
    const std::vector<std::uint8_t> pixels = testing::shown(devices.card());
    EXPECT_EQ(pixels, testing::render(session->root()).pixels) << name;
    // The size matches the 256x144 panel that the creation line reports.
    const snapshot::GrayImage image{.width = 256, .height = 144, .pixels = pixels};
    const std::filesystem::path dir = snapshot::snapshot_dir() / "walkthrough";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(snapshot::write_gray_png(dir / (name + ".png"), image));
    // A copy scaled by 4 is written beside the actual-size one.
    ASSERT_TRUE(snapshot::write_gray_png(dir / (name + "-4x.png"), image, 4));
    // Reading the PNG back and comparing it checks the written file, not only the in-memory
    // pixels.
    auto read = snapshot::read_gray_png(dir / (name + ".png"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->pixels, pixels) << name;
    // Kept so the test's end can compare each picture with the one before.
    pictures.push_back(pixels);
  }

  testing::Devices devices;
  std::shared_ptr<InstallGate> gate = std::make_shared<InstallGate>();
  std::shared_ptr<Controller> controller;
  std::unique_ptr<GuiSession> session;
  ui::OwnedFd writer;
  std::vector<std::vector<std::uint8_t>> pictures;
};

TEST_F(GuiWalkthrough, FromStartToDoneAndFailed) {
  ASSERT_TRUE(session);
  InstallerWindow& root = session->root();
  settle();
  picture("01-start");
  EXPECT_TRUE(root.busy());

  // The stored board fills the device line, while the phase still reads as discovering.
  test::updates(*controller)
      .store_board(BoardInfo{.compatible = {"brannix,one"}, .model = "Brannix One", .soc = "rk3576", .id = "b1"});
  controller->log("discovering storage");
  settle();
  EXPECT_EQ(root.device_line(), "Device type: Brannix One [b1]");
  EXPECT_EQ(root.status_line(), "discovering…");
  picture("02-discovering");

  // With the selection made and 2 U-Boot builds plus 1 snapshot build stored, installing is
  // allowed and the status counts 3 builds.
  test::complete_selection(*controller);
  test::updates(*controller)
      .store_catalog_lists({test::uboot_named("u1/"), test::uboot_named("u2/")}, {}, {},
                           {test::snapshot_with_profiles("s1/", {"minimal", "desktop"})});
  test::updates(*controller).store_uboot_choice("u1/");
  test::updates(*controller).store_snapshot_choice("s1/");
  settle();
  EXPECT_TRUE(root.can_install());
  EXPECT_EQ(root.status_line(), "1 target(s), 3 build(s) found");
  picture("03-ready");

  const struct {
    const char* row;
    const char* title;
    const char* name;
  } submenus[] = {
      {"Source", "Source", "04-source"},
      {"Device", "Target device", "05-device"},
      {"Profiles", "Profiles", "06-profiles"},
      {"Fetch", "Fetch mode", "07-fetch"},
  };
  // Each submenu is opened from the main screen and closed with Backspace, which must return to
  // the main screen.
  for (const auto& submenu : submenus) {
    open_row(submenu.row);
    ASSERT_EQ(root.screen(), screen_list) << submenu.row;
    EXPECT_EQ(root.list_title(), submenu.title);
    picture(submenu.name);
    press(KEY_BACKSPACE);
    ASSERT_EQ(root.screen(), screen_main) << submenu.row;
  }

  open_row("Source");
  open_row("Custom development build");
  open_row("U-Boot build");
  EXPECT_EQ(root.list_title(), "U-Boot build");
  picture("08-uboot-builds");
  press(KEY_X);
  ASSERT_EQ(root.screen(), screen_details);
  EXPECT_EQ(root.details_title(), "U-Boot details");
  picture("09-details");
  // Four Backspace presses step back from details through each opened list to the main screen.
  for (int i = 0; i < 4; ++i)
    press(KEY_BACKSPACE);
  ASSERT_EQ(root.screen(), screen_main);

  const UfsDevice ufs = test::ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  ReprovisionPrompt prompt = test::prompt_for(ufs);
  prompt.lines = {"The UFS device is not laid out for BrannixOS.", "Reprovisioning erases it."};
  // Storing a UFS prompt opens the dialog without any key press. Backspace cancels it, and the
  // Controller then has no pending prompt.
  test::updates(*controller).store_ufs_prompt(test::ufs_report(ufs, "scheme"), prompt);
  settle();
  ASSERT_EQ(root.screen(), screen_dialog);
  EXPECT_EQ(root.dialog_title(), "Reprovision UFS?");
  picture("10-ufs-dialog");
  press(KEY_BACKSPACE);
  ASSERT_EQ(root.screen(), screen_main);
  ASSERT_FALSE(controller->snapshot().prompt);

  // KEY_B starts the install. The test waits up to 30 s for the job to reach the gate, so the
  // picture shows 0.4 progress.
  press(KEY_B);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->started; }));
  }
  settle();
  EXPECT_TRUE(root.show_progress());
  EXPECT_FLOAT_EQ(root.progress(), 0.4F);
  picture("11-installing");

  // Released with no error, the job finishes and the phase becomes done.
  gate->release(std::nullopt);
  controller->finish_operations([](std::string_view) {});
  settle();
  EXPECT_EQ(controller->snapshot().phase.kind, InstallerPhase::Kind::Done);
  EXPECT_EQ(root.status_line().empty(), false);
  picture("12-done");

  // A second run, on a new Controller, that fails.
  session.reset();
  controller = Controller::create(Options{}, walk_jobs(gate));
  test::complete_selection(*controller);
  auto created = GuiSession::create(controller, devices.gui());
  ASSERT_TRUE(created) << created.error();
  session = std::move(*created);
  settle();
  // Reset so started reflects only the second install. The gate then releases it with an error,
  // which makes the phase failed with progress still shown.
  gate->started = false;
  press(KEY_B);
  gate->release("write /dev/mmcblk0: Input/output error");
  controller->finish_operations([](std::string_view) {});
  settle();
  EXPECT_EQ(controller->snapshot().phase.kind, InstallerPhase::Kind::Failed);
  EXPECT_TRUE(session->root().show_progress());
  picture("13-failed");

  // Every step changed what the panel shows.
  for (std::size_t i = 1; i < pictures.size(); ++i)
    EXPECT_NE(pictures[i], pictures[i - 1]) << "picture " << i + 1;
}

}  // namespace
}  // namespace brannix
