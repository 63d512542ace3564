#pragma once

// Rounds that compare fairly on a shared machine: every side runs once per
// round, the order rotated from round to round so that none always runs
// first (right after the clean-up of the one before, or on a warm cache),
// the machine settled before each side outside the clock, the load shown
// with every round, and each ratio taken within its round (the median of
// the per-round ratios), so that a burst of load elsewhere weighs on both
// sides of the ratio it falls into.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brannix::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 0)
    return (values[middle - 1] + values[middle]) / 2;
  return values[middle];
}

// The median of the ratios a[i] / b[i], round by round.
inline double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    ratios.push_back(a[i] / b[i]);
  return median(std::move(ratios));
}

// The per-round larger of two sides, as the floor a third is measured
// against.
inline std::vector<double> larger_of(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    out.push_back(std::max(a[i], b[i]));
  return out;
}

// The 1-minute load average.
inline double load_now() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

// "load 3.12 2.80 2.51, 2 CPUs allowed": what the figures were taken under.
inline std::string machine_state() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  file >> one >> five >> fifteen;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  char text[96];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f, %d CPUs allowed", one, five, fifteen, cpus);
  return text;
}

// This process's peak resident size in MiB (VmHWM), 0 when unknown. Unlike
// getrusage's, it counts only this program's memory: a process started by
// fork and exec from a large parent inherits that parent's peak there.
inline double peak_resident_mib() {
  std::ifstream file("/proc/self/status");
  std::string line;
  while (std::getline(file, line))
    if (line.starts_with("VmHWM:"))
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

struct Side {
  std::string name;
  std::function<bool()> run;  // false when it failed
};

// seconds[side][round], in the order the sides were given.
struct RoundTimes {
  std::vector<std::vector<double>> seconds;
};

// Runs each side once per round; round r starts with side r mod n and goes
// on in the given order. `settle` runs before every side, off the clock.
// Prints one line per round (each side's time and the load); nothing when a
// side failed, after saying which.
inline std::optional<RoundTimes> run_rounds(int rounds, const std::vector<Side>& sides,
                                            const std::function<void()>& settle) {
  using Clock = std::chrono::steady_clock;
  RoundTimes times{std::vector<std::vector<double>>(sides.size())};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t step = 0; step < sides.size(); ++step) {
      const std::size_t index = (static_cast<std::size_t>(round) + step) % sides.size();
      settle();
      const auto start = Clock::now();
      const bool ok = sides[index].run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "error: %s failed in round %d\n", sides[index].name.c_str(), round + 1);
        return std::nullopt;
      }
      times.seconds[index].push_back(seconds);
    }
    std::printf("  round %d (load %.2f):", round + 1, load_now());
    for (std::size_t index = 0; index < sides.size(); ++index)
      std::printf("%s %s %.3f s", index == 0 ? "" : ",", sides[index].name.c_str(), times.seconds[index].back());
    std::printf("\n");
    std::fflush(stdout);
  }
  return times;
}

}  // namespace brannix::bench
