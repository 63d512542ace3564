/*
 * Checks which frontends run_frontends starts for each mode and each mix of display device and
 * terminal, using parameterized rows. Each ChoiceCase row says how the fake devices and frontends
 * behave, and what stderr text, log lines, events and error must result. FakeFrontends turns a row
 * into FrontendServices whose callbacks record events tagged with the calling thread; leaving
 * run_tui or prepare_gui unset stands for a frontend not built in. When a row runs both at once,
 * the fake TUI and GUI loop each wait for the other's event, so they only end in the expected
 * order if the TUI runs on another thread beside the GUI loop on the calling one.
 */
#include "frontends.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_stream.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;
using F = FrontendMode;

// The error rows expect when no frontend the mode allows has its device; rows where a frontend
// lacks its build expect a "not built" error instead.
constexpr const char* no_usable = "no usable frontend: no display device and no interactive terminal";
// Warnings are written to the captured stream one line each; rows missing both devices expect the
// display warning first, then the terminal one.
constexpr const char* warn_no_display = "warning: no DRM/KMS display found; skipping GUI frontend\n";
constexpr const char* warn_no_terminal = "warning: standard input/output is not a terminal; skipping TUI frontend\n";
// Only a missing display is also logged; no row expects a log line for a missing terminal.
constexpr const char* log_no_display = "GUI skipped: no DRM/KMS display found";

// One parameter row: the mode, which devices the fakes report, how each fake frontend fails, and
// the expected output. An unset optional means that fake succeeds, or that no error is expected.
struct ChoiceCase {
  std::string name;
  FrontendMode mode;
  bool display;
  bool terminal;
  // The frontends as the fakes behave.
  std::optional<std::string> prepare_error = {};
  // Returned by the GUI loop after it has run, so the loop event is still recorded.
  std::optional<std::string> loop_error = {};
  std::optional<std::string> tui_error = {};  // the terminal UI cannot start
  // False leaves the matching service callback unset, which stands for a frontend not built into
  // the program.
  bool tui_built = true;
  bool gui_built = true;
  // What the choice must do.
  std::string stderr_text = {};
  std::vector<std::string> log = {};
  // Expected events in order as FakeFrontends records them; the internal "loop-returned" marker is
  // never listed.
  std::vector<std::string> events = {};
  // Both run at once: the fakes wait for each other.
  bool together = false;
  // The expected error text of run_frontends; unset means it must succeed.
  std::optional<std::string> error = {};
};

// Lets gtest name a failing row by its name instead of printing its bytes.
void PrintTo(const ChoiceCase& row, std::ostream* os) {
  *os << row.name;
}

// Frontends that record what is asked of them, and on which thread. When
// both are to run together, each waits (bounded) for the other, so running
// them one after the other shows as a "timeout" event.
class FakeFrontends {
 public:
  // main_ is the thread that builds the fakes, which is the same test thread that calls
  // run_frontends, so where() tells whether a callback ran on it.
  explicit FakeFrontends(const ChoiceCase& row) : row_(row), main_(std::this_thread::get_id()) {}

