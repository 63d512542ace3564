#include "installer.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "signals.hpp"

namespace brannix {

namespace {

// A hang-up ends the terminal frontend; a stop signal is the Controller's
// to answer.
void answer_signal(Controller& controller, int signal) {
  if (signal == SIGHUP)
    controller.hang_up();
  else
    controller.interrupt(signal);
}

}  // namespace

int run_installer(const CommandLine& line, InstallerParts parts, std::FILE* err) {
  must(static_cast<bool>(parts.frontends), "installer: no frontends were given");
  const std::shared_ptr<Controller> controller = Controller::create(line.options, std::move(parts.jobs));
  // Up to the end of the run, the waits included.
  const SignalThread signals([controller](int signal) { answer_signal(*controller, signal); });
  controller->start_startup_worker();

  const Result<void> ran = run_frontends(line.frontend, parts.frontends(controller), err);
  // Neither an exit nor a reboot may cut a running install or
  // reprovisioning short, and none may start from here on.
  const std::optional<OperationEnd> end = controller->finish_operations([&](std::string_view waiting) {
    fmt::print(err, "{}\n", waiting);
    std::fflush(err);
    controller->log(std::string(waiting));
  });
  // What the frontends no longer show: how the run's last install or
  // reprovisioning ended, however long ago.
  if (end && !end->line.empty()) {
    fmt::print(err, "{}\n", end->line);
    std::fflush(err);
  }
  if (!ran) {
    fmt::print(err, "error: {}\n", ran.error());
    return 1;
  }
  if (end && end->failed)
    return 1;
  return reboot_after_frontends(controller->reboot_requested(), line.options.dry_run, parts.reboot, err);
}

}  // namespace brannix
