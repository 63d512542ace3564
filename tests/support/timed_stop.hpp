#pragma once

// A stop requested once, from whichever thread first asks for it (a test
// server's connection thread, as its stall begins), with the moment it was
// requested, so that a test can tell what came after it; and a wait for a
// thread to sleep in poll(2), so that a stop can be timed to come while
// that thread waits on a silent peer rather than between two of its reads.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace brannix::test {

class TimedStop {
 public:
  using Clock = std::chrono::steady_clock;

  // The first call notes the moment and runs `stop` (which requests the
  // stop); later ones change nothing.
  void request(const std::function<void()>& stop) {
    std::lock_guard lock(mutex_);
    if (at_)
      return;
    at_ = Clock::now();
    stop();
  }

  [[nodiscard]] std::optional<Clock::time_point> at() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> at_;
};

// Waits, at most `bound`, until the thread `thread` of this process sleeps
// in poll(2) or ppoll(2) (as its /proc entry shows); whether it did.
[[nodiscard]] bool wait_until_polling(pid_t thread, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The same, and until this machine's TCP connections to `port` on the
// loopback have nothing left in their receive queues: the thread has read
// all a server on that port sent and waits for more (a thread seen in a
// poll it is about to leave for data already there is not yet waiting).
[[nodiscard]] bool wait_until_read_all(pid_t thread, std::uint16_t port,
                                       std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace brannix::test
