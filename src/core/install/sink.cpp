#include "core/install/sink.hpp"

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "options.hpp"

namespace brannix {

bool InstallContext::dry_run() const {
  return options.dry_run;
}

Result<void> InstallContext::check_interrupted() const {
  if (interruption == nullptr)
    return {};
  if (const std::optional<int> signal = interruption->signal())
    return fail(fmt::format("interrupted by signal {}", *signal));
  return {};
}

}  // namespace brannix
