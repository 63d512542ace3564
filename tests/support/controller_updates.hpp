#pragma once

// The tests' way to a Controller's job side, which the program reaches
// only through the jobs it gives the Controller: tests bring a state about
// with the same updates the jobs make.

#include "core/controller/updates.hpp"

namespace brannix::test {

struct ControllerUpdatesAccess {
  [[nodiscard]] static ControllerUpdates of(Controller& controller) { return ControllerUpdates(controller); }
};

// The updates of `controller`, as its jobs are handed them.
[[nodiscard]] inline ControllerUpdates updates(Controller& controller) {
  return ControllerUpdatesAccess::of(controller);
}

}  // namespace brannix::test
