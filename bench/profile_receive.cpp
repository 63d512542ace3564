// bench/profile_receive [MIB [ROUNDS]]: a profile pack of about MIB MiB of
// file data (half incompressible, half text) received by the installer
// (receive_stream: hashing, counting, zstd decoding in process, `btrfs
// receive` fed through a pipe) against `zstd -dc pack | btrfs receive` on
// the same loop-backed Btrfs, and against the two limits of that work: the
// pure decompression into a file of the same filesystem (`zstd -dc pack >
// file`) and `btrfs receive -f` of that decompressed stream. Rounds
// interleave the sides. Needs root; the receiving side runs in a private
// mount namespace. Prints the median of each and the ratios.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_packs.hpp"
#include "core/base/process.hpp"
#include "core/install/command.hpp"
#include "core/install/progress.hpp"
#include "core/menu/origin.hpp"
#include "options.hpp"
#include "support/loop_device.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* marker = "BRANNIX_BENCH_RECEIVE_INSIDE";

class QuietSink final : public InstallSink {
 public:
  void log(std::string) override {}
  void set_progress(float) override {}
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool run(const std::vector<std::string>& argv) {
  const auto status = run_quiet(argv);
  return status && status->success();
}

int inside(const std::string& pack, int rounds) {
  test::TempDir work("brannix-bench-receive");
  const fs::path image = work / "target.img";
  if (!test::make_image(image, 2048ull << 20)) {
    std::fprintf(stderr, "error: cannot make the target image\n");
    return 1;
  }
  auto loop = test::LoopDevice::attach(image);
  if (!loop) {
    std::fprintf(stderr, "error: %s\n", loop.error().c_str());
    return 1;
  }
  const std::string top = (work / "top").string();
  fs::create_directories(top);
  if (!run({"mkfs.btrfs", "-q", "-f", loop->path()}) || !run({"mount", loop->path(), top})) {
    std::fprintf(stderr, "error: cannot make the target filesystem\n");
    return 1;
  }
  Options options;
  options.dry_run = false;
  QuietSink sink;
  const ImageRef ref{pack, std::nullopt, Origin::local(fs::path(pack).parent_path().string()), fs::file_size(pack)};
  std::vector<double> installer;
  std::vector<double> by_hand;
  std::vector<double> decompress;
  std::vector<double> receive_file;
  const char* names[] = {"installer", "by hand", "decompression", "receive -f"};
  for (int round = 0; round < rounds; ++round) {
    const std::string stream = fmt::format("{}/r{}.stream", top, round);
    for (int side = 0; side < 4; ++side) {
      const std::string dir = fmt::format("{}/r{}-{}", top, round, side);
      fs::create_directories(dir);
      run({"sync"});
      const auto start = Clock::now();
      bool ok;
      if (side == 0) {
        ByteProgress bytes("receiving", sink, ref.size, 0.0f, 1.0f);
        ok = static_cast<bool>(receive_stream({options, sink}, dir, ref, "bench (full)", false, bytes));
      } else if (side == 1) {
        ok = run({"sh", "-c", fmt::format("zstd -dc '{}' | btrfs receive '{}'", pack, dir)});
      } else if (side == 2) {
        ok = run({"zstd", "-q", "-d", "-f", pack, "-o", stream});
      } else {
        ok = run({"btrfs", "receive", "-f", stream, dir});
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "error: receive failed (%s)\n", names[side]);
        return 1;
      }
      std::vector<double>* times[] = {&installer, &by_hand, &decompress, &receive_file};
      times[side]->push_back(seconds);
      if (side != 2)
        run({"btrfs", "subvolume", "delete", dir + "/@bench_1_stock"});
    }
    fs::remove(stream);
  }
  run({"umount", top});
  const double a = median(installer);
  const double b = median(by_hand);
  const double c = median(decompress);
  const double d = median(receive_file);
  std::printf("pack %s (%.1f MiB), %d rounds, medians:\n", pack.c_str(), ref.size / 1048576.0, rounds);
  std::printf("  installer receive_stream: %.3f s\n  zstd -dc | btrfs receive: %.3f s (ratio %.2f)\n", a, b, a / b);
  std::printf(
      "  limits: zstd -dc > file on the same Btrfs %.3f s (ratio %.2f), btrfs receive -f of it %.3f s (ratio %.2f)\n",
      c, a / c, d, a / d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (const char* pack = std::getenv(marker))
    return inside(pack, rounds);
  if (const auto reason = test::profile_packs_unavailable(); !reason.empty()) {
    std::fprintf(stderr, "skipped: %s\n", reason.c_str());
    return 0;
  }
  test::TempDir work("brannix-bench-pack");
  test::PacksSpec spec = test::standard_packs({"bench"}, "1");
  spec.home.reset();
  spec.roots[0].files = bench::pack_data(static_cast<std::uint64_t>(mib), 42, "usr/share/");
  const auto packs = bench::build_packs(work / "packs", spec);
  if (!packs)
    return 1;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> command = {"unshare",
                                            "--mount",
                                            "--propagation",
                                            "private",
                                            "env",
                                            fmt::format("{}={}", marker, packs->front().path.string()),
                                            self,
                                            argc > 1 ? argv[1] : "256",
                                            std::to_string(rounds)};
  auto status = run_piped(SpawnRequest{command, {}, {}, false}, [](std::string line) { std::puts(line.c_str()); });
  if (!status || !status->status.success())
    return 1;
  return 0;
}
