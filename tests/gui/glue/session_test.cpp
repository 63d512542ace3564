/*
 * Tests the session glue that ties a Controller to a simulated DRM panel and an input tree of
 * button devices. Creating a session reports the panel mode. Each pass applies the newest
 * Controller copy and presents a new frame only when something changed. Button records become key
 * events and menu moves. A reboot request or a failing commit ends the loop, and descriptors that
 * hang up or are not open are dropped from the wait. A second group drives open_gui_panel over
 * fake cards to check which card is lit, the error and warning texts, and that every handle closes
 * with the panel.
 */
#include "gui/glue/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/controller/controller.hpp"
#include "core/controller/controller_fixtures.hpp"
#include "gui/ui/installer_window.hpp"
#include "support/captured_stream.hpp"
#include "support/fake_drm.hpp"
#include "support/gui_window.hpp"
#include "support/input_tree.hpp"
#include "gui_session_fixture.hpp"

namespace brannix {
namespace {

using test::FakeCard;
using testing::Devices;
using testing::presents;
using testing::shown;

// Only the debug-key flag and the KMS path are set here. An empty path makes open_gui_panel search
// for a card rather than open a named one, as the fallback cases below show.
Options gui_options(bool debug_keys = false, std::string kms_device = {}) {
  Options options;
  options.debug_keys = debug_keys;
  options.kms_device = std::move(kms_device);
  return options;
}

class GuiLoop : public ::testing::Test {
 protected:
  // The Controller is created before the session because the session is built from it. Both are
  // kept as fixture members, so they live until the test ends.
  void start(Options options = gui_options()) {
    controller = Controller::create(std::move(options));
    auto created = GuiSession::create(controller, devices.gui());
    ASSERT_TRUE(created) << created.error();
    session = std::move(*created);
  }
  // A failed pass is recorded as a test failure and reported as quit, so callers that assert go_on
  // stop there.
  GuiSession::Pass pass() {
    auto passed = session->pass();
    EXPECT_TRUE(passed) << passed.error();
    return passed.value_or(GuiSession::Pass::quit);
  }

