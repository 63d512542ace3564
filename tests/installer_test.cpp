#include "installer.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/controller/controller_fixtures.hpp"
#include "signals.hpp"
#include "support/captured_stream.hpp"
#include "support/emulation.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;

constexpr auto bound = 60s;

// A record of what happened, in order, from any thread; a test can wait
// (bounded) for an event.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  [[nodiscard]] bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return contains(event); });
  }
  [[nodiscard]] std::vector<std::string> list() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  [[nodiscard]] bool contains(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A run whose only frontend is a terminal UI doing `body` with the
// Controller; the board restart is recorded, never made.
struct FakeRun {
  Events events;
  std::function<void(const std::shared_ptr<Controller>&)> body;
  ControllerJobs jobs;
  std::function<void(ControllerUpdates&)> startup = [](ControllerUpdates&) {};
  Result<void> restart_result = fail("reboot: Operation not permitted (os error 1)");
  std::shared_ptr<Controller> seen;

  InstallerParts parts() {
    ControllerJobs given = jobs;
    // A copy: the worker is detached and may outlive the test.
    given.startup = startup;
    return {
        .jobs = std::move(given),
        .frontends =
            [this](const std::shared_ptr<Controller>& controller) {
              seen = controller;
              return FrontendServices{
                  .drm_device_present = [] { return false; },
                  .stdio_is_terminal = [] { return true; },
                  .run_tui =
                      [this, controller] {
                        events.add("tui");
                        if (body)
                          body(controller);
                        events.add("tui returned");
                        return Result<void>{};
                      },
                  .prepare_gui = {},
                  .log = [controller](std::string line) { controller->log(std::move(line)); },
              };
            },
        .reboot = {
            .sync = [this] { events.add("sync"); },
            .restart =
                [this] {
                  events.add("restart");
                  return restart_result;
                },
        },
    };
  }
};

CommandLine command_line(std::vector<std::string> arguments) {
  auto parsed = parse_command_line(arguments);
  EXPECT_TRUE(parsed.has_value());
  return std::get<CommandLine>(*parsed);
}

TEST(InstallerRun, StartsTheStartupWorkerOnceWithoutWaitingForIt) {
  FakeRun run;
  std::atomic<int> started = 0;
  std::thread::id worker;
  run.startup = [&](ControllerUpdates&) {
    worker = std::this_thread::get_id();
    ++started;
    // Still at work while the frontend runs.
    if (!run.events.wait_for("tui returned"))
      run.events.add("frontend never ran");
    run.events.add("startup done");
  };
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--tui"}), run.parts(), err.file()), 0);
  ASSERT_TRUE(run.events.wait_for("startup done"));
  EXPECT_EQ(started.load(), 1);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(run.events.count("frontend never ran"), 0U);
}

TEST(InstallerRun, HandsTheFrontendsTheControllerOfTheCommandLine) {
  FakeRun run;
  test::CapturedStream err;
  const CommandLine line = command_line({"--custom", "--no-dry-run", "--fetch", "stream", "--bundle", "a"});
  EXPECT_EQ(run_installer(line, run.parts(), err.file()), 0);
  ASSERT_NE(run.seen, nullptr);
  EXPECT_EQ(run.seen->options(), line.options);
  const InstallerState state = run.seen->snapshot();
  EXPECT_TRUE(state.custom);
  EXPECT_FALSE(state.dry_run);
  EXPECT_EQ(state.fetch, FetchMode::Stream);
  // The skipped GUI is told in the installer's own log too.
  EXPECT_NE(std::find(state.log.begin(), state.log.end(), "GUI skipped: no DRM/KMS display found"), state.log.end());
  EXPECT_EQ(err.text(), "warning: no DRM/KMS display found; skipping GUI frontend\n");
}

TEST(InstallerRun, RebootsOnceAfterTheFrontendsHaveReturned) {
  FakeRun run;
  run.body = [&](const std::shared_ptr<Controller>& controller) {
    controller->on_exit([&] { run.events.add("exit listener"); });
    test::updates(*controller).set_phase(InstallerPhase::done());
    controller->request_reboot();
    controller->request_reboot();
  };
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file()), 1);
  const std::vector<std::string> expected = {"tui", "exit listener", "tui returned", "sync", "restart"};
  EXPECT_EQ(run.events.list(), expected);
  EXPECT_EQ(err.text(), "rebooting…\nerror: reboot: Operation not permitted (os error 1)\n");
}

