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
// Beside the file, which carries the holder's number, the holder listens
// on a stream socket bound to an abstract Unix socket name for the run: a
// person who removes the file (a lock left over, by the look of it)
// removes nothing of the lock. Anyone may bind a name, so the name proves
// a holder only when the kernel says who listens on it: a looker connects
// (the holder never accepts; the kernel answers for it) and reads the
// listener's credentials, and only root's count. A name held by a process
// that is not root is passed over with a warning; a holder that finds its
// name taken so holds by its file alone. The file is root's and closed to
// everyone else, so that no other user can lock it either. The name
// follows the identity of the directory that holds the file, so that
// installers of boards laid out side by side (each with /run of its own)
// never meet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

inline constexpr std::string_view install_lock_path = "/run/brannixos-installer.lock";

// Held while it lives; an empty one (look_at_install_lock's) holds
// nothing.
class InstallLock {
 public:
  InstallLock() = default;
  // `numbered`: the holder's number was written into `file`, to be taken
  // out again when the lock is let go.
  InstallLock(Fd file, Fd name, bool numbered, std::vector<std::string> warnings);
  explicit InstallLock(std::vector<std::string> warnings) : warnings_(std::move(warnings)) {}
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  [[nodiscard]] bool held() const { return file_.valid(); }
  // The lines to log, each on its own; the lock holds all the same: "warning:
  // write {path}: {} — the lock holds without this installer's number", and
  // install_lock_holder's line about a name that is not root's.
  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void release();

  Fd file_;
  Fd name_;
  bool numbered_ = false;
  std::vector<std::string> warnings_;
};

// Takes the lock without waiting and writes this process's number into
// its file. The file is never reached through a link, and must be a
// regular file with no other name on its folder's own mount (one that is
// someone else's or open to others is replaced: lock_own_file). Errors:
// "another brannixos-installer (pid {}) is installing; wait for it to end"
// (the number of the root process that listens on the name, else the
// number its file holds while that process lives, else "unknown"), "open
// {path}: {}", "create {path}: {}", "{path}: not a regular file of its
// own", "{path}: not a regular file of its own — a file is mounted there",
// "lock {path}: {}".
[[nodiscard]] Result<InstallLock> take_install_lock();

// Only looks, as a dry run does: while another installer holds the lock,
// take_install_lock's refusal with its number (install_lock_holder);
// otherwise an empty lock with the look's warnings, so that a run holds
// whichever it got the same way. Creates and takes nothing.
[[nodiscard]] Result<InstallLock> look_at_install_lock();

// What a look at the lock found.
struct InstallLockLook {
  // The number of another process that holds the lock now ("unknown" when
  // neither the name nor the file says); nothing when none does, or this
  // process does.
  std::optional<std::string> holder;
  // Lines to log: a name held by a process that is not root, which holds
  // nothing ("warning: the install lock's name is held by pid {} (uid {}),
  // which is not root — it holds no lock", each "unknown" where it could
  // not be found out; the take's ends "— it holds no lock; this installer
  // holds the lock by its file alone").
  std::vector<std::string> warnings;
};

// Looks for a holder of the lock as the take would meet one: a root
// process listening on the name, or any lock on the file. Never takes the
// lock.
[[nodiscard]] InstallLockLook install_lock_holder();

// The refusal of an install while `holder` holds the lock.
[[nodiscard]] std::string another_installer_message(std::string_view holder);

}  // namespace brannix
