/*
 * Defines InstallContext's dry-run query from the run's options and its stop check, which forwards
 * the run's stop to the free end_work_if_stopped.
 */
#include "core/install/sink.hpp"

#include "core/base/process.hpp"
#include "options.hpp"

namespace brannix {

bool InstallContext::dry_run() const {
  return options.dry_run;
}

Result<void> InstallContext::end_work_if_stopped() const {
  return brannix::end_work_if_stopped(stop);
}

}  // namespace brannix