  // Every callback captures this, so the fakes must outlive each use of the returned services; the
  // device checks just report the row's flags.
  FrontendServices services() {
    FrontendServices s;
    s.drm_device_present = [this] { return row_.display; };
    s.stdio_is_terminal = [this] { return row_.terminal; };
    // Log lines may come from the TUI thread, hence the lock.
    s.log = [this](std::string line) {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(line));
    };
    if (row_.tui_built)
      s.run_tui = [this] { return run_tui(); };
    if (row_.gui_built)
      s.prepare_gui = [this]() -> Result<GuiLoop> {
        record("prepare");
        if (row_.prepare_error)
          return fail(*row_.prepare_error);
        return GuiLoop([this] { return gui_loop(); });
      };
    return s;
  }

  // Returns a copy taken under the lock, since a TUI thread may still be recording.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  [[nodiscard]] bool together() const { return row_.together; }

  std::string where() const { return std::this_thread::get_id() == main_ ? "main" : "thread"; }

  // Wakes every waiter in wait_for after each event.
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // True once the event has been recorded, false after 60 seconds; the predicate runs under
  // mutex_, so a notify between check and wait is not missed.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

  // Records its thread before failing, so a TUI that cannot start still shows as an event. Run
  // alone it returns at once. Run together it blocks until the GUI loop has returned, so a TUI run
  // before the loop instead of beside it records "timeout" after 60 seconds.
  Result<void> run_tui() {
    record("tui:" + where());
    if (row_.tui_error)
      return fail(*row_.tui_error);
    if (!together())
      return {};
    if (!wait_for("loop-returned"))
      record("timeout");
    record("tui:end");
    return {};
  }

  // Run together, it first waits for the TUI to start on another thread, which puts "tui:thread"
  // before "loop:main" in the expected events. A loop error is returned only after "loop-returned"
  // is pushed, so the TUI still ends when the loop fails.
  Result<void> gui_loop() {
    if (together() && !wait_for("tui:thread"))
      record("timeout");
    record("loop:" + where());
    Result<void> result;
    if (row_.loop_error)
      result = fail(*row_.loop_error);
    if (together()) {
      // Marks the return for the terminal UI without counting as an event.
      std::lock_guard lock(mutex_);
      events_.push_back("loop-returned");
      changed_.notify_all();
    }
    return result;
  }

  // A reference: the row from GetParam must outlive the fakes.
  const ChoiceCase& row_;
  std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

class FrontendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FrontendChoice, RunsWhatTheModeAndTheDevicesAllow) {
  const ChoiceCase& row = GetParam();
  FakeFrontends fakes(row);
  test::CapturedStream err;

  // Warnings go to the captured stream instead of standard error.
  const Result<void> result = run_frontends(row.mode, fakes.services(), err.file());

