#pragma once

// Callbacks posted from any thread for the terminal UI thread to run. The
// toolkit gives its loop a hook that runs on the UI thread between events;
// the hook drains this queue there. Posting never blocks on the UI, and
// after the frontend has ended posts are refused and dropped.

#include <deque>
#include <functional>
#include <mutex>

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

}  // namespace brannix
