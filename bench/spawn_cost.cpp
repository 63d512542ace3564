// bench/spawn_cost [SPAWNS]: what starting one tool costs, as the command
// runner starts it (run_piped of `true`, output captured), plainly and as
// the first process of a PID namespace of its own, against what a C
// program would do (posix_spawnp and waitpid). Also the cost of one more
// fork, exit and wait: what an init of our own between the namespace and
// the tool would add to each namespaced spawn. Prints, for SPAWNS spawns
// each, the median time from start to reaped and the mean processor time
// (user and system, of this process and its children), in microseconds,
// with the ratio to posix_spawnp; the processor time holds up better on a
// loaded machine.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.hpp"

extern char** environ;

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

struct Cost {
  double median = 0;  // wall clock
  double processor = 0;  // mean user + system time
};

double processor_microseconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    for (const timeval& time : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  }
  return total;
}

Cost measure(int spawns, const std::function<bool()>& spawn) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(spawns));
  const double processor_start = processor_microseconds();
  for (int i = 0; i < spawns; ++i) {
    const auto start = Clock::now();
    if (!spawn()) {
      std::fprintf(stderr, "spawn_cost: a spawn failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return {times[times.size() / 2], (processor_microseconds() - processor_start) / spawns};
}

bool posix_spawn_true() {
  char name[] = "true";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0)
    return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fork_exit_wait() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid;
}

bool run_true(bool own_pid_namespace) {
  SpawnRequest request{{"true"}, {}, std::nullopt, false};
  request.own_pid_namespace = own_pid_namespace;
  const auto run = run_piped(request, [](std::string) {});
  return run && run->status.success();
}

}  // namespace

int main(int argc, char** argv) {
  const int spawns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  keep_spawn_environment();
  // One of each first: the program and the libraries in the page cache.
  (void)posix_spawn_true();
  (void)run_true(false);
  (void)run_true(true);
  const Cost limit = measure(spawns, posix_spawn_true);
  const Cost plain = measure(spawns, [] { return run_true(false); });
  const Cost own = measure(spawns, [] { return run_true(true); });
  const Cost extra_fork = measure(spawns, fork_exit_wait);
  fmt::print("{} spawns of `true` each, microseconds: median wall clock, mean processor time (ratios to "
             "posix_spawnp)\n",
             spawns);
  const auto row = [&](std::string_view name, const Cost& cost) {
    fmt::print("  {:<32} {:9.1f} ({:.2f})  {:9.1f} ({:.2f})\n", name, cost.median, cost.median / limit.median,
               cost.processor, cost.processor / limit.processor);
  };
  row("posix_spawnp + waitpid", limit);
  row("run_piped, plain", plain);
  row("run_piped, own PID namespace", own);
  row("fork + _exit + waitpid", extra_fork);
  fmt::print("  the namespace adds {:.1f} wall, {:.1f} processor; an init of our own would add about the last "
             "row\n",
             own.median - plain.median, own.processor - plain.processor);
  return 0;
}
