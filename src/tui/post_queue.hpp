#pragma once

// Callbacks posted from any thread for the terminal UI thread to run. The
// toolkit gives its loop a hook that runs on the UI thread between events;
// the hook drains this queue there. Posting never blocks on the UI, and
// after the frontend has ended posts are refused and dropped.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace brannix {

class PostQueue {
 public:
  using Callback = std::function<void()>;

  // False (and the callback is dropped) once the queue is closed.
  bool post(Callback callback);

  // Runs every callback posted before the call, in the order posted, on
  // the calling thread; callbacks posted meanwhile wait for the next
  // drain. Returns how many ran.
  std::size_t drain();

  // Refuses every later post and drops what is waiting.
  void close();

 private:
  std::mutex mutex;
  std::deque<Callback> waiting;
  bool closed = false;
};

// The newest of a stream of values, for a UI that only ever needs the
// latest: a writer that finds the slot empty posts one callback that takes
// whatever is newest when it runs; writers that find it full only replace
// the value. However fast values come, at most one callback waits.
template <typename T>
class NewestValue {
 public:
  // True when the slot was empty, so the caller has to post a taker.
  bool put(T value) {
    std::lock_guard lock(mutex);
    const bool was_empty = !value_.has_value();
    value_ = std::move(value);
    return was_empty;
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex;
  std::optional<T> value_;
};

}  // namespace brannix
