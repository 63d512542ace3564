#pragma once

// The one installer that may change the board's disks: an install or a
// reprovisioning holds an exclusive lock on a file in /run for its whole
// run, from before its first clearing step to its end. The kernel drops
// the lock when the holder's process ends, by any signal, so a killed run
// leaves no stale lock; what an earlier run left mounted or staged counts
// as stale only once this run holds it. A dry run changes nothing and
// takes none, but it looks: while another installer holds the lock, what
// is mounted and staged is that one's.
//
// Beside the file, which carries the holder's number, the holder binds an
// abstract Unix socket name for the run: a person who removes the file (a
// lock left over, by the look of it) removes nothing of the lock. The name
// follows the identity of the directory that holds the file, so that
// installers of boards laid out side by side (each with /run of its own)
// never meet.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

inline constexpr std::string_view install_lock_path = "/run/brannixos-installer.lock";

// Held while it lives; an empty one (look_at_install_lock's) holds
// nothing.
class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(Fd file, Fd name, std::optional<std::string> warning);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  [[nodiscard]] bool held() const { return file_.valid(); }
  // The line to log when the holder's number could not be written ("warning:
  // write {path}: {} — the lock holds without this installer's number"):
  // the lock holds without it.
  [[nodiscard]] const std::optional<std::string>& warning() const { return warning_; }

 private:
  void release();

  Fd file_;
  Fd name_;
  std::optional<std::string> warning_;
};

// Takes the lock without waiting and writes this process's number into
// its file. The file is never reached through a link, and must be a
// regular file with no other name. Errors: "another brannixos-installer
// (pid {}) is installing; wait for it to end" (the number its file holds,
// "unknown" when it holds none), "open {path}: {}", "{path}: not a regular
// file of its own", "lock {path}: {}".
[[nodiscard]] Result<InstallLock> take_install_lock();

// Only looks, as a dry run does: while another installer holds the lock,
// take_install_lock's refusal with its number (install_lock_holder);
// otherwise an empty lock, so that a run holds whichever it got the same
// way. Creates and takes nothing.
[[nodiscard]] Result<InstallLock> look_at_install_lock();

// The number of another process that holds the lock now ("unknown" when
// its file does not say); nothing when none does, or this process does.
// Never takes the lock.
[[nodiscard]] std::optional<std::string> install_lock_holder();

// The refusal of an install while `holder` holds the lock.
[[nodiscard]] std::string another_installer_message(std::string_view holder);

}  // namespace brannix