  Devices devices;
  std::shared_ptr<Controller> controller;
  std::unique_ptr<GuiSession> session;
};

// The start-up line is written and no frame is presented before the first pass. Twenty further
// pass and wait rounds with nothing new must neither present again nor request another framebuffer
// map.
TEST_F(GuiLoop, TheFirstPassShowsTheStateAndLaterQuietPassesDrawNothing) {
  start();
  EXPECT_EQ(devices.err.text(), "gui: panel 256x144 Y8\n");
  EXPECT_EQ(presents(devices.card()), 0U);
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(session->root().status_line(), "discovering…");
  ASSERT_EQ(presents(devices.card()), 1U);
  // The panel's pixels must equal an offline render of the same window, so the frame shows exactly
  // the window's state.
  EXPECT_EQ(shown(devices.card()), testing::render(session->root()).pixels);

  const int maps = devices.card().map_requests;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(pass(), GuiSession::Pass::go_on);
    session->wait();
  }
  EXPECT_EQ(presents(devices.card()), 1U);
  EXPECT_EQ(devices.card().map_requests, maps);
  EXPECT_TRUE(devices.drm.violations.empty());
}

// Five log lines and mark_ready produce several Controller copies, yet one pass takes them all:
// one more present (two in all), the newest log line and the ready status with zero counts.
TEST_F(GuiLoop, ABurstOfCopiesCostsOneFrame) {
  start();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  for (int i = 1; i <= 5; ++i)
    controller->log(fmt::format("line {}", i));
  test::updates(*controller).mark_ready();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(presents(devices.card()), 2U);
  EXPECT_EQ(session->root().last_log(), "line 5");
  EXPECT_EQ(session->root().status_line(), "0 target(s), 0 build(s) found");
  EXPECT_EQ(shown(devices.card()), testing::render(session->root()).pixels);
}

// A frame loop that stalls while the log grows keeps one copy waiting, not
// one per line; the next pass shows the newest.
TEST_F(GuiLoop, AStalledLoopKeepsOnlyTheNewestCopy) {
  start();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  // Copies share their catalog, so its count of holders counts the copies.
  const long held_before = controller->snapshot().catalog.use_count();
  for (int i = 1; i <= 3000; ++i)
    controller->log(fmt::format("line {}", i));
  // After 3000 log calls the catalog has gained at most one holder, so at most one copy waits for
  // the stalled loop.
  EXPECT_LE(controller->snapshot().catalog.use_count(), held_before + 1);
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(session->root().last_log(), "line 3000");
  EXPECT_EQ(presents(devices.card()), 2U);
  EXPECT_EQ(shown(devices.card()), testing::render(session->root()).pixels);
}

// With debug keys on, a Down press and release written to event0 moves the main menu from row 0 to
// row 1 with one new frame. Each key event and the handled key are traced on stderr in order.
TEST_F(GuiLoop, ButtonsBecomeKeysAndAFrame) {
  start(gui_options(/*debug_keys=*/true));
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  const ui::OwnedFd writer = devices.input.writer("event0");
  test::send(writer,
             test::key_record(KEY_DOWN, 1) + test::sync_record() + test::key_record(KEY_DOWN, 0) + test::sync_record());
  // wait runs between writing the records and the pass that handles them, as the other key tests
  // also do.
  session->wait();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(session->root().menu(), 1);
  EXPECT_EQ(presents(devices.card()), 2U);
  EXPECT_EQ(devices.err.text(),
            "gui: panel 256x144 Y8\n"
            "gui key: Down down text=<\uF701>\n"
            "gui key: text=<\uF701> screen=0 menu=0 cursor=0\n"
            "gui key: Down up text=<\uF701>\n");
}

// dry_run is turned off for this run. Once the phase is done, the reboot request makes the very
// next pass return quit without presenting, and run() afterwards still returns success.
TEST_F(GuiLoop, ARebootRequestEndsTheLoopAtTheNextPass) {
  Options real_run = gui_options();
  real_run.dry_run = false;
  start(real_run);
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  test::updates(*controller).set_phase(InstallerPhase::done());
  controller->request_reboot();
  EXPECT_EQ(pass(), GuiSession::Pass::quit);
  // The reboot's own log line is not drawn any more.
  EXPECT_EQ(presents(devices.card()), 1U);
  EXPECT_TRUE(session->run().has_value());
}

// The fake card fails SetCrtc with EIO, so the first commit inside run() fails. run() returns that
// error with the "panel commit: " prefix and the errno text instead of going on.
TEST_F(GuiLoop, AFailingPresentEndsTheLoop) {
  start();
  devices.card().setcrtc_error = EIO;
  auto ran = session->run();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("panel commit: ")) << ran.error();
  EXPECT_NE(ran.error().find("os error 5"), std::string::npos) << ran.error();
}

// The input root is an empty temporary folder, so no button device is found. Creation still
// succeeds, with a warning after the panel line, and the panel has no descriptors to wait on. A
// state change still yields a second frame.
TEST_F(GuiLoop, WithoutButtonsTheStateStillShows) {
  test::TempDir empty("brannix-no-input");
  controller = Controller::create(gui_options());
  GuiDevices gui = devices.gui();
  gui.input_root = empty.str();
  auto created = GuiSession::create(controller, gui);
  ASSERT_TRUE(created) << created.error();
  session = std::move(*created);
  const std::string text = devices.err.text();
  EXPECT_TRUE(text.starts_with("gui: panel 256x144 Y8\nwarning: no on-device buttons: ")) << text;
  EXPECT_TRUE(session->panel().waited.empty());
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  test::updates(*controller).mark_ready();
  session->wait();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(presents(devices.card()), 2U);
}

