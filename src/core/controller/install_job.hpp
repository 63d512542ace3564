#pragma once

// The install job: the install pipeline on the copy of the state its gate
// checked, its log lines and progress reported to the Controller. The
// pipeline itself only knows its InstallSink.

#include <string>

#include "core/base/result.hpp"
#include "core/controller/updates.hpp"
#include "core/install/sink.hpp"

namespace brannix {

// The Controller as the install steps' sink.
class ControllerSink final : public InstallSink {
 public:
  explicit ControllerSink(ControllerUpdates updates) : updates_(updates) {}
  void log(std::string line) override;
  void set_progress(float fraction) override;

 private:
  ControllerUpdates updates_;
};

// run_install with the state copy the job was handed and the Controller's
// options.
[[nodiscard]] Result<void> run_install_job(ControllerUpdates& updates, const InstallerState& state);

}  // namespace brannix
