#pragma once

// A guard for tests of code that must not block on a FIFO: the work runs
// on a thread of its own, and an open that blocks on one of the FIFOs
// (the fault under test) is released by opening their write ends, so that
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
// until the work has ended.
template <class Work>
bool ends_within(std::chrono::seconds bound, const std::vector<std::filesystem::path>& fifos, Work work) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(bound) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    for (const auto& fifo : fifos)
      if (const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); end >= 0)
        ::close(end);
  worker.join();
  return in_time;
}

}  // namespace brannix::test
