#pragma once

// Processes that a test's tool left behind: whether they ended, ending
// them, and a tool's descendant that leaves its process group and holds
// the tool's output, for the tests of what outlives a tool.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/temp_dir.hpp"

namespace brannix::test {

// Whether a process that is not the test's child has ended (or was gone
// already) within `bound`.
[[nodiscard]] bool process_ends_within(pid_t pid, std::chrono::milliseconds bound);

// SIGKILL to a process the test left, if it still exists.
void kill_process(pid_t pid);

// Runs `work` in a forked child of this process and returns the text it
// gave; a failure of the test when the child cannot be made or does not
// end well. For the code of a process that this one is not a descendant
// of (to the child, this process is another that runs its executable).
// `work` must not need a lock that another thread held at the fork.
[[nodiscard]] std::string in_a_child(const std::function<std::string()>& work);

// A shell text that starts a descendant which leaves the process group
// (setsid), keeps the tool's standard output and error open and sleeps,
// and prints "started {pid}" once it runs, with the descendant's number as
// this test sees it (also from inside another PID namespace).
class Sleeper {
 public:
  Sleeper();

  // `then` runs after the line, in the tool itself.
  [[nodiscard]] std::string script(std::string_view then = "exit 0") const;
  // The descendant's number from the tool's "started {pid}" line.
  [[nodiscard]] static std::optional<pid_t> pid_in(std::string_view line);

 private:
  TempDir dir_{"brannix-sleeper"};
};

// Runs `work` on a thread of its own and waits up to `bound` for it; when
// it takes longer, `unstick` ends what holds it up and the work is waited
// for to its end. Whether it ended within the bound, and its result.
template <class Work, class Unstick>
auto finishes_within(std::chrono::milliseconds bound, Work work, Unstick unstick)
    -> std::pair<bool, decltype(work())> {
  auto running = std::async(std::launch::async, std::move(work));
  const bool ended = running.wait_for(bound) == std::future_status::ready;
  if (!ended)
    unstick();
  return {ended, running.get()};
}

// Another process that holds a lock file as an installer holds its own:
// the file locked (an exclusive lock of its open file description, over
// the whole file), then its number written into it. It
// holds until end() or its drop, which kill it, so that the kernel drops
// the lock as it does for a killed installer.
class LockHolder;

// A user other than root for a test's children to become: nobody.
struct OtherUser {
  uid_t uid = 0;
  gid_t group = 0;
};

// nobody's numbers, or why a test cannot run processes as nobody here.
[[nodiscard]] std::expected<OtherUser, std::string> user_nobody();

// For a child (plain calls only): opens `path`'s file read-only, as any
// user may try, and takes a read lock over the whole file without
// waiting; whether it holds one.
[[nodiscard]] bool read_lock_of(const std::string& path);

class LockHolder {
 public:
  // Waits until the child holds the lock; throws when it could not take it.
  [[nodiscard]] static LockHolder start(const std::string& path);
  // A share of the lock instead, as each installer that mounts media holds
  // one: a read lock over the whole file, made when it is missing; nothing
  // is written.
  [[nodiscard]] static LockHolder share(const std::string& path);
  // The child runs `hold` (the installer's own code that takes what is to
  // be held) and holds what it took; throws when `hold` says it failed.
  // The test may have threads: `hold` must not need a lock that another
  // thread held at the fork.
  [[nodiscard]] static LockHolder running(const std::function<bool()>& hold, std::string_view what);
  // The same in a child that drops to `user` (its groups too) before
  // `hold`.
  [[nodiscard]] static LockHolder running_as(const OtherUser& user, const std::function<bool()>& hold,
                                             std::string_view what);
  LockHolder(LockHolder&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  LockHolder& operator=(LockHolder&&) = delete;
  ~LockHolder() { end(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // SIGKILL, and the child reaped.
  void end();

 private:
  explicit LockHolder(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Why a tool cannot get a PID namespace of its own here (the emulator
// refuses the flag, no CAP_SYS_ADMIN), or empty when it can.
[[nodiscard]] std::string own_pid_namespaces_unavailable();

}  // namespace brannix::test
