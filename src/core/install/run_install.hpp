#pragma once

// The whole install of the selected build onto the selected target, from
// the checks of the selection to the last unmount.

#include "core/base/result.hpp"
#include "core/controller/state.hpp"
#include "core/install/sink.hpp"
#include "options.hpp"

namespace brannix {

// Runs on the install worker with one snapshot of the state, logs through
// the sink and moves its progress there. The error is the first failing
// step's text, unchanged. Staged artifacts and the unpack of an archive
// bundle are dropped on every way out, unless the cache is kept.
// `stop`, when given, stops the running step.
[[nodiscard]] Result<void> run_install(const InstallerState& state, const Options& options, InstallSink& sink,
                                       Stop* stop = nullptr);

}  // namespace brannix