  EXPECT_EQ(err.text(), row.stderr_text);
  std::vector<std::string> events = fakes.events();
  // Drops the internal marker before comparing, since rows never list it.
  std::erase(events, "loop-returned");
  EXPECT_EQ(events, row.events);
  EXPECT_EQ(fakes.log(), row.log);
  if (row.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *row.error);
  } else {
    // gtest only streams the message when the check fails, so error() is read only when there is
    // one.
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// The order when both run: prepare, the TUI started on another thread, the GUI loop on the calling
// thread, then the TUI's end. Events are read after run_frontends returns, so the presence of
// "tui:end" shows the TUI thread had recorded its end by then. Rows with a GUI loop error expect
// this same full list.
const std::vector<std::string> run_together = {"prepare", "tui:thread", "loop:main", "tui:end"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, FrontendChoice, ::testing::Values(
  // Every frontend that can run (the default, and --both).
  ChoiceCase{.name = "AllNeitherDevice", .mode = F::All, .display = false, .terminal = false,
             .stderr_text = std::string(warn_no_display) + warn_no_terminal, .log = {log_no_display}, .error = no_usable},
  ChoiceCase{.name = "BothNeitherDevice", .mode = F::Both, .display = false, .terminal = false,
             .stderr_text = std::string(warn_no_display) + warn_no_terminal, .log = {log_no_display}, .error = no_usable},
  ChoiceCase{.name = "AllTerminalOnly", .mode = F::All, .display = false, .terminal = true,
             .stderr_text = warn_no_display, .log = {log_no_display}, .events = {"tui:main"}},
  ChoiceCase{.name = "AllDisplayOnly", .mode = F::All, .display = true, .terminal = false,
             .stderr_text = warn_no_terminal, .events = {"prepare", "loop:main"}},
  ChoiceCase{.name = "AllDisplayOnlyGuiFails", .mode = F::All, .display = true, .terminal = false,
             .loop_error = "panel commit: Broken pipe (os error 32)",
             .stderr_text = warn_no_terminal, .events = {"prepare", "loop:main"},
             .error = "gui: panel commit: Broken pipe (os error 32)"},
  ChoiceCase{.name = "AllDisplayOnlyPanelMissing", .mode = F::All, .display = true, .terminal = false,
             .prepare_error = "no panel found", .stderr_text = warn_no_terminal, .events = {"prepare"},
             .error = "gui: no panel found"},
  ChoiceCase{.name = "AllBothDevices", .mode = F::All, .display = true, .terminal = true, .events = run_together, .together = true},
  ChoiceCase{.name = "BothBothDevices", .mode = F::Both, .display = true, .terminal = true, .events = run_together, .together = true},
  ChoiceCase{.name = "AllBothDevicesGuiUnavailable", .mode = F::All, .display = true, .terminal = true,
             .prepare_error = "no panel found",
             .stderr_text = "warning: GUI frontend unavailable (no panel found); continuing with the TUI only\n",
             .log = {"GUI unavailable: no panel found"}, .events = {"prepare", "tui:main"}},
  ChoiceCase{.name = "AllBothDevicesGuiFailsAfterTheTerminalEnds", .mode = F::All, .display = true, .terminal = true,
             .loop_error = "panel commit: Broken pipe (os error 32)", .events = run_together, .together = true,
             .error = "gui: panel commit: Broken pipe (os error 32)"},
  // --tui
  ChoiceCase{.name = "TuiWithoutTerminalFailsEvenWithADisplay", .mode = F::Tui, .display = true, .terminal = false,
             .stderr_text = warn_no_terminal, .error = no_usable},
  ChoiceCase{.name = "TuiWithTerminal", .mode = F::Tui, .display = true, .terminal = true, .events = {"tui:main"}},
  ChoiceCase{.name = "TuiCannotStart", .mode = F::Tui, .display = false, .terminal = true,
             .tui_error = "terminal: /dev/tty is not a terminal", .events = {"tui:main"},
             .error = "tui: terminal: /dev/tty is not a terminal"},
  // Only the terminal UI ends; the GUI goes on.
  ChoiceCase{.name = "AllBothDevicesTuiCannotStart", .mode = F::All, .display = true, .terminal = true,
             .tui_error = "terminal: /dev/tty is not a terminal",
             .stderr_text = "warning: terminal frontend unavailable (terminal: /dev/tty is not a terminal); continuing with the GUI only\n",
             .events = {"prepare", "tui:thread", "loop:main"}, .together = true},
  // --gui
  ChoiceCase{.name = "GuiWithoutDisplayFailsEvenWithATerminal", .mode = F::Gui, .display = false, .terminal = true,
             .stderr_text = warn_no_display, .log = {log_no_display}, .error = no_usable},
  ChoiceCase{.name = "GuiWithDisplay", .mode = F::Gui, .display = true, .terminal = true,
             .events = {"prepare", "loop:main"}},
  ChoiceCase{.name = "GuiPanelMissing", .mode = F::Gui, .display = true, .terminal = false,
             .prepare_error = "no panel found", .events = {"prepare"}, .error = "gui: no panel found"},
  ChoiceCase{.name = "GuiLoopFails", .mode = F::Gui, .display = true, .terminal = false,
             .loop_error = "panel commit: Broken pipe (os error 32)", .events = {"prepare", "loop:main"},
             .error = "gui: panel commit: Broken pipe (os error 32)"},
  // A frontend this program is built without.
  ChoiceCase{.name = "AllWithoutGuiBuiltRunsTheTerminal", .mode = F::All, .display = true, .terminal = true,
             .gui_built = false,
             .stderr_text = "warning: GUI frontend unavailable (not built into this program); continuing with the TUI only\n",
             .log = {"GUI unavailable: not built into this program"}, .events = {"tui:main"}},
  ChoiceCase{.name = "GuiNotBuilt", .mode = F::Gui, .display = true, .terminal = true, .gui_built = false,
             .error = "gui: not built into this program"},
  ChoiceCase{.name = "TuiNotBuilt", .mode = F::Tui, .display = false, .terminal = true, .tui_built = false,
             .error = "tui: not built into this program"},
  ChoiceCase{.name = "AllWithoutTuiBuiltRunsTheGui", .mode = F::All, .display = true, .terminal = true,
             .tui_built = false, .events = {"prepare", "loop:main"}},
  ChoiceCase{.name = "AllNothingBuiltTerminalOnly", .mode = F::All, .display = false, .terminal = true,
             .tui_built = false, .gui_built = false, .stderr_text = warn_no_display, .log = {log_no_display},
             .error = "tui: not built into this program"}
), [](const auto& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace brannix
