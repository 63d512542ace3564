/*
 * Holds a one-time stop request that kills every registered process group and wakes waiters
 * through an eventfd that stays readable afterwards. A Stop built from another forwards every call
 * to its root, so nested stops share one signal and one group list. Tools register their group
 * with enter before running and leave once reaped. StopAfter runs a timer thread that requests its
 * own stop with SIGKILL at its deadline, or with an outer stop's signal; its destructor wakes and
 * joins that thread.
 */
#include "core/base/stop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"

namespace brannix {

Stop::Stop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait could learn of the stop; only a process out of
  // descriptors at its start lacks one.
  if (!wake_)
    die(fmt::format("stop: create its wake-up descriptor: {}", os_error_text(errno)));
}

// Always points at the root, never a chain: a Stop made from a derived one takes that one's
// whole_.
Stop::Stop(Stop& whole) : whole_(whole.whole_ != nullptr ? whole.whole_ : &whole) {}

bool Stop::request(int signal) {
  if (whole_ != nullptr)
    return whole_->request(signal);
  std::lock_guard lock(mutex_);
  // Only the first request counts; a later one returns false and keeps the first signal number.
  if (signal_)
    return false;
  signal_ = signal;
  // Under the same mutex as enter, so no group can register between this kill loop and the signal
  // being set.
  for (const pid_t group : groups_)
    (void)::kill(-group, SIGKILL);
  // Never read back: the descriptor stays readable for every later poll.
  (void)::eventfd_write(wake_.get(), 1);
  return true;
}

std::optional<int> Stop::signal() const {
  if (whole_ != nullptr)
    return whole_->signal();
  std::lock_guard lock(mutex_);
  return signal_;
}

Result<void> Stop::look() const {
  if (const std::optional<int> number = signal())
    return fail(fmt::format("interrupted by signal {}", *number));
  return {};
}

Result<void> Stop::end_work_if_requested() {
  auto stopped = look();
  // Records that a caller gave up its work because of the request.
  if (!stopped)
    ended_work_.store(true);
  return stopped;
}

bool Stop::wait_for(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (signal())
      return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // Sleeping left + 1 ms makes the next round land past the deadline even though duration_cast
    // dropped the fraction; 60 s caps the int timeout.
    pollfd wake{wake_fd(), POLLIN, 0};
    // A failed poll (EINTR) only shortens this round.
    (void)::poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
  }
}

StopAfter::StopAfter(std::chrono::milliseconds bound, Stop* within)
    : ending_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ending_)
    die(fmt::format("bounded stop: create its end descriptor: {}", os_error_text(errno)));
  // Requested already: no tool of it starts at all.
  if (within != nullptr)
    if (const std::optional<int> signal = within->signal())
      (void)stop_.request(*signal);
  timer_ = std::thread([this, bound, within] {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // With no outer stop, poll ignores the -1 entry; an outer stop's eventfd stays readable after
    // its request, so the next round reads its signal.
    pollfd watched[2] = {{ending_.get(), POLLIN, 0}, {within != nullptr ? within->wake_fd() : -1, POLLIN, 0}};
    for (;;) {
      if (within != nullptr) {
        if (const std::optional<int> signal = within->signal()) {
          (void)stop_.request(*signal);
          return;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        expired_.store(true);
        (void)stop_.request(SIGKILL);
        return;
      }
      // A failed poll (EINTR) only shortens this round.
      const int ready = ::poll(watched, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
      // Only the ending descriptor ends the thread here; a wake from the outer stop loops back to
      // the signal check.
      if (ready > 0 && (watched[0].revents & POLLIN) != 0)
        return;
    }
  });
}

StopAfter::~StopAfter() {
  // Never read back: the timer sees it in every round.
  (void)::eventfd_write(ending_.get(), 1);
  timer_.join();
}

std::string did_not_end_within(std::string_view command_line, std::chrono::milliseconds bound) {
  // 5000 ms reads "5 s"; 1500 ms reads "1500 ms".
  if (bound.count() % 1000 == 0)
    return fmt::format("`{}` did not end within {} s", command_line, bound.count() / 1000);
  return fmt::format("`{}` did not end within {} ms", command_line, bound.count());
}

Result<void> end_work_if_stopped(Stop* stop) {
  if (stop == nullptr)
    return {};
  return stop->end_work_if_requested();
}

Result<void> sleep_unless_stopped(Stop* stop, std::chrono::milliseconds duration) {
  if (stop == nullptr) {
    std::this_thread::sleep_for(duration);
    return {};
  }
  (void)stop->wait_for(duration);
  return stop->end_work_if_requested();
}

bool Stop::enter(pid_t group) {
  if (whole_ != nullptr)
    return whole_->enter(group);
  std::lock_guard lock(mutex_);
  // False tells the caller to kill the group itself, since request's kill loop has already run.
  if (signal_)
    return false;
  groups_.push_back(group);
  return true;
}

void Stop::leave(pid_t group) {
  if (whole_ != nullptr)
    return whole_->leave(group);
  std::lock_guard lock(mutex_);
  std::erase(groups_, group);
}

}  // namespace brannix
