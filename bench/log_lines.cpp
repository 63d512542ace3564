// bench/log_lines [LINES [ROUNDS]]: log lines through a Controller with
// no, one and two listeners that keep the newest copy of the state each, as
// the two frontends do, against the limit: the same lines kept, the newest
// 500, in a deque under a lock. Prints lines per second (medians) and the
// time ratio of each to the limit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/controller/controller.hpp"
#include "options.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

// Where a frontend's listener leaves the newest copy for its own thread.
struct NewestCopy {
  std::mutex mutex;
  std::optional<InstallerState> state;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Lines as a child's output gives them, of a realistic length.
std::vector<std::string> sample_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i)
    lines.push_back(
        fmt::format("At subvol @minimal_42_stock: write usr/lib/modules/6.1.0-brannix/kernel/file-{}.ko", i));
  return lines;
}

// Seconds for `count` lines through a Controller with `listeners` listeners.
double through_controller(const std::vector<std::string>& lines, std::size_t count, int listeners) {
  auto controller = Controller::create(Options::defaults());
  std::vector<NewestCopy> copies(static_cast<std::size_t>(listeners));
  for (NewestCopy& copy : copies)
    controller->subscribe([&copy](InstallerState state) {
      std::lock_guard lock(copy.mutex);
      copy.state = std::move(state);
    });
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i)
    controller->log(lines[i % lines.size()]);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for `count` lines into a bounded deque under a lock.
double into_deque(const std::vector<std::string>& lines, std::size_t count) {
  std::mutex mutex;
  std::deque<std::string> kept;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = lines[i % lines.size()];
    std::lock_guard lock(mutex);
    if (kept.size() == log_capacity)
      kept.pop_front();
    kept.push_back(std::move(line));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (count == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [LINES [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const auto lines = sample_lines();
  // Interleaved, so that a change of the machine's load meets every row.
  std::vector<double> limit;
  std::vector<std::vector<double>> controller(3);
  for (int round = 0; round < rounds; ++round) {
    limit.push_back(into_deque(lines, count));
    for (int listeners = 0; listeners < 3; ++listeners)
      controller[static_cast<std::size_t>(listeners)].push_back(through_controller(lines, count, listeners));
  }
  const double floor = median(limit);
  std::printf("%zu log lines, %d rounds, medians:\n", count, rounds);
  const char* names[] = {"no listener", "one listener", "two listeners"};
  for (std::size_t i = 0; i < 3; ++i) {
    const double seconds = median(controller[i]);
    std::printf("  Controller, %-13s %10.0f lines/s, ratio to the limit %.2f\n", names[i], count / seconds,
                seconds / floor);
  }
  std::printf("  limit: a locked deque of the newest %zu lines, %.0f lines/s\n", log_capacity, count / floor);
  return 0;
}
