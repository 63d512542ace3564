// bench/spawn_cost [SPAWNS]: what starting one tool costs, as the command
// runner starts it (run_piped of `true`, output captured), plainly and as
// the first process of a PID namespace of its own, against what a C
// program would do (posix_spawnp and waitpid). Also the cost of one more
// fork, exit and wait: what an init of our own between the namespace and
// the tool would add to each namespaced spawn; and that fork, exit and
// wait into a new PID namespace, the namespace's own cost. Prints, for SPAWNS spawns
// each, the median time from start to reaped and the mean processor time
// (user and system, of this process and its children), in microseconds,
// with the ratio to posix_spawnp. The variants take turns, spawn by spawn.

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// The spawns of all variants in turn, so that a change in the machine's
// load falls on each alike.
std::vector<Cost> measure(int spawns, const std::vector<std::function<bool()>>& variants) {
  std::vector<std::vector<double>> times(variants.size());
  std::vector<double> processor(variants.size(), 0.0);
  for (int i = 0; i < spawns; ++i)
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const double processor_start = processor_microseconds();
      const auto start = Clock::now();
      if (!variants[v]()) {
        std::fprintf(stderr, "spawn_cost: a spawn failed\n");
        std::exit(1);
      }
      times[v].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      processor[v] += processor_microseconds() - processor_start;
    }
  std::vector<Cost> costs;
  for (std::size_t v = 0; v < variants.size(); ++v) {
    std::ranges::sort(times[v]);
    costs.push_back({times[v][times[v].size() / 2], processor[v] / spawns});
  }
  return costs;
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

// The namespace alone: made, entered by one process that exits, and torn
// down, without an exec.
bool clone_exit_wait() {
  const long pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  return pid > 0 && ::waitpid(static_cast<pid_t>(pid), &status, 0) == pid;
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
  const std::vector<Cost> costs =
      measure(spawns, {posix_spawn_true, [] { return run_true(false); }, [] { return run_true(true); }, fork_exit_wait,
                       clone_exit_wait});
  const Cost& limit = costs[0];
  const Cost& plain = costs[1];
  const Cost& own = costs[2];
  const Cost& extra_fork = costs[3];
  const Cost& namespace_alone = costs[4];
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
  row("the same into a new PID namespace", namespace_alone);
  fmt::print("  the namespace adds {:.1f} wall, {:.1f} processor; an init of our own would add about a fork + "
             "_exit + waitpid\n",
             own.median - plain.median, own.processor - plain.processor);
  return 0;
}
