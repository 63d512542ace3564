#pragma once

// A clock for the UFS device waits that moves only when the code sleeps,
// so a 10 s or 20 s wait runs at once. The simulated kernel handles sysfs
// writes on its own thread, where the real one acts within the write: the
// clock lets it finish before it tells the time.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/provision/reprovision.hpp"
#include "support/ufs_sysfs.hpp"

namespace brannix::test {

class SimulatedClock {
 public:
  explicit SimulatedClock(SimulatedSysfs& tree) : tree_(tree) {}

  [[nodiscard]] WaitClock clock() {
    return {
        .now =
            [this] {
              EXPECT_TRUE(tree_.settle());
              std::lock_guard lock(shared_->mutex);
              return shared_->now;
            },
        .sleep =
            [this](std::chrono::milliseconds step) {
              std::lock_guard lock(shared_->mutex);
              shared_->now += step;
              shared_->sleeps.push_back(step);
            },
    };
  }

  // Every pause the code made, in order.
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sleeps;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
  };
  SimulatedSysfs& tree_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brannix::test
