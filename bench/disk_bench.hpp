#pragma once

// What the benchmarks of real installs share: a loop-backed eMMC that the
// program hands to a copy of itself in a private mount namespace, the disk
// steps done by hand in shell, and paired rounds of the installer against
// the script.

#include <sys/wait.h>
#include <unistd.h>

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
#include "paired_rounds.hpp"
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

// `rounds` rounds of the installer, `script` (argv) and `limit` (argv,
// when given), their order rotated each round, `sync` before each (what
// the one before left to write back is not the next one's); prints each
// round, then "{what}, {rounds} rounds{detail}: installer {} s, by hand {}
// s (ratio {})[, limit {} s (ratio {})]" with the medians of the times and
// of the per-round ratios. 1 when any fails.
inline int compare_rounds(const char* what, const std::string& detail, int rounds,
                          const std::function<Result<void>()>& installer, const std::vector<std::string>& script,
                          const std::vector<std::string>& limit = {}) {
  const auto run_script = [](const std::vector<std::string>& argv) {
    auto status = run_quiet(argv);
    return status && status->success();
  };
  std::vector<Side> sides = {{"installer",
                              [&] {
                                auto result = installer();
                                if (!result)
                                  std::fprintf(stderr, "error: %s\n", result.error().c_str());
                                return static_cast<bool>(result);
                              }},
                             {"by hand", [&] { return run_script(script); }}};
  if (!limit.empty())
    sides.push_back({"limit", [&] { return run_script(limit); }});
  std::printf("%s%s: %s\n", what, detail.c_str(), machine_state().c_str());
  const auto times = run_rounds(rounds, sides, [] { (void)run_quiet(std::vector<std::string>{"sync"}); });
  if (!times)
    return 1;
  const auto& seconds = times->seconds;
  std::printf("%s, %d rounds%s: installer %.3f s, by hand %.3f s (ratio %.2f)", what, rounds, detail.c_str(),
              median(seconds[0]), median(seconds[1]), paired_ratio(seconds[0], seconds[1]));
  if (!limit.empty())
    std::printf(", limit %.3f s (ratio %.2f)", median(seconds[2]), paired_ratio(seconds[0], seconds[2]));
  std::printf("; %s\n", machine_state().c_str());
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
