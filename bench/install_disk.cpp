// bench/install_disk [SIZE_MIB [BLOCK_SIZE [ROUNDS]]]: the install's disk
// steps (discard, GPT, mkfs.btrfs, the built-in layout's subvolumes, sync
// and unmount) on a loop-backed eMMC, against the same steps done by hand
// in one shell script with blkdiscard, sfdisk, mkfs.btrfs and btrfs
// subvolume create. Needs root; runs in a private mount namespace. Prints
// the median of each and their ratio.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/install/disk_steps.hpp"
#include "disk_bench.hpp"
#include "options.hpp"
#include "support/namespace_emmc.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;

class QuietSink final : public InstallSink {
 public:
  void log(std::string) override {}
  void set_progress(float) override {}
};

// The same steps by hand; $1 the disk, $2..$6 the partitions' LBAs.
const std::string by_hand = fmt::format(R"(set -e
if [ -n "$BENCH_TRACE" ]; then exec 2>"$BENCH_TRACE"; PS4='+ $(date +%s.%N) '; set -x; fi
{}{}
cd /
sync
umount $top
)",
                                        bench::by_hand_partitions, bench::by_hand_filesystem);

int inside(int rounds) {
  auto device = test::enter_namespace_emmc();
  if (!device) {
    std::fprintf(stderr, "error: %s\n", device.error().c_str());
    return 1;
  }
  Options options;
  options.dry_run = false;
  QuietSink sink;
  const std::uint64_t bs = device->logical_block_size;
  std::vector<std::string> script = {"sh", "-c", by_hand, "sh", device->path};
  for (auto& lba : bench::partition_lbas(bs))
    script.push_back(std::move(lba));
  const auto installer = [&]() -> Result<void> {
    Progress progress(RunWeights{}.total());
    return run_disk_steps({options, sink}, progress, DiskSteps{*device, builtin_layout(), {}, {}});
  };
  return bench::compare_rounds("disk steps", fmt::format(", {}-byte sectors", bs), rounds, installer, script);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--inside")
    return inside(std::atoi(args.at(2).c_str()));
  const std::uint64_t size_mib = args.size() > 1 ? std::strtoull(args[1].c_str(), nullptr, 10) : 1024;
  const std::uint32_t block_size = args.size() > 2 ? static_cast<std::uint32_t>(std::atoi(args[2].c_str())) : 512;
  const int rounds = args.size() > 3 ? std::atoi(args[3].c_str()) : 5;
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", reason.c_str());
    return 1;
  }
  test::TempDir work("brannix-bench");
  return bench::run_inside_namespace(work.path(), size_mib << 20, block_size, {std::to_string(rounds)});
}
