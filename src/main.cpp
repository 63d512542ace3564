// brannixos-installer: the on-device installer of BrannixOS.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "core/base/process.hpp"
#include "core/controller/ufs.hpp"
#include "core/controller/install_job.hpp"
#include "gui/gui.hpp"
#include "installer.hpp"
#include "signals.hpp"
#include "tui/tui.hpp"

namespace brannix {
namespace {

// The start-up worker: board and storage discovery, then the catalog
// query, which ends the Discovering phase.
void startup_work(ControllerUpdates& updates) {
  run_startup_discovery(updates);
  (void)updates.controller().query_catalog();
}

ControllerJobs controller_jobs() {
  ControllerJobs jobs;
  jobs.install = run_install_job;
  jobs.startup = startup_work;
  add_catalog_jobs(jobs);
  add_ufs_jobs(jobs);
  return jobs;
}

// The GUI is built before the terminal UI's thread starts; its loop then
// runs on the main thread.
Result<GuiLoop> prepare_gui(const std::shared_ptr<Controller>& controller) {
  auto gui = GuiFrontend::create(controller);
  if (!gui)
    return fail(gui.error());
  return GuiLoop([gui = std::make_shared<GuiFrontend>(std::move(*gui))] { return gui->run(); });
}

FrontendServices frontend_services(const std::shared_ptr<Controller>& controller) {
  return {
      .drm_device_present = drm_device_present,
      .stdio_is_terminal = stdio_is_terminal,
      .run_tui = [controller] { return run_tui(controller); },
      .prepare_gui = [controller] { return prepare_gui(controller); },
      .log = [controller](std::string line) { controller->log(std::move(line)); },
  };
}

InstallerParts installer_parts() {
  return {
      .jobs = controller_jobs(),
      .frontends = frontend_services,
      .reboot = system_reboot(),
  };
}

}  // namespace
}  // namespace brannix

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, so that only
  // the signal thread ever takes the signals.
  brannix::set_signal_policy();

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Before any thread starts: tools get this environment, whatever another
  // thread sets later.
  brannix::keep_spawn_environment();
  brannix::set_terminal_locale();
  const auto line = brannix::command_line_or_exit(arguments, stdout, stderr);
  const int code = line ? brannix::run_installer(*line, brannix::installer_parts(), stderr) : line.error();
  // Workers may still run: no static destructor may run under them, so the
  // process ends here, with its output flushed.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
