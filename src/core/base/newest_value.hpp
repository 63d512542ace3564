#pragma once

// The newest of a stream of values, for a frontend that only ever needs
// the latest state copy: a writer replaces what waits instead of queueing
// behind it, so however fast copies come and however long the frontend
// stalls, at most one waits. A writer that finds the slot empty learns so,
// and can wake (or post one taker to) the reader.

#include <mutex>
#include <optional>
#include <utility>

namespace brannix {

template <typename T>
class NewestValue {
 public:
  // True when the slot was empty, so the caller has to wake the reader.
  // Once closed the value is dropped and the answer is false.
  bool put(T value) {
    std::lock_guard lock(mutex);
    if (closed)
      return false;
    const bool was_empty = !value_.has_value();
    value_ = std::move(value);
    return was_empty;
  }

  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value_, std::nullopt);
  }

  // For a reader that has gone: drops what waits and every later value.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    value_.reset();
  }

 private:
  std::mutex mutex;
  std::optional<T> value_;
  bool closed = false;
};

}  // namespace brannix
