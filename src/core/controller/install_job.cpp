#include "core/controller/install_job.hpp"

#include <utility>

#include "core/controller/updates.hpp"
#include "core/install/run_install.hpp"

namespace brannix {

void ControllerSink::log(std::string line) {
  controller_.log(std::move(line));
}

void ControllerSink::set_progress(float fraction) {
  ControllerUpdates(controller_).set_progress(fraction);
}

Result<void> run_install_job(Controller& controller) {
  ControllerSink sink(controller);
  return run_install(controller.snapshot(), controller.options(), sink, &controller.interruption());
}

}  // namespace brannix
