#include "tui/post_queue.hpp"

#include <utility>

namespace brannix {

bool PostQueue::post(Callback callback) {
  const std::lock_guard lock(mutex);
  if (closed)
    return false;
  waiting.push_back(std::move(callback));
  return true;
}

std::size_t PostQueue::drain() {
  std::deque<Callback> batch;
  {
    const std::lock_guard lock(mutex);
    batch.swap(waiting);
  }
  // Run without the lock: a callback may post, and a poster must never
  // wait for the UI.
  for (auto& callback : batch)
    callback();
  return batch.size();
}

void PostQueue::close() {
  std::deque<Callback> dropped;
  const std::lock_guard lock(mutex);
  closed = true;
  dropped.swap(waiting);
}

}  // namespace brannix
