/*
 * Adapts ControllerUpdates to the install pipeline's sink and runs run_install on a state copy
 * with the Controller's options and stop.
 */
#include "core/controller/install_job.hpp"

#include <utility>

#include "core/install/run_install.hpp"

namespace brannix {

void ControllerSink::log(std::string line) {
  updates_.log(std::move(line));
}

void ControllerSink::set_progress(float fraction) {
  updates_.set_progress(fraction);
}

Result<void> run_install_job(ControllerUpdates& updates, const InstallerState& state) {
  ControllerSink sink(updates);
  return run_install(state, updates.options(), sink, &updates.stop());
}

}  // namespace brannix
