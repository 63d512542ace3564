#include "core/install/sink.hpp"

#include "core/base/process.hpp"
#include "options.hpp"

namespace brannix {

bool InstallContext::dry_run() const {
  return options.dry_run;
}

Result<void> InstallContext::check_stop() const {
  return brannix::check_stop(stop);
}

}  // namespace brannix
