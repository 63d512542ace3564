// bench/install_whole [ROUNDS]: one whole real install through run_install
// on a Controller (verify-first staging, GPT, u-boot, Btrfs with the
// built-in layout, /home seed, Minimal and one incremental profile with
// their kernels, build metadata) of a fixture bundle onto a loop-backed
// eMMC, against the same steps done by hand in one shell script. Needs
// root; runs in a private mount namespace. Prints the median of each and
// their ratio.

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
#include "core/controller/controller.hpp"
#include "core/install/gpt.hpp"
#include "core/install/run_install.hpp"
#include "options.hpp"
#include "support/bundle_fixture.hpp"
#include "support/controller_install.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t disk_size = 1024ull << 20;

// The same install by hand: $1 the disk, $2 the bundle, $3 the cache,
// $4..$8 the partitions' LBAs.
constexpr const char* by_hand = R"(set -e
disk=$1 bundle=$2 cache=$3
packs=$bundle/profile-packs
mkdir -p "$cache"
for f in "$bundle/u-boot/generic/u-boot-rockchip.bin" "$packs/home_42_pack.zst" \
         "$packs/minimal_42_stock_pack.zst" "$packs/desktop_42_stock_inc_pack.zst"; do
  tee "$cache/${f##*/}" < "$f" | sha256sum >/dev/null
  sync "$cache/${f##*/}"
done
blkdiscard -f "$disk"
sgdisk -a 1 -o \
  -n 1:$4:$5 -t 1:3DE21764-95BD-54BD-A5C3-4ABE786F38A8 -c 1:loader \
  -n 2:$6:$7 -t 2:8DA63339-0007-60C0-C436-083AC8230908 -c 2:metadata \
  -n 3:$8:0 -t 3:B921B045-1DF0-41C3-AF44-4C6F280D3FAE -c 3:root "$disk" >/dev/null
partprobe "$disk"
udevadm settle
dd if="$cache/u-boot-rockchip.bin" of="${disk}p1" conv=fsync status=none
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
mkdir -p @stock-snapshots
zstd -dc "$cache/home_42_pack.zst" | btrfs -q receive @stock-snapshots
btrfs -q subvolume delete @home
btrfs -q subvolume snapshot @stock-snapshots/@home @home >/dev/null
btrfs -q subvolume delete @stock-snapshots/@home
chroot=/run/brannixos-install-root
uuid=$(blkid -o value -s UUID "$root")
for p in minimal:minimal_42_stock_pack desktop:desktop_42_stock_inc_pack; do
  name=${p%%:*} pack=${p#*:}
  zstd -dc "$cache/$pack.zst" | btrfs -q receive @stock-snapshots
  btrfs -q subvolume snapshot @stock-snapshots/@${name}_42_stock @$name >/dev/null
  mkdir -p $chroot
  mount -o subvol=@$name "$root" $chroot
  mkdir -p $chroot/dev $chroot/proc $chroot/sys $chroot/run $chroot/boot
  mount --bind /dev $chroot/dev
  mount -t proc proc $chroot/proc
  mount -t sysfs sysfs $chroot/sys
  mount -t tmpfs tmpfs $chroot/run
  mount --bind $top/boot $chroot/boot
  old=$(sed -n 's/.*root=UUID=\([0-9a-fA-F-]*\).*/\1/p' $chroot/etc/kernel/cmdline | head -n1)
  sed -i "s/$old/$uuid/g" $chroot/etc/fstab $chroot/etc/kernel/cmdline
  for dir in $chroot/usr/lib/modules/*; do
    chroot $chroot kernel-install add "${dir##*/}" "/usr/lib/modules/${dir##*/}/vmlinuz" >/dev/null 2>&1
  done
  umount $chroot/boot $chroot/run $chroot/sys $chroot/proc $chroot/dev $chroot
done
mount -o subvol=@minimal "$root" $chroot
mount --bind /dev $chroot/dev
mount -t proc proc $chroot/proc
mount -t tmpfs tmpfs $chroot/run
truncate -s 4M $chroot/run/branmeta.img
TMPDIR=/run chroot $chroot /usr/local/sbin/branmeta -d /run/branmeta.img set --json install '{"mode":"bundle"}' >/dev/null
dd if=$chroot/run/branmeta.img of="${disk}p2" conv=fsync status=none
umount $chroot/run $chroot/proc $chroot/dev $chroot
cd /
sync
umount $top
rm -rf "$cache"
)";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One install of the bundle through the Controller, as the program runs it.
Result<void> install_once(const StorageDevice& device, const LocalBundle& bundle) {
  Options options;
  options.dry_run = false;
  options.automount = false;
  options.ufs_check = false;
  const auto run = TRY(test::install_bundle(run_install, options, device, bundle, {"desktop"}));
  if (run.last.phase.kind != InstallerPhase::Kind::Done)
    return fail(run.last.phase.message);
  return {};
}

int inside(int rounds, const std::string& bundle_dir) {
  auto device = test::enter_namespace_emmc();
  if (!device) {
    std::fprintf(stderr, "error: %s\n", device.error().c_str());
    return 1;
  }
  const std::uint64_t bs = device->logical_block_size;
  const std::vector<std::string> script = {"sh",
                                           "-c",
                                           by_hand,
                                           "sh",
                                           device->path,
                                           bundle_dir,
                                           "/run/bench-cache",
                                           std::to_string(loader_first_byte / bs),
                                           std::to_string(metadata_first_byte / bs - 1),
                                           std::to_string(metadata_first_byte / bs),
                                           std::to_string(root_first_byte / bs - 1),
                                           std::to_string(root_first_byte / bs)};
  const auto bundle = LocalBundle::from_dir(bundle_dir);
  if (!bundle) {
    std::fprintf(stderr, "error: no bundle in %s\n", bundle_dir.c_str());
    return 1;
  }
  std::vector<double> ours;
  std::vector<double> hand;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto result = install_once(*device, *bundle);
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
  std::printf("whole install, %d rounds: installer %.3f s, by hand %.3f s, ratio %.2f\n", rounds, a, b, a / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 4 && args[1] == "--inside")
    return inside(std::atoi(args[2].c_str()), args[3]);
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
  for (const auto& reason : {test::namespace_emmc_unavailable(), test::profile_packs_unavailable()}) {
    if (!reason.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", reason.c_str());
      return 1;
    }
  }
  test::TempDir work("brannix-bench");
  const auto packs = test::build_profile_packs(work / "packs", test::standard_packs({"minimal", "desktop"}, "42"));
  test::BundleSpec bundle;
  test::add_packs_to_bundle(bundle, packs);
  test::write_bundle_dir(work / "bundle", bundle);
  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, 512, BRANNIX_DISK_TOOLS);
  if (!emmc) {
    std::fprintf(stderr, "error: %s\n", emmc.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : emmc->handover())
    ::setenv(name.c_str(), value.c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> child = {"unshare",
                                          "--mount",
                                          "--propagation",
                                          "private",
                                          "--",
                                          self,
                                          "--inside",
                                          std::to_string(rounds),
                                          (work / "bundle").string()};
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
