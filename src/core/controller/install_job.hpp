#pragma once

// The install job: the install pipeline on one copy of the state, its log
// lines and progress reported to the Controller. The pipeline itself only
// knows its InstallSink.

#include <string>

#include "core/base/result.hpp"
#include "core/install/sink.hpp"

namespace brannix {

class Controller;

// The Controller as the stages' sink.
class ControllerSink final : public InstallSink {
 public:
  explicit ControllerSink(Controller& controller) : controller_(controller) {}
  void log(std::string line) override;
  void set_progress(float fraction) override;

 private:
  Controller& controller_;
};

// run_install with a snapshot of the Controller's state and its options.
[[nodiscard]] Result<void> run_install_job(Controller& controller);

}  // namespace brannix
