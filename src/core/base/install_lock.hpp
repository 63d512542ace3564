#pragma once

// The one installer that may change the board's disks: an install or a
// reprovisioning holds an exclusive lock on a file in /run for its whole
// run, from before its first clearing step to its end. The kernel drops
// the lock when the holder's process ends, by any signal, so a killed run
// leaves no stale lock; what an earlier run left mounted or staged counts
// as stale only once this run holds it. A dry run changes nothing and
// takes none.

#include <string_view>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

inline constexpr std::string_view install_lock_path = "/run/brannixos-installer.lock";

// Held while it lives; an empty one (a dry run's) holds nothing.
class InstallLock {
 public:
  InstallLock() = default;
  explicit InstallLock(Fd file) : file_(std::move(file)) {}

  [[nodiscard]] bool held() const { return file_.valid(); }

 private:
  Fd file_;
};

// Takes the lock without waiting (nothing in a dry run) and writes this
// process's number into its file. The file is never reached through a
// link and must be a regular file. Errors: "another brannixos-installer
// (pid {}) is installing; wait for it to end" (the number its file holds),
// "open {path}: {}", "{path}: not a regular file", "lock {path}: {}",
// "write {path}: {}".
[[nodiscard]] Result<InstallLock> take_install_lock(bool dry_run);

}  // namespace brannix
