#pragma once

// One install as the program runs it: a real Controller whose install job
// is given, a bundle opened for the generic board (or catalog builds
// chosen), the target and the extra profiles selected, Install pressed,
// and the end awaited.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/bundle/bundle.hpp"
#include "core/controller/controller.hpp"
#include "core/storage/storage.hpp"
#include "options.hpp"

namespace brannix::test {

struct ControllerInstall {
  InstallerState last;          // the last copy, after the worker ended
  std::vector<float> progress;  // every copy's progress while Installing
};

// Sees every state copy as the Controller hands it out, on the thread
// that made the change: the install waits while it runs.
using StateWatch = std::function<void(const InstallerState&)>;

// Stores what the install runs from (a bundle, or catalog builds) in the
// Controller; the board, the target and the fetch mode are stored already.
using SourceChoice = std::function<void(Controller&)>;

// Fails when the install does not end in time. Returns after the worker
// has ended (Controller::finish_operations).
[[nodiscard]] Result<ControllerInstall> install_selection(const decltype(ControllerJobs::install)& install,
                                                          const Options& options, const StorageDevice& target,
                                                          const SourceChoice& source,
                                                          const std::vector<std::string>& extras,
                                                          std::chrono::seconds timeout = std::chrono::seconds(300),
                                                          const StateWatch& watch = {});

// install_selection of the bundle; fails also when the bundle does not
// open.
[[nodiscard]] Result<ControllerInstall> install_bundle(const decltype(ControllerJobs::install)& install,
                                                       const Options& options, const StorageDevice& target,
                                                       const LocalBundle& bundle,
                                                       const std::vector<std::string>& extras,
                                                       std::chrono::seconds timeout = std::chrono::seconds(300),
                                                       const StateWatch& watch = {});

}  // namespace brannix::test
