// bench/spawn [ROUNDS [MIB...]]: what starting one tool costs, in ms per
// start of `true`, with MIB MiB resident and touched in this process
// (default 10 and 64; a fork copies the page tables of all of it): the
// spawn helper (spawn_quiet and wait), the whole run of a logged command
// (run_piped: output pipes, their copy, the wait), the same with a fed
// input (its output copy on a thread of its own), a tool run first in a
// PID namespace of its own where the helper offers that, against fork +
// execve and posix_spawn by hand. Each round starts every way BATCH times,
// the ways' order rotated from round to round; prints every round with
// the load and the medians.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "paired_rounds.hpp"

extern char** environ;

namespace {

using namespace brannix;

constexpr int batch = 50;

bool wait_success(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

char* true_argv[] = {const_cast<char*>("true"), nullptr};

bool by_fork(const char* path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(path, true_argv, environ);
    ::_exit(127);
  }
  return pid > 0 && wait_success(pid);
}

bool by_posix_spawn(const char* path) {
  pid_t pid = -1;
  return ::posix_spawn(&pid, path, nullptr, nullptr, true_argv, environ) == 0 && wait_success(pid);
}

bool by_helper(const std::vector<std::string>& argv) {
  const auto status = run_quiet(argv);
  return status && status->success();
}

bool by_run(const SpawnRequest& request) {
  const auto run = request.pipe_input ? run_piped(
                                            request, [](std::string) {}, [](int) -> Result<void> { return {}; })
                                      : run_piped(request, [](std::string) {});
  return run && run->status.success() && run->fed;
}

// The request of a tool that runs first in a PID namespace of its own,
// where the spawn helper has that choice.
template <class Request>
bool with_own_namespace(Request& request) {
  if constexpr (requires { request.own_pid_namespace; }) {
    request.own_pid_namespace = true;
    return true;
  }
  return false;
}

// This process's resident size now.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int one_size(int rounds, std::size_t mib) {
  // Resident and dirty, as the installer's heap is.
  std::vector<char> resident(mib << 20);
  for (std::size_t at = 0; at < resident.size(); at += 4096)
    resident[at] = static_cast<char>(at);
  const std::string path = "/usr/bin/true";
  const std::vector<std::string> argv = {"true"};
  const SpawnRequest plain{argv, {}, {}, false};
  const SpawnRequest fed{argv, {}, {}, true};
  SpawnRequest namespaced{argv, {}, {}, false};
  const bool has_namespace = with_own_namespace(namespaced);
  const auto repeat = [](auto start) {
    return [start] {
      for (int i = 0; i < batch; ++i)
        if (!start())
          return false;
      return true;
    };
  };
  std::vector<bench::Side> sides = {
      {"spawn_quiet", repeat([&] { return by_helper(argv); })},
      {"run_piped", repeat([&] { return by_run(plain); })},
      {"run_piped fed", repeat([&] { return by_run(fed); })},
      {"fork+execve", repeat([&] { return by_fork(path.c_str()); })},
      {"posix_spawn", repeat([&] { return by_posix_spawn(path.c_str()); })},
  };
  if (has_namespace)
    sides.push_back({"run_piped own PID namespace", repeat([&] { return by_run(namespaced); })});
  std::printf("%zu MiB touched (%.1f MiB resident), %d rounds of %d starts each: %s\n", mib, resident_mib(), rounds,
              batch, bench::machine_state().c_str());
  const auto times = bench::run_rounds(rounds, sides, [] {});
  if (!times)
    return 1;
  std::printf("%zu MiB resident, ms per start (medians):\n", mib);
  for (std::size_t side = 0; side < sides.size(); ++side)
    std::printf("  %-28s %.3f\n", sides[side].name.c_str(), bench::median(times->seconds[side]) * 1000.0 / batch);
  if (!has_namespace)
    std::printf("  (this spawn helper has no PID namespace of its own)\n");
  std::printf("  %s\n", bench::machine_state().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty())
    sizes = {10, 64};
  for (const std::size_t mib : sizes)
    if (const int status = one_size(rounds, mib); status != 0)
      return status;
  return 0;
}
