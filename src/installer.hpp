#pragma once

// One run of the installer after its command line has been read: the
// shared Controller, the start-up worker, the frontends, and the end.

#include <cstdio>
#include <functional>
#include <memory>

#include "command_line.hpp"
#include "core/controller/controller.hpp"
#include "frontends.hpp"
#include "shutdown.hpp"

namespace brannix {

// What a run is made of besides its command line: the program gives the
// real parts, tests give fakes.
struct InstallerParts {
  ControllerJobs jobs;
  // The start-up worker's work (discovery, then the catalog query); it runs
  // once, on a detached thread, while the frontends start.
  std::function<void(Controller&)> startup;
  // The frontends, reaching this run's Controller.
  std::function<FrontendServices(const std::shared_ptr<Controller>&)> frontends;
  RebootServices reboot;
};

// Runs the installer to its end and returns the exit code. Messages go to
// `err`. While it runs, a signal thread answers the stop signals (the
// caller has blocked them, see block_stop_signals). After the frontends
// it waits for a running install or reprovisioning, prints how that
// ended (or how an interrupted one did) and exits 1 when it failed or was
// interrupted; then comes the reboot asked for.
[[nodiscard]] int run_installer(const CommandLine& line, InstallerParts parts, std::FILE* err);

}  // namespace brannix
