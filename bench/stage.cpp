// bench/stage [SIZE_MIB [ROUNDS]]: verify-first staging of one large
// artifact, from a local file and from the local test server
// (brannix-http-serve), and a stream-mode write of it from the server at
// an offset of a target, against the same work by hand, the digest taken
// by OpenSSL in a process substitution that is waited for:
//   tee >(openssl dgst -sha256) < source > copy; sync copy
//   curl -s URL | tee >(openssl dgst -sha256) > copy; sync copy
//   curl -s URL | tee >(openssl dgst -sha256) | dd of=target bs=8K conv=notrunc,fsync
// and against the pure transfer, the limit of each:
//   cat < source > copy; sync copy
//   curl -s -o copy URL; sync copy
//   curl -s -o /dev/null URL
// and the stream write also against `openssl dgst -sha256 < source`: where
// the digest of the same bytes takes longer than their transfer, it is the
// floor of an in-line check. The sides' order rotates each round, with a
// sync before each. Each installer run is a child process, so its peak
// resident size is its own. Prints every round with the load, the medians,
// the medians of the per-round ratios and the largest peak RSS. The work
// files go to $BENCH_DIR (default /var/tmp; the figures of record use a
// tmpfs).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/install/boot_images.hpp"
#include "core/install/progress.hpp"
#include "core/stage/staging.hpp"
#include "options.hpp"
#include "paired_rounds.hpp"

extern char** environ;