// A dry run installs nothing, so the Controller refuses its reboot.
TEST(InstallerRun, DryRunNeverReboots) {
  FakeRun run;
  run.body = [](const std::shared_ptr<Controller>& controller) {
    test::updates(*controller).set_phase(InstallerPhase::done());
    controller->request_reboot();
  };
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--tui"}), run.parts(), err.file()), 0);
  EXPECT_EQ(run.events.count("sync"), 0U);
  EXPECT_EQ(run.events.count("restart"), 0U);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(test::log_has(run.seen->snapshot(), "cannot reboot: a dry run installs nothing"));
}

TEST(InstallerRun, EndsWithoutRebootWhenNoneWasAsked) {
  FakeRun run;
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file()), 0);
  EXPECT_EQ(run.events.count("sync"), 0U);
  EXPECT_EQ(run.events.count("restart"), 0U);
  EXPECT_EQ(err.text(), "");
}

TEST(InstallerRun, AFrontendErrorEndsTheRunWithoutTheReboot) {
  FakeRun run;
  InstallerParts parts = run.parts();
  parts.frontends = [&](const std::shared_ptr<Controller>& controller) {
    return FrontendServices{
        .drm_device_present = [] { return true; },
        .stdio_is_terminal = [] { return false; },
        .run_tui = {},
        .prepare_gui = [controller]() -> Result<GuiLoop> {
          return GuiLoop([controller]() -> Result<void> {
            test::updates(*controller).set_phase(InstallerPhase::done());
            controller->request_reboot();
            return fail("panel commit: Broken pipe (os error 32)");
          });
        },
        .log = [controller](std::string line) { controller->log(std::move(line)); },
    };
  };
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--no-dry-run"}), std::move(parts), err.file()), 1);
  EXPECT_EQ(run.events.count("restart"), 0U);
  EXPECT_EQ(err.text(),
            "warning: standard input/output is not a terminal; skipping TUI frontend\n"
            "error: gui: panel commit: Broken pipe (os error 32)\n");
}

// What the terminal UI is told, as events.
void watch_closing(FakeRun& run, Controller& controller) {
  controller.on_exit([&run] { run.events.add("tui asked to close"); });
  controller.on_hang_up([&run] { run.events.add("tui hung up"); });
}

