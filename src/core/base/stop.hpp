#pragma once

// The stop, and the sleep that ends at it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

// The stop of one operation: of its tools and of its waits. Each child
// started with it is registered while it runs; request() kills the process
// group of every registered child (SIGKILL: the tool and what it started in
// its group; with a PID namespace of its own, the namespace goes with the
// tool), and a child started after the request is killed as soon as it
// exists. A wait (a download's poll, a wait for a device) watches its wake
// descriptor and ends at the request with end_work_if_requested()'s error.
//
// One operation's share of it (Stop(Stop& whole)) is requested with the
// whole stop and keeps, for that operation alone, whether the stop ended
// any of the work it was handed: whether its failure is the stop's is that
// value, never its text.
class Stop {
 public:
  Stop();
  // The share of one operation: its request, looks, wake-up and kills are
  // the whole stop's. `whole` must outlive it.
  explicit Stop(Stop& whole);
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // The first request counts (and returns true); later ones change
  // nothing.
  bool request(int signal);
  // The signal of the request, once there was one.
  [[nodiscard]] std::optional<int> signal() const;
  // "interrupted by signal {}" once the stop was requested. A look only:
  // it records nothing.
  [[nodiscard]] Result<void> look() const;
  // The same, for a step, read or wait that the stop ends here: once the
  // stop was requested, it is recorded that the stop ended work handed
  // this stop (ended_work()), and the work fails with look()'s error.
  [[nodiscard]] Result<void> end_work_if_requested();
  // Readable from the request on, for good (close-on-exec), so that a poll
  // that watches it too wakes at the stop.
  [[nodiscard]] int wake_fd() const { return whole().wake_.get(); }
  // Waits up to `timeout` for the request; true once there was one.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;
  // Whether the stop ended work handed this stop: a step, read or wait
  // that end_work_if_requested() ended, or a tool it killed.
  [[nodiscard]] bool ended_work() const { return ended_work_.load(); }

  // For the spawn helper: registers a started child's group; false (and
  // nothing registered) when the stop was already requested.
  [[nodiscard]] bool enter(pid_t group);
  // Called once the child has ended, before it is reaped, so that its
  // group's number cannot have been reused when request() kills it.
  void leave(pid_t group);
  // For the spawn helper: a tool started with this stop was killed by it.
  void note_killed() { ended_work_.store(true); }

 private:
  [[nodiscard]] const Stop& whole() const { return whole_ != nullptr ? *whole_ : *this; }

  Stop* whole_ = nullptr;
  std::atomic<bool> ended_work_{false};
  mutable std::mutex mutex_;
  std::optional<int> signal_;
  std::vector<pid_t> groups_;
  Fd wake_;
};

// A stop of its own that is requested by itself once `bound` has passed,
// for a tool that must end although the operation's stop does not reach
// it (the clean-up after that stop): its tools' groups are killed then.
// With `within` (the operation's stop, which must outlive it), it is also
// requested, with that signal, as soon as `within` is: a tool that may
// hang (a mount, an unmount) ends at the bound or at the stop, whichever
// comes first. The timer ends with it.
class StopAfter {
 public:
  explicit StopAfter(std::chrono::milliseconds bound, Stop* within = nullptr);
  ~StopAfter();
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  [[nodiscard]] Stop& stop() { return stop_; }
  // Whether the bound has passed (its tools were killed then); not set by
  // a request of `within`.
  [[nodiscard]] bool expired() const { return expired_.load(); }

 private:
  Stop stop_;
  std::atomic<bool> expired_{false};
  // Readable once the StopAfter is dropped: the timer's end.
  Fd ending_;
  std::thread timer_;
};

// How long a mount or an unmount of the installer's may take before its
// process group is killed: far more than the mount or unmount of a sound
// filesystem needs.
inline constexpr std::chrono::seconds mount_tool_bound{30};

// Why a tool was given up at its bound: "`{command line}` did not end
// within {} s" (in ms for a bound of no whole seconds).
[[nodiscard]] std::string did_not_end_within(std::string_view command_line, std::chrono::milliseconds bound);

// end_work_if_requested() of the stop, when there is one.
[[nodiscard]] Result<void> end_work_if_stopped(Stop* stop);

// Sleeps for `duration`; a stop requested before or meanwhile ends the
// sleep at once as end_work_if_requested() does. Without a stop, a plain
// sleep.
[[nodiscard]] Result<void> sleep_unless_stopped(Stop* stop, std::chrono::milliseconds duration);

}  // namespace brannix
