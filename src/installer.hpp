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
  // The start-up worker's work (jobs.startup: discovery, then the catalog
  // query) runs once, on a detached thread, while the frontends start.
  ControllerJobs jobs;
  // The frontends, reaching this run's Controller.
  std::function<FrontendServices(const std::shared_ptr<Controller>&)> frontends;
  RebootServices reboot;
};

// Runs the installer to its end and returns the exit code. Messages go to
// `err`. While it runs, a signal thread answers SIGHUP, SIGINT and SIGTERM
// (the caller has set the signal policy, see set_signal_policy). After
// the frontends it waits for a running install or reprovisioning; when
// one ran, it prints how the last one ended and exits 1 when that failed
// or was interrupted, whenever the person quit; then comes the reboot
// asked for.
[[nodiscard]] int run_installer(const CommandLine& line, InstallerParts parts, std::FILE* err);

}  // namespace brannix