namespace {

using namespace brannix;
namespace fs = std::filesystem;

class QuietSink final : public InstallSink {
 public:
  void log(std::string) override {}
  void set_progress(float) override {}
};

// Runs `body` in a child; false when the child failed. `peak_kib` grows to
// the child's peak resident size.
bool timed_child(const std::function<int()>& body, long& peak_kib) {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(body());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  peak_kib = std::max(peak_kib, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int shell(const std::string& script) {
  return std::system(fmt::format("/bin/bash -c '{}' >/dev/null", script).c_str()) == 0 ? 0 : 1;
}

int stage_one(const Artifact& artifact, const fs::path& cache) {
  Options options;
  options.dry_run = false;
  options.cache_dir = cache.string();
  QuietSink sink;
  Progress progress(artifact.size);
  auto staged = stage_artifacts(InstallContext{options, sink}, {artifact}, progress);
  if (!staged) {
    std::fprintf(stderr, "staging failed: %s\n", staged.error().c_str());
    return 1;
  }
  return 0;
}

// Stream mode: the image straight from its location onto the target.
int stream_one(const Artifact& artifact, const fs::path& target) {
  Options options;
  options.dry_run = false;
  options.fetch = FetchMode::Stream;
  QuietSink sink;
  ByteProgress bytes("writing recovery image", sink, artifact.size, 0.0f, 1.0f);
  const ImageRef image{artifact.location, artifact.sha256, artifact.origin, artifact.size};
  auto written = write_at_offset(InstallContext{options, sink}, "recovery image", image, target.string(),
                                 target.string(), 0, true, bytes);
  if (!written || !written->sound()) {
    std::fprintf(stderr, "stream write failed: %s\n", written ? "mismatch" : written.error().c_str());
    return 1;
  }
  return 0;
}

// brannix-http-serve over `root`: its pid, the base URL and the pipe that
// keeps it running (it stops when its input ends).
struct Server {
  pid_t pid = -1;
  std::string url;
  int input = -1;
};

Server start_server(const std::string& program, const fs::path& root) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string root_text = root.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--root"),
                             const_cast<char*>(root_text.c_str()), nullptr};
  Server server;
  if (posix_spawn(&server.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  server.input = in[1];
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    server.url.push_back(c);
  ::close(out[0]);
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* bench_dir = std::getenv("BENCH_DIR");
  const fs::path work = fs::path(bench_dir ? bench_dir : "/var/tmp") / fmt::format("brannix-bench-stage-{}", getpid());
  fs::create_directories(work / "served");
  const fs::path source = work / "served" / "minimal_42_stock_pack.zst";
  if (shell(fmt::format("head -c {}M /dev/urandom > {}", size_mib, source.string())) != 0)
    return 1;
  const Server server = start_server(BRANNIX_HTTP_SERVE, work / "served");
  const std::uint64_t size = fs::file_size(source);

  // The published digest, as a manifest gives it.
  std::string digest;
  if (FILE* pipe = ::popen(fmt::format("sha256sum {}", source.string()).c_str(), "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, pipe))
      digest.assign(line, 64);
    ::pclose(pipe);
  }
  const Artifact local{"Minimal (full)",
                       source.string(),
                       source.filename().string(),
                       digest,
                       Origin::local(source.parent_path().string()),
                       size};
  Artifact served = local;
  served.location = server.url + "/" + source.filename().string();
  served.origin = Origin::server();

  const fs::path cache = work / "cache";
  const fs::path copy = work / "copy";
  // The digest by hand: OpenSSL reading a process substitution on fd 3,
  // closed and waited for before the clock stops.
  const std::string hash_open = "exec 3> >(openssl dgst -sha256 >/dev/null); hash=$!";
  const std::string hash_wait = "exec 3>&-; wait $hash";
  // A target file as large as the image (written in place, never truncated).
  const fs::path target = work / "target";
  if (shell(fmt::format("truncate -s {} {}", size, target.string())) != 0)
    return 1;
  long ours_peak = 0;
  long theirs_peak = 0;
  const auto ours = [&](std::function<int()> body) {
    return [&ours_peak, body] { return timed_child(body, ours_peak); };
  };
  const auto theirs = [&](std::string script) {
    return [&theirs_peak, script] { return timed_child([&] { return shell(script); }, theirs_peak); };
  };
  // Sides 0-2 stage the local file, 3-5 stage from the server, 6-9 are the
  // stream write, its hand pipe, the pure transfer and the SHA-256 of the
  // same bytes.
  const std::vector<bench::Side> sides = {
      {"stage file", ours([&] { return stage_one(local, cache); })},
      {"tee+openssl", theirs(fmt::format("{}; tee /dev/fd/3 < {} > {}; {}; sync {}", hash_open, source.string(),
                                         copy.string(), hash_wait, copy.string()))},
      {"cat", theirs(fmt::format("cat < {} > {}; sync {}", source.string(), copy.string(), copy.string()))},
      {"stage server", ours([&] { return stage_one(served, cache); })},
      {"curl|tee+openssl", theirs(fmt::format("{}; curl -s {} | tee /dev/fd/3 > {}; {}; sync {}", hash_open,
                                              served.location, copy.string(), hash_wait, copy.string()))},
      {"curl -o", theirs(fmt::format("curl -s -o {} {}; sync {}", copy.string(), served.location, copy.string()))},
      {"stream", ours([&] { return stream_one(served, target); })},
      {"curl|tee+openssl|dd",
       theirs(fmt::format("{}; curl -s {} | tee /dev/fd/3 | dd of={} bs=8K conv=notrunc,fsync status=none; {}",
                          hash_open, served.location, target.string(), hash_wait))},
      {"curl >/dev/null", theirs(fmt::format("curl -s -o /dev/null {}", served.location))},
      {"openssl dgst", theirs(fmt::format("openssl dgst -sha256 < {} >/dev/null", source.string()))},
  };
  std::printf("staging (local file, local server) and a stream write of %llu MiB, %d rounds: %s\n",
              static_cast<unsigned long long>(size_mib), rounds, bench::machine_state().c_str());
  // Earlier sides' copies gone and their dirty pages written back first,
  // not into this side's flush.
  const auto times = bench::run_rounds(rounds, sides, [&] {
    std::error_code ignored;
    fs::remove(copy, ignored);
    ::sync();
  });
  ::close(server.input);
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  fs::remove_all(work);
  if (!times)
    return 1;

  using bench::median;
  using bench::paired_ratio;
  const auto& t = times->seconds;
  std::printf("medians of %d rounds (ratios: medians of the per-round ratios):\n", rounds);
  const char* rows[] = {"local file", "local server"};
  for (std::size_t row = 0; row < 2; ++row) {
    const auto& a = t[3 * row];
    const auto& b = t[3 * row + 1];
    const auto& c = t[3 * row + 2];
    std::printf("  %-13s installer %.3f s, by hand %.3f s (ratio %.2f), pure transfer %.3f s (ratio %.2f)\n", rows[row],
                median(a), median(b), paired_ratio(a, b), median(c), paired_ratio(a, c));
  }
  // In-line hashing is the stream write's floor where SHA-256 takes longer
  // than the transfer.
  const std::vector<double> floor = bench::larger_of(t[8], t[9]);
  std::printf(
      "  %-13s installer %.3f s, by hand %.3f s (ratio %.2f), pure transfer %.3f s, sha256 %.3f s, the larger "
      "(ratio %.2f)\n",
      "stream", median(t[6]), median(t[7]), paired_ratio(t[6], t[7]), median(t[8]), median(t[9]),
      paired_ratio(t[6], floor));
  // Stream mode against verify-first staging, both from the server.
  std::printf("  stream write / staging from the local server: %.2f\n", paired_ratio(t[6], t[3]));
  std::printf("  peak resident size of the installer: %.1f MiB (the shell: %.1f MiB)\n", ours_peak / 1024.0,
              theirs_peak / 1024.0);
  std::printf("  %s\n", bench::machine_state().c_str());
  return 0;
}
