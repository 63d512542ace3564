#pragma once

// The whole install of the selected build onto the selected target, from
// the checks of the selection to the last unmount.

#include "core/base/result.hpp"

namespace brannix {

class Controller;

// Runs on the install worker with one snapshot of the state, logs through
// the Controller and moves its progress; never changes the phase or the
// selections. The error is the first failing stage's text, unchanged.
// Staged artifacts are dropped on every way out.
[[nodiscard]] Result<void> run_install(Controller& controller);

}  // namespace brannix