// A button device that hangs up would wake every wait at once: the wait
// stops watching it, and what it sent before still arrives.
TEST_F(GuiLoop, AHungUpButtonDeviceIsNoLongerWaitedOn) {
  start();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  // The single button device, event0, gives exactly one waited descriptor. Its number is kept for
  // the warning text.
  ASSERT_EQ(session->panel().waited.size(), 1U);
  const int fd = session->panel().waited[0];
  {
    const ui::OwnedFd writer = devices.input.writer("event0");
    test::send(writer, test::key_record(KEY_DOWN, 1) + test::sync_record());
  }
  session->wait();
  // The hung-up descriptor is gone after one wait, yet the press it sent before hanging up still
  // moves the menu to row 1.
  EXPECT_TRUE(session->panel().waited.empty());
  EXPECT_NE(devices.err.text().find(
                fmt::format("warning: button device (descriptor {}) reports a hang-up; no longer waiting on it\n", fd)),
            std::string::npos)
      << devices.err.text();
  ASSERT_EQ(pass(), GuiSession::Pass::go_on);
  EXPECT_EQ(session->root().menu(), 1);
}

// The three descriptors are a pipe read end whose writer stays open and has sent nothing, a read
// end whose writer is closed, and a dup that is closed before the wait. Only the first survives.
// The other two each get one warning, in list order, naming their descriptor.
TEST(GuiWait, DropsDescriptorsInTroubleAndKeepsTheOthers) {
  int quiet[2];
  int hung_up[2];
  ASSERT_EQ(::pipe2(quiet, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hung_up, O_CLOEXEC), 0);
  ::close(hung_up[1]);
  const int closed = ::dup(quiet[0]);
  ::close(closed);
  test::CapturedStream err;
  std::vector<int> fds{quiet[0], hung_up[0], closed};
  wait_for_input(fds, std::chrono::seconds(20), err.file());
  EXPECT_EQ(fds, std::vector<int>{quiet[0]});
  EXPECT_EQ(err.text(),
            fmt::format("warning: button device (descriptor {}) reports a hang-up; no longer waiting on it\n"
                        "warning: button device (descriptor {}) reports that it is not open; no longer waiting on "
                        "it\n",
                        hung_up[0], closed));
  ::close(quiet[0]);
  ::close(quiet[1]);
  ::close(hung_up[0]);
}

// The panel choice, on simulated cards.
struct PanelCase {
  // Shown through SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Fills the FakeDrm with this case's cards before the search runs.
  void (*setup)(test::FakeDrm&);
  // Passed as the KMS path to open_gui_panel. An empty path means search by driver, with fallback.
  const char* kms_device;
  // The start-up error, or empty when the GUI starts.
  std::string error;
  // The exact stderr text expected, checked in both the success and the failure branch.
  std::string err_text;
  const char* used_card;  // the card that was lit, when it starts
};

// Adds a panel card whose driver name is not the one the search looks for.
void another_driver(test::FakeDrm& drm) {
  drm.add_panel_card("card0").driver = "rockchip";
}
// A card with a 320x240 mode, while the build draws 256x144.
void large_mode(test::FakeDrm& drm) {
  drm.add_panel_card("card1", 320, 240).driver = "rockchip";
}
// The card refuses the gray format, so the panel must fall back to XRGB8888.
void gray_refused(test::FakeDrm& drm) {
  drm.add_panel_card("card0").gray_format = false;
}
// Both cards fail to open, each with its own errno, and the error lists each failure.
void nothing_opens(test::FakeDrm& drm) {
  drm.add_card("card0").open_error = EACCES;
  drm.add_card("card1").open_error = ENODEV;
}
// DRM master is free only after an hour of fake time, longer than any wait the search makes.
void master_never_granted(test::FakeDrm& drm) {
  FakeCard& card = drm.add_panel_card("card0");
  card.master_free_at = std::chrono::hours(1);
}

