#pragma once

// What the benchmarks of real installs share: a loop-backed eMMC that the
// program hands to a copy of itself in a private mount namespace, the disk
// steps done by hand in shell, and rounds of the installer against the
// script with the medians printed.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/install/gpt.hpp"
#include "support/namespace_emmc.hpp"

namespace brannix::bench {

// By hand, from a blank disk to the built-in layout's partitions: $1 the
// disk, $2..$6 the partitions' LBAs (partition_lbas). Leaves `disk` set.
// sfdisk, as a person would script it: sgdisk syncs and then sleeps a
// second before it asks the kernel to re-read the table.
inline constexpr const char* by_hand_partitions = R"(
disk=$1
blkdiscard -f "$disk"
sfdisk -q --wipe always --no-reread --no-tell-kernel "$disk" >/dev/null <<EOF
label: gpt
first-lba: $2
start=$2, size=$(($3 - $2 + 1)), type=3DE21764-95BD-54BD-A5C3-4ABE786F38A8, name=loader
start=$4, size=$(($5 - $4 + 1)), type=8DA63339-0007-60C0-C436-083AC8230908, name=metadata
start=$6, type=B921B045-1DF0-41C3-AF44-4C6F280D3FAE, name=root
EOF
partprobe "$disk"
udevadm settle
)";

// By hand, the root filesystem with the built-in layout's subvolumes,
// mounted at $top with the working directory there. Sets `root` and `top`.
inline constexpr const char* by_hand_filesystem = R"(
root=${disk}p3
mkfs.btrfs -q -f -L brannixos "$root"
top=/run/brannixos-install
mkdir -p $top
mount -t btrfs -o compress=zstd,noatime,ssd,discard=async "$root" $top
cd $top
btrfs -q subvolume create boot
btrfs property set boot compression none
btrfs -q subvolume create @home
btrfs -q subvolume create @var-log
mkdir -p @var-log/journal
chattr +C @var-log/journal
btrfs -q subvolume create @var-cache
btrfs -q subvolume create @snapshots
)";

// The loader's, metadata's and root's first and last LBAs, as by_hand_partitions
// takes them (the root's last is the disk's end).
inline std::vector<std::string> partition_lbas(std::uint64_t block_size) {
  return {std::to_string(loader_first_byte / block_size), std::to_string(metadata_first_byte / block_size - 1),
          std::to_string(metadata_first_byte / block_size), std::to_string(root_first_byte / block_size - 1),
          std::to_string(root_first_byte / block_size)};
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `rounds` times the installer, then `script` (argv), then `limit` (argv,
// when given); prints "{what}, {rounds} rounds{detail}: installer {} s, by
// hand {} s (ratio {})[, limit {} s (ratio {})]" with the medians. 1 when
// any fails.
inline int compare_rounds(const char* what, const std::string& detail, int rounds,
                          const std::function<Result<void>()>& installer, const std::vector<std::string>& script,
                          const std::vector<std::string>& limit = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours;
  std::vector<double> hand;
  std::vector<double> floor;
  const auto run_script = [](const std::vector<std::string>& argv, std::vector<double>& times, const char* name) {
    const auto start = Clock::now();
    auto status = run_quiet(argv);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!status || !status->success()) {
      std::fprintf(stderr, "error: the script %s failed\n", name);
      return false;
    }
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto result = installer();
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!result) {
      std::fprintf(stderr, "error: %s\n", result.error().c_str());
      return 1;
    }
    if (!run_script(script, hand, "by hand") || (!limit.empty() && !run_script(limit, floor, "at the limit")))
      return 1;
  }
  const double a = median(ours);
  const double b = median(hand);
  std::printf("%s, %d rounds%s: installer %.3f s, by hand %.3f s (ratio %.2f)", what, rounds, detail.c_str(), a, b,
              a / b);
  if (!floor.empty())
    std::printf(", limit %.3f s (ratio %.2f)", median(floor), a / median(floor));
  std::printf("\n");
  return 0;
}

// Makes a loop-backed eMMC of `size` bytes in `work`, then runs this
// program again as `self --inside inside_args...` in a private mount
// namespace that sees it (test::enter_namespace_emmc there), and detaches
// it afterwards. The child's exit status, 1 on any failure here.
inline int run_inside_namespace(const std::filesystem::path& work, std::uint64_t size, std::uint32_t block_size,
                                const std::vector<std::string>& inside_args) {
  auto emmc = test::NamespaceEmmc::create(work, size, block_size, BRANNIX_DISK_TOOLS);
  if (!emmc) {
    std::fprintf(stderr, "error: %s\n", emmc.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : emmc->handover())
    ::setenv(name.c_str(), value.c_str(), 1);
  // This process's own program, even if its file is replaced meanwhile.
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  std::vector<std::string> child = {"unshare", "--mount", "--propagation", "private", "--", self, "--inside"};
  child.insert(child.end(), inside_args.begin(), inside_args.end());
  // The child's output is the report: let it through.
  std::vector<char*> argv_child;
  for (const auto& arg : child)
    argv_child.push_back(const_cast<char*>(arg.c_str()));
  argv_child.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "error: fork failed\n");
    (void)emmc->detach();
    return 1;
  }
  if (pid == 0) {
    ::execvp("unshare", argv_child.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)emmc->detach();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace brannix::bench
