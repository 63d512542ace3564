#include "core/install/sink.hpp"

#include "options.hpp"

namespace brannix {

bool InstallContext::dry_run() const {
  return options.dry_run;
}

}  // namespace brannix
