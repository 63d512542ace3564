#pragma once

// A guard for tests of code that must not block on a FIFO: the work runs
// on a thread of its own, and an open that blocks on one of the FIFOs
// (the fault under test) is released by opening their other ends, so that
// the test fails instead of hanging.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace brannix::test {

// Runs `work` and waits for it for at most `bound`; true when it ended in
// that time. Past it, the FIFOs' write ends are opened and closed again
// (for a reader that waits), and their read ends opened, kept open and
// drained (for a writer that waits, which then writes into the pipe, not
// into a closed one) until the work has ended.
template <class Work>
bool ends_within(std::chrono::seconds bound, const std::vector<std::filesystem::path>& fifos, Work work) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(bound) == std::future_status::ready;
  std::vector<int> read_ends;
  if (!in_time)
    for (const auto& fifo : fifos)
      if (const int end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); end >= 0)
        read_ends.push_back(end);
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& fifo : fifos)
      if (const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); end >= 0)
        ::close(end);
    // Drained, so that a writer never waits for room.
    char drained[4096];
    for (const int end : read_ends)
      while (::read(end, drained, sizeof drained) > 0) {
      }
  }
  worker.join();
  for (const int end : read_ends)
    ::close(end);
  return in_time;
}

}  // namespace brannix::test
