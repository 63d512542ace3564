#pragma once

// Another installer as the tests of the install lock meet it: a process
// that holds the lock as an installer does, and the refusal it causes.
// Header-only, for the tests that link the core.

#include <sys/types.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/install_lock.hpp"
#include "support/processes.hpp"

namespace brannix::test {

// What a take or a look says while `holder` (a number, or "unknown")
// holds the lock.
[[nodiscard]] inline std::string install_lock_refusal(std::string_view holder) {
  return fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", holder);
}

[[nodiscard]] inline std::string install_lock_refusal(pid_t holder) {
  return install_lock_refusal(std::to_string(holder));
}

// Another installer process, holding the lock as it does.
[[nodiscard]] inline LockHolder installer_holding_the_lock() {
  return LockHolder::running(
      [] {
        auto lock = take_install_lock();
        if (!lock)
          return false;
        // Held until the holder is ended.
        static InstallLock kept;
        kept = std::move(*lock);
        return true;
      },
      "take the install lock");
}

}  // namespace brannix::test