// Waits (bounded) until the log holds `line`.
bool log_reaches(const ControllerUpdates& controller, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!test::log_has(controller.snapshot(), line)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An install or reprovisioning that ends only once the end of the run
// waits for it, with the result `result`.
Result<void> after_the_wait(ControllerUpdates& controller, std::string_view waiting, Result<void> result) {
  if (!log_reaches(controller, waiting))
    return fail("nobody waited");
  return result;
}

constexpr std::string_view waiting_install = "waiting for the running install to finish…";
constexpr std::string_view waiting_reprovisioning = "waiting for the running reprovisioning to finish…";

// The install a signal meets: before a hang-up, one that ends once the
// end of the run waits for it; before a stop signal, a tool that runs
// ("tool started") until the signal stops it.
decltype(ControllerJobs::install) signalled_install(FakeRun& run, int signal) {
  return [&run, signal](ControllerUpdates& c, const InstallerState&) -> Result<void> {
    if (signal == SIGHUP)
      return after_the_wait(c, waiting_install, {});
    const std::string argv[] = {"sleep", "100000"};
    auto child = spawn_quiet(argv, &c.stop());
    if (!child)
      return fail(child.error());
    run.events.add("tool started");
    auto status = child->wait();
    return fail(status ? status->description() : status.error());
  };
}

// The run says how its last install or reprovisioning ended, and a
// failure is its exit status, whether the person quit while it ran (the
// run waits for it) or after it had ended.
TEST(InstallerEnd, ReportsHowTheLastOperationEnded) {
  struct Case {
    std::string name;
    bool install;          // else a reprovisioning
    bool before_the_quit;  // it ends before the frontend returns
    Result<void> result;
    std::string errors;
    int code;
  };
  const std::vector<Case> cases = {
      {"install complete", true, false, {}, "waiting for the running install to finish…\ninstallation complete\n", 0},
      {"install failed", true, false, fail("mkfs.btrfs exited with exit status: 1"),
       "waiting for the running install to finish…\ninstallation failed: mkfs.btrfs exited with exit status: 1\n", 1},
      {"reprovisioning failed", false, false, fail("query failed"),
       "waiting for the running reprovisioning to finish…\nreprovisioning failed: query failed\n", 1},
      {"reprovisioning complete", false, false, {}, "waiting for the running reprovisioning to finish…\n", 0},
      {"complete before the quit", true, true, {}, "installation complete\n", 0},
      {"failed before the quit", true, true, fail("btrfs receive exited with exit status: 1"),
       "installation failed: btrfs receive exited with exit status: 1\n", 1},
      {"reprovisioning failed before the quit", false, true, fail("query failed"),
       "reprovisioning failed: query failed\n", 1},
      {"reprovisioning complete before the quit", false, true, {}, "", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FakeRun run;
    const auto ends = [&row](ControllerUpdates& c, std::string_view waiting) {
      return row.before_the_quit ? row.result : after_the_wait(c, waiting, row.result);
    };
    run.jobs.install = [&ends](ControllerUpdates& c, const InstallerState&) { return ends(c, waiting_install); };
    run.jobs.reprovision = [&ends](ControllerUpdates& c, const UfsDevice&) { return ends(c, waiting_reprovisioning); };
    run.jobs.rescan = [](ControllerUpdates& c, const UfsDevice&) { c.log("rescanned"); };
    run.body = [&row](const std::shared_ptr<Controller>& controller) {
      test::complete_selection(*controller);
      test::StateRecorder recorder(*controller);
      if (row.install)
        controller->start_install();
      else
        test::updates(*controller).request_reprovision(test::ufs_device("/dev/bsg/ufs-bsg0", std::nullopt));
      // The end shows on the screen before the person quits.
      if (row.before_the_quit) {
        EXPECT_TRUE(recorder.wait_for([](const InstallerState& s) {
          using Kind = InstallerPhase::Kind;
          return s.phase.kind == Kind::Done || s.phase.kind == Kind::Failed ||
                 (s.phase.kind == Kind::Ready && test::log_has(s, "rescanned"));
        }));
      }
    };
    test::CapturedStream err;
    EXPECT_EQ(run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file()), row.code);
    EXPECT_EQ(err.text(), row.errors);
  }
}

// A failed install is never followed by the reboot asked for before it
// ended.
TEST(InstallerEnd, NoRebootAfterAFailedInstall) {
  FakeRun run;
  run.jobs.install = [](ControllerUpdates& c, const InstallerState&) {
    return after_the_wait(c, waiting_install, fail("boom"));
  };
  run.body = [](const std::shared_ptr<Controller>& controller) {
    test::complete_selection(*controller);
    controller->start_install();
    controller->request_reboot();
  };
  test::CapturedStream err;
  EXPECT_EQ(run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file()), 1);
  EXPECT_EQ(err.text(), "waiting for the running install to finish…\ninstallation failed: boom\n");
  EXPECT_EQ(run.events.count("restart"), 0U);
}

// The signal thread's answers, given as it gives them: a stop signal
// stops the running install's tool and closes the frontends; a hang-up
// ends the terminal UI alone. Rows without an install end as a quit does.
TEST(InstallerEnd, SignalsEndTheRunAsTheControllerDecides) {
  struct Case {
    std::string name;
    int signal;
    bool installing;
    std::string errors;
    int code;
    std::string frontend_told;
  };
  const std::vector<Case> cases = {
      {"SIGTERM during the install", SIGTERM, true, "installation interrupted by signal 15\n", 1, "tui asked to close"},
      {"SIGINT during the install", SIGINT, true, "installation interrupted by signal 2\n", 1, "tui asked to close"},
      {"SIGHUP during the install", SIGHUP, true, "waiting for the running install to finish…\ninstallation complete\n",
       0, "tui hung up"},
      {"SIGTERM at the menu", SIGTERM, false, "", 0, "tui asked to close"},
      {"SIGINT at the menu", SIGINT, false, "", 0, "tui asked to close"},
      {"SIGHUP at the menu", SIGHUP, false, "", 0, "tui hung up"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FakeRun run;
    run.jobs.install = signalled_install(run, row.signal);
    run.body = [&run, &row](const std::shared_ptr<Controller>& controller) {
      watch_closing(run, *controller);
      test::complete_selection(*controller);
      if (row.installing) {
        controller->start_install();
        if (row.signal != SIGHUP) {
          ASSERT_TRUE(run.events.wait_for("tool started"));
        }
      }
      if (row.signal == SIGHUP)
        controller->hang_up();
      else
        controller->interrupt(row.signal);
      ASSERT_TRUE(run.events.wait_for(row.frontend_told));
    };
    test::CapturedStream err;
    EXPECT_EQ(run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file()), row.code);
    EXPECT_EQ(err.text(), row.errors);
  }
}

