// bench/spawn_cost [SPAWNS [MIB...]]: what starting one tool costs, with
// MIB MiB touched and resident in this process (default 10 and 64; a fork
// copies the page tables of all of it): as the command runner starts it
// (run_piped of `true`, output captured), plainly, with a fed input (its
// output copied on a thread of its own) and as the first process of a PID
// namespace of its own; spawn_quiet and wait; against what a C program
// would do (posix_spawnp and waitpid) and fork + execve by hand. Also the
// cost of one more fork, exit and wait: what an init of our own between
// the namespace and the tool would add to each namespaced spawn; and that
// fork, exit and wait into a new PID namespace, the namespace's own cost.
// Prints, for SPAWNS spawns each, the median time from start to reaped and
// the mean processor time (user and system, of this process and its
// children), in microseconds, with the ratio to posix_spawnp. The variants
// take turns, spawn by spawn.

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
#include "paired_rounds.hpp"

extern char** environ;

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

struct Cost {
  double median = 0;     // wall clock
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

struct Variant {
  std::string_view name;
  std::function<bool()> spawn;
};

// The spawns of all variants in turn, so that a change in the machine's
// load falls on each alike.
std::vector<Cost> measure(int spawns, const std::vector<Variant>& variants) {
  std::vector<std::vector<double>> times(variants.size());
  std::vector<double> processor(variants.size(), 0.0);
  for (int i = 0; i < spawns; ++i)
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const double processor_start = processor_microseconds();
      const auto start = Clock::now();
      if (!variants[v].spawn()) {
        std::fprintf(stderr, "spawn_cost: a spawn failed (%s)\n", std::string(variants[v].name).c_str());
        std::exit(1);
      }
      times[v].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      processor[v] += processor_microseconds() - processor_start;
    }
  std::vector<Cost> costs;
  for (std::size_t v = 0; v < variants.size(); ++v)
    costs.push_back({bench::median(times[v]), processor[v] / spawns});
  return costs;
}

char true_name[] = "true";
char* true_argv[] = {true_name, nullptr};

bool reaped_well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool posix_spawn_true() {
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, true_argv, environ) != 0)
    return false;
  return reaped_well(pid);
}

bool fork_execve_true(const char* path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(path, true_argv, environ);
    ::_exit(127);
  }
  return reaped_well(pid);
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

bool run_true(bool own_pid_namespace, bool fed) {
  SpawnRequest request{{"true"}, {}, std::nullopt, fed};
  request.own_pid_namespace = own_pid_namespace;
  const auto run = fed ? run_piped(
                             request, [](std::string) {}, [](int) -> Result<void> { return {}; })
                       : run_piped(request, [](std::string) {});
  return run && run->status.success() && run->fed;
}

bool spawn_quiet_true() {
  const std::string argv[] = {"true"};
  const auto status = run_quiet(argv);
  return status && status->success();
}

// This process's resident size now, in MiB.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void one_size(int spawns, std::size_t mib) {
  // Resident and dirty, as the installer's heap is.
  std::vector<char> resident(mib << 20);
  for (std::size_t at = 0; at < resident.size(); at += 4096)
    resident[at] = static_cast<char>(at);
  const std::vector<Variant> variants = {
      {"posix_spawnp + waitpid", posix_spawn_true},
      {"fork + execve + waitpid", [] { return fork_execve_true("/usr/bin/true"); }},
      {"spawn_quiet + wait", spawn_quiet_true},
      {"run_piped, plain", [] { return run_true(false, false); }},
      {"run_piped, fed", [] { return run_true(false, true); }},
      {"run_piped, own PID namespace", [] { return run_true(true, false); }},
      {"fork + _exit + waitpid", fork_exit_wait},
      {"the same into a new PID namespace", clone_exit_wait},
  };
  // One of each first: the program and the libraries in the page cache.
  for (const Variant& variant : variants)
    (void)variant.spawn();
  fmt::print("{} MiB touched ({:.1f} MiB resident), {} spawns of `true` each: {}\n", mib, resident_mib(), spawns,
             bench::machine_state());
  const std::vector<Cost> costs = measure(spawns, variants);
  const Cost& limit = costs[0];
  fmt::print("  microseconds: median wall clock, mean processor time (ratios to posix_spawnp)\n");
  for (std::size_t v = 0; v < variants.size(); ++v)
    fmt::print("  {:<34} {:9.1f} ({:.2f})  {:9.1f} ({:.2f})\n", variants[v].name, costs[v].median,
               costs[v].median / limit.median, costs[v].processor, costs[v].processor / limit.processor);
  const Cost& plain = costs[3];
  const Cost& fed = costs[4];
  const Cost& own = costs[5];
  fmt::print(
      "  the namespace adds {:.1f} wall, {:.1f} processor; the fed run's output thread {:.1f} wall; an init of "
      "our own would add about a fork + _exit + waitpid\n",
      own.median - plain.median, own.processor - plain.processor, fed.median - plain.median);
  fmt::print("  {}\n", bench::machine_state());
}

}  // namespace

int main(int argc, char** argv) {
  const int spawns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty())
    sizes = {10, 64};
  keep_spawn_environment();
  for (const std::size_t mib : sizes)
    one_size(spawns, mib);
  return 0;
}
