// bench/install_disk [SIZE_MIB [BLOCK_SIZE [ROUNDS]]]: the install's disk
// steps (discard, GPT, mkfs.btrfs, the built-in layout's subvolumes, sync
// and unmount) on a loop-backed eMMC, against the same steps done by hand
// in one shell script with blkdiscard, sgdisk, mkfs.btrfs and btrfs
// subvolume create. Needs root; runs in a private mount namespace. Prints
// the median of each and their ratio.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/install/disk_steps.hpp"
#include "core/install/gpt.hpp"
#include "options.hpp"
#include "support/namespace_emmc.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

class QuietSink final : public InstallSink {
 public:
  void log(std::string) override {}
  void set_progress(float) override {}
};

// The same steps by hand; $1 the disk, $2..$7 the partitions' LBAs.
constexpr const char* by_hand = R"(set -e
if [ -n "$BENCH_TRACE" ]; then exec 2>"$BENCH_TRACE"; PS4='+ $(date +%s.%N) '; set -x; fi
disk=$1
blkdiscard -f "$disk"
sgdisk -a 1 -o \
  -n 1:$2:$3 -t 1:3DE21764-95BD-54BD-A5C3-4ABE786F38A8 -c 1:loader \
  -n 2:$4:$5 -t 2:8DA63339-0007-60C0-C436-083AC8230908 -c 2:metadata \
  -n 3:$6:0 -t 3:B921B045-1DF0-41C3-AF44-4C6F280D3FAE -c 3:root "$disk" >/dev/null
partprobe "$disk"
udevadm settle
root=${disk}p3
mkfs.btrfs -q -f -L brannixos "$root"
mkdir -p /run/brannixos-install
mount -t btrfs -o compress=zstd,noatime,ssd,discard=async "$root" /run/brannixos-install
cd /run/brannixos-install
btrfs -q subvolume create boot
btrfs property set boot compression none
btrfs -q subvolume create @home
btrfs -q subvolume create @var-log
mkdir -p @var-log/journal
chattr +C @var-log/journal
btrfs -q subvolume create @var-cache
btrfs -q subvolume create @snapshots
cd /
sync
umount /run/brannixos-install
)";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
  const std::vector<std::string> script = {"sh",
                                           "-c",
                                           by_hand,
                                           "sh",
                                           device->path,
                                           std::to_string(loader_first_byte / bs),
                                           std::to_string(metadata_first_byte / bs - 1),
                                           std::to_string(metadata_first_byte / bs),
                                           std::to_string(root_first_byte / bs - 1),
                                           std::to_string(root_first_byte / bs)};
  std::vector<double> ours;
  std::vector<double> hand;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    Progress progress(RunWeights{}.total());
    auto result = run_disk_steps({options, sink}, progress, DiskSteps{*device, builtin_layout(), {}, {}});
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!result) {
      std::fprintf(stderr, "error: %s\n", result.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto status = run_quiet(script);
    hand.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!status || !status->success()) {
      std::fprintf(stderr, "error: the script by hand failed\n");
      return 1;
    }
  }
  const double a = median(ours);
  const double b = median(hand);
  std::printf("disk steps, %d rounds, %llu-byte sectors: installer %.3f s, by hand %.3f s, ratio %.2f\n", rounds,
              static_cast<unsigned long long>(bs), a, b, a / b);
  return 0;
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
  auto emmc = test::NamespaceEmmc::create(work.path(), size_mib << 20, block_size, BRANNIX_DISK_TOOLS);
  if (!emmc) {
    std::fprintf(stderr, "error: %s\n", emmc.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : emmc->handover())
    ::setenv(name.c_str(), value.c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> child = {"unshare", "--mount", "--propagation", "private",
                                          "--",      self,      "--inside",      std::to_string(rounds)};
  // The child's output is the report: let it through.
  std::vector<char*> argv_child;
  for (const auto& arg : child)
    argv_child.push_back(const_cast<char*>(arg.c_str()));
  argv_child.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("unshare", argv_child.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)emmc->detach();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