// The real signals reach the Controller through the signal thread, also
// when a terminal toolkit has put handlers of its own on them; the
// process neither dies of them nor aborts.
TEST(InstallerSignalsDeathTest, ASignalIsAnEventOfTheRun) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot fork the test program for a death test";
  struct Case {
    std::string name;
    int signal;
    int code;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, 1, "^installation interrupted by signal 15\n$"},
      {"SIGINT", SIGINT, 1, "^installation interrupted by signal 2\n$"},
      {"SIGHUP", SIGHUP, 0, "^waiting for the running install to finish…\ninstallation complete\n$"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto stopped_run = [&row] {
      set_signal_policy();
      // As the toolkit does at its start; blocked, they never run.
      std::signal(row.signal, [](int) { std::_Exit(99); });
      FakeRun run;
      run.jobs.install = signalled_install(run, row.signal);
      run.body = [&run, &row](const std::shared_ptr<Controller>& controller) {
        watch_closing(run, *controller);
        test::complete_selection(*controller);
        controller->start_install();
        if (row.signal != SIGHUP && !run.events.wait_for("tool started"))
          std::_Exit(98);
        ::kill(::getpid(), row.signal);
        if (!run.events.wait_for(row.signal == SIGHUP ? "tui hung up" : "tui asked to close"))
          std::_Exit(97);
      };
      const int code = run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), stderr);
      std::fflush(stderr);
      std::_Exit(code);
    };
    EXPECT_EXIT(stopped_run(), ::testing::ExitedWithCode(row.code), row.errors);
  }
}

// The process's one signal policy: the signals the signal thread takes are
// blocked (they stay pending for it), and a SIGPIPE ends nothing.
TEST(SignalPolicyDeathTest, BlocksTheTakenSignalsAndIgnoresSigpipe) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot fork the test program for a death test";
  const auto policed = [] {
    set_signal_policy();
    sigset_t blocked;
    sigemptyset(&blocked);
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
      std::_Exit(90);
    for (const int number : {SIGHUP, SIGINT, SIGTERM})
      if (sigismember(&blocked, number) != 1)
        std::_Exit(91);
    if (sigismember(&blocked, SIGPIPE) == 1)
      std::_Exit(92);
    ::raise(SIGPIPE);
    ::raise(SIGTERM);
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || sigismember(&pending, SIGTERM) != 1)
      std::_Exit(93);
    std::_Exit(0);
  };
  EXPECT_EXIT(policed(), ::testing::ExitedWithCode(0), "");
}

// An install still running when the frontends return is waited for; a
// reboot asked for while it ran was refused, so none follows, even when
// the install then completes.
TEST(InstallerRun, WaitsForTheRunningInstallAndRebootsOnlyWhenAskedAfterIt) {
  FakeRun run;
  run.jobs.install = [&run](ControllerUpdates& controller, const InstallerState&) -> Result<void> {
    run.events.add("install");
    // Ends only once the end of the run says it waits for it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!test::log_has(controller.snapshot(), "waiting for the running install to finish…")) {
      if (std::chrono::steady_clock::now() > deadline)
        return fail("nobody waited");
      std::this_thread::sleep_for(1ms);
    }
    run.events.add("install done");
    return {};
  };
  run.body = [&](const std::shared_ptr<Controller>& controller) {
    test::complete_selection(*controller);
    controller->start_install();
    ASSERT_TRUE(run.events.wait_for("install"));
    controller->request_reboot();
  };
  test::CapturedStream err;
  (void)run_installer(command_line({"--tui", "--no-dry-run"}), run.parts(), err.file());
  const std::vector<std::string> expected = {"tui", "install", "tui returned", "install done"};
  EXPECT_EQ(run.events.list(), expected);
  EXPECT_EQ(err.text(), "waiting for the running install to finish…\ninstallation complete\n");
  const InstallerState end = run.seen->snapshot();
  EXPECT_TRUE(test::log_has(end, "cannot reboot: no install has completed"));
  EXPECT_EQ(end.phase, InstallerPhase::done());
}

}  // namespace
}  // namespace brannix
