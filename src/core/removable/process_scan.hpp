#pragma once

// The scan of processes: which ones use a path (what keeps a mount there
// busy, as far as processes do), each held by a handle, and the end of one
// through its handle. A process number is looked at once, to open the
// handle; everything after goes through the handle, so a number that
// another process took meanwhile is never read, signalled or waited for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

// One process as the scan found it: its /proc directory (open, whatever
// happens to its number later; what is read through it, and
// pidfd_send_signal, fail once the process is gone) and, where the kernel
// gives one, its pidfd, which tells when it has ended.
class ProcessHandle {
 public:
  ProcessHandle(Fd directory, Fd exit_event) : directory_(std::move(directory)), exit_event_(std::move(exit_event)) {}

  [[nodiscard]] int directory() const { return directory_.get(); }
  // Readable once the process has ended; -1 without one.
  [[nodiscard]] int exit_event() const { return exit_event_.get(); }

 private:
  Fd directory_;
  Fd exit_event_;
};

// A process that uses a path.
struct PathUser {
  ProcessHandle process;
  pid_t pid = 0;     // for messages only
  std::string name;  // its command name, control characters replaced
};

// The processes of the caller's mount namespace, the caller aside, whose
// root, working directory, open files or mapped files lie at `path` or
// below it, by number.
[[nodiscard]] std::vector<PathUser> processes_using(std::string_view path);

// Kills the process (SIGKILL, through its handle) and waits up to `bound`
// for its end; true when it has ended, or was gone already. Where the
// kernel gave no pidfd, the signal sent counts as its end. False when it
// still runs then, or cannot be signalled.
[[nodiscard]] bool end_process(const ProcessHandle& process, std::chrono::milliseconds bound);

// A live installer other than this process, whatever the lock files say:
// among all the processes /proc shows (of every namespace it shows), one
// that runs this process's executable, told by its device and inode, or,
// where either executable was replaced since it started (the kernel then
// marks its path " (deleted)"), by its path. Not counted: this process,
// its descendants (a child runs this executable from its clone to its
// exec), and a process that has ended (a zombie has no executable left);
// a name alone makes no installer. Its number as /proc shows it, the
// topmost of a family found together; nothing when /proc cannot be read.
[[nodiscard]] std::optional<pid_t> another_live_installer();

// What is about to be cleared as an earlier attempt's may be the work of
// another installer that lives: then "another brannixos-installer (pid {})
// is installing; wait for it to end" with its number, else success.
[[nodiscard]] Result<void> refuse_while_another_installer_lives();

}  // namespace brannix