// A named card is used even when its driver differs, but a named card of the wrong size fails. The
// search falls back to any card with a warning, and a refused gray format leads to XRGB8888. When
// nothing opens, the error joins the driver search result and each card's error.
TEST(GuiPanelChoice, Cases) {
  const PanelCase cases[] = {
      {"named card of another driver", another_driver, "/dev/dri/card0", "", "gui: panel 256x144 Y8\n", "card0"},
      {"named card of the wrong size", large_mode, "/dev/dri/card1", "panel reports 320x240, this build draws 256x144",
       "", nullptr},
      {"fallback to a card of another driver", another_driver, "", "",
       "warning: no panel with the expected driver; falling back to /dev/dri/card0\ngui: panel 256x144 Y8\n", "card0"},
      {"XRGB8888 framebuffer", gray_refused, "", "", "gui: panel 256x144 XRGB8888\n", "card0"},
      {"no card opens", nothing_opens, "",
       "no usable DRM device (by driver name: no /dev/dri/card* is driven by brannix_one_display (tried 2); "
       "/dev/dri/card0: Permission denied (os error 13); /dev/dri/card1: No such device (os error 19))",
       "", nullptr},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeDrm drm;
    c.setup(drm);
    test::InputTree input;
    input.add("event0", "Brannix One Buttons\n");
    test::CapturedStream err;
    const GuiDevices devices{
        .drm = &drm, .input_root = input.root(), .install_platform = testing::platform_window, .err = err.file()};
    {
      // This scope ends before open_handles is checked, so the GuiPanel is already destroyed by
      // then.
      auto gui = open_gui_panel(devices, c.kms_device, false);
      if (!c.error.empty()) {
        ASSERT_FALSE(gui);
        EXPECT_EQ(gui.error(), c.error);
      } else {
        ASSERT_TRUE(gui) << gui.error();
        // A new panel has no frame yet and has opened the buttons from event0.
        EXPECT_TRUE(gui->frame.empty());
        EXPECT_TRUE(gui->buttons.has_value());
        const auto root = testing::make_root();
        // The redraw request gives commit_gui_frame something to draw, and the test expects
        // exactly one SetCrtc on the lit card.
        root->window()->request_redraw();
        auto committed = commit_gui_frame(*gui, *root->window());
        EXPECT_TRUE(committed) << committed.error();
        EXPECT_EQ(drm.card(c.used_card).set_crtc_calls.size(), 1U);
      }
      EXPECT_EQ(err.text(), c.err_text);
    }
    EXPECT_EQ(drm.open_handles(), 0U) << "the panel is closed with the GuiPanel";
  }
}

// A card that never grants DRM master is waited for by the search and
// again, from the start, by the fallback.
TEST(GuiPanelChoice, MasterNeverGrantedIsWaitedForTwice) {
  test::FakeDrm drm;
  master_never_granted(drm);
  test::CapturedStream err;
  // The input root does not exist, so only the panel search matters here.
  const GuiDevices devices{.drm = &drm, .input_root = "/nonexistent", .err = err.file()};
  auto gui = open_gui_panel(devices, "", false);
  ASSERT_FALSE(gui);
  EXPECT_TRUE(gui.error().starts_with("no usable DRM device (by driver name: /dev/dri/card0: no DRM master after "))
      << gui.error();
  // The fallback's message repeats the path before its own "no DRM master" text, so the card
  // appears three times in all.
  EXPECT_NE(gui.error().find("; /dev/dri/card0: /dev/dri/card0: no DRM master after "), std::string::npos)
      << gui.error();
  // Fake time moves only through these waits; at least 30 seconds in total shows that both
  // searches waited.
  EXPECT_GE(drm.now, std::chrono::seconds(30));
  EXPECT_EQ(drm.open_handles(), 0U);
}

}  // namespace
}  // namespace brannix
