// bench/profile_receive [MIB [ROUNDS]]: a profile pack of about MIB MiB of
// file data (half incompressible, half text) received by the installer
// (receive_stream: hashing, counting, zstd decoding in process, `btrfs
// receive` fed through a pipe) against `zstd -dc pack | btrfs receive` on
// the same loop-backed Btrfs, against the same pipe with the digest a
// person would take (`tee >(openssl dgst -sha256) < pack | zstd -dc |
// btrfs receive`), and against the two limits of that work: the pure
// decompression into a file of the same filesystem (`zstd -dc pack >
// file`) and `btrfs receive -f` of that decompressed stream. The sides'
// order rotates each round; before each, what the one before received is
// deleted and `btrfs filesystem sync` and `btrfs subvolume sync` wait for
// the clean-up. Needs root; the receiving side runs in a private mount
// namespace. Prints every round with the load, the medians and the medians
// of the per-round ratios.

#include <unistd.h>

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
#include "paired_rounds.hpp"
#include "options.hpp"
#include "support/loop_device.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;
namespace fs = std::filesystem;

constexpr const char* marker = "BRANNIX_BENCH_RECEIVE_INSIDE";

class QuietSink final : public InstallSink {
 public:
  void log(std::string) override {}
  void set_progress(float) override {}
};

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
  // receive -f's input, made once off the clock; the decompression side
  // writes a file of its own.
  const std::string stream = top + "/pack.stream";
  const std::string decompressed = top + "/decompressed.stream";
  if (!run({"zstd", "-q", "-d", "-f", pack, "-o", stream})) {
    std::fprintf(stderr, "error: cannot decompress the pack\n");
    return 1;
  }
  Options options;
  options.dry_run = false;
  QuietSink sink;
  const ImageRef ref{pack, std::nullopt, Origin::local(fs::path(pack).parent_path().string()), fs::file_size(pack)};
  const auto dir = [&](const char* side) {
    const std::string path = fmt::format("{}/{}", top, side);
    fs::create_directories(path);
    return path;
  };
  const std::string ours_dir = dir("installer"), plain_dir = dir("plain"), hashing_dir = dir("hashing"),
                    file_dir = dir("file");
  const std::vector<bench::Side> sides = {
      {"installer",
       [&] {
         ByteProgress bytes("receiving", sink, ref.size, 0.0f, 1.0f);
         return static_cast<bool>(receive_stream({options, sink}, ours_dir, ref, "bench (full)", false, bytes));
       }},
      {"zstd|receive",
       [&] {
         return run({"sh", "-c", fmt::format("zstd -dc '{}' | btrfs receive '{}'", pack, plain_dir)});
       }},
      // The same with the digest a person would check: OpenSSL on a
      // process substitution, waited for.
      {"tee+openssl|zstd|receive",
       [&] {
         return run({"bash", "-c",
                     fmt::format("set -o pipefail; exec 3> >(openssl dgst -sha256 >/dev/null); hash=$!; "
                                 "tee /dev/fd/3 < '{}' | zstd -dc | btrfs receive '{}'; status=$?; "
                                 "exec 3>&-; wait $hash; exit $status",
                                 pack, hashing_dir)});
       }},
      {"zstd>file",
       [&] {
         return run({"zstd", "-q", "-d", "-f", pack, "-o", decompressed});
       }},
      {"receive -f",
       [&] {
         return run({"btrfs", "receive", "-f", stream, file_dir});
       }},
  };
  // What the side before left: its subvolume deleted and cleaned up, its
  // file gone, everything written back.
  const auto settle = [&] {
    for (const std::string& side : {ours_dir, plain_dir, hashing_dir, file_dir})
      if (fs::exists(side + "/@bench_1_stock"))
        run({"btrfs", "subvolume", "delete", side + "/@bench_1_stock"});
    std::error_code ignored;
    fs::remove(decompressed, ignored);
    run({"btrfs", "filesystem", "sync", top});
    run({"btrfs", "subvolume", "sync", top});
  };
  std::printf("pack %s (%.1f MiB), %d rounds: %s\n", pack.c_str(), ref.size / 1048576.0, rounds,
              bench::machine_state().c_str());
  const auto times = bench::run_rounds(rounds, sides, settle);
  settle();
  run({"umount", top});
  if (!times)
    return 1;
  const auto& t = times->seconds;
  using bench::median;
  using bench::paired_ratio;
  std::printf("pack of %.1f MiB, %d rounds, medians (ratios: medians of the per-round ratios):\n", ref.size / 1048576.0,
              rounds);
  std::printf("  installer receive_stream: %.3f s\n", median(t[0]));
  std::printf("  zstd -dc | btrfs receive: %.3f s (ratio %.2f)\n", median(t[1]), paired_ratio(t[0], t[1]));
  std::printf("  tee >(openssl dgst -sha256) | zstd -dc | btrfs receive: %.3f s (ratio %.2f)\n", median(t[2]),
              paired_ratio(t[0], t[2]));
  std::printf(
      "  limits: zstd -dc > file on the same Btrfs %.3f s (ratio %.2f), btrfs receive -f of it %.3f s (ratio %.2f)\n",
      median(t[3]), paired_ratio(t[0], t[3]), median(t[4]), paired_ratio(t[0], t[4]));
  std::printf("  peak resident size of the receiving process: %.1f MiB\n", bench::peak_resident_mib());
  std::printf("  %s\n", bench::machine_state().c_str());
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
