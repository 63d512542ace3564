// bench/install_whole [ROUNDS]: one whole real install through run_install
// on a Controller (verify-first staging, GPT, u-boot, Btrfs with the
// built-in layout, /home seed, Minimal and one incremental profile with
// their kernels, build metadata) of a fixture bundle onto a loop-backed
// eMMC, against the same steps done by hand in one shell script. Needs
// root; runs in a private mount namespace. Prints the median of each and
// their ratio.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/controller/controller.hpp"
#include "core/controller/install_job.hpp"
#include "disk_bench.hpp"
#include "options.hpp"
#include "support/bundle_fixture.hpp"
#include "support/controller_install.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;

constexpr std::uint64_t disk_size = 1024ull << 20;

// The same install by hand: $1 the disk, $2..$6 the partitions' LBAs, $7
// the bundle, $8 the cache.
const std::string by_hand = fmt::format(R"(set -e
bundle=$7 cache=$8
packs=$bundle/profile-packs
mkdir -p "$cache"
for f in "$bundle/u-boot/generic/u-boot-rockchip.bin" "$packs/home_42_pack.zst" \
         "$packs/minimal_42_stock_pack.zst" "$packs/desktop_42_stock_inc_pack.zst"; do
  tee "$cache/${{f##*/}}" < "$f" | sha256sum >/dev/null
  sync "$cache/${{f##*/}}"
done
{}
dd if="$cache/u-boot-rockchip.bin" of="${{disk}}p1" conv=fsync status=none
{}
mkdir -p @stock-snapshots
zstd -dc "$cache/home_42_pack.zst" | btrfs -q receive @stock-snapshots
btrfs -q subvolume delete @home
btrfs -q subvolume snapshot @stock-snapshots/@home @home >/dev/null
btrfs -q subvolume delete @stock-snapshots/@home
chroot=/run/brannixos-install-root
uuid=$(blkid -o value -s UUID "$root")
for p in minimal:minimal_42_stock_pack desktop:desktop_42_stock_inc_pack; do
  name=${{p%%:*}} pack=${{p#*:}}
  zstd -dc "$cache/$pack.zst" | btrfs -q receive @stock-snapshots
  btrfs -q subvolume snapshot @stock-snapshots/@${{name}}_42_stock @$name >/dev/null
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
    chroot $chroot kernel-install add "${{dir##*/}}" "/usr/lib/modules/${{dir##*/}}/vmlinuz" >/dev/null 2>&1
  done
  umount $chroot/boot $chroot/run $chroot/sys $chroot/proc $chroot/dev $chroot
done
mount -o subvol=@minimal "$root" $chroot
mount --bind /dev $chroot/dev
mount -t proc proc $chroot/proc
mount -t tmpfs tmpfs $chroot/run
truncate -s 4M $chroot/run/branmeta.img
TMPDIR=/run chroot $chroot /usr/local/sbin/branmeta -d /run/branmeta.img set --json install '{{"mode":"bundle"}}' >/dev/null
dd if=$chroot/run/branmeta.img of="${{disk}}p2" conv=fsync status=none
umount $chroot/run $chroot/proc $chroot/dev $chroot
cd /
sync
umount $top
rm -rf "$cache"
)",
                                        bench::by_hand_partitions, bench::by_hand_filesystem);

// One install of the bundle through the Controller, as the program runs it.
Result<void> install_once(const StorageDevice& device, const LocalBundle& bundle) {
  Options options;
  options.dry_run = false;
  options.automount = false;
  options.ufs_check = false;
  const auto run = TRY(test::install_bundle(run_install_job, options, device, bundle, {"desktop"}));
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
  std::vector<std::string> script = {"sh", "-c", by_hand, "sh", device->path};
  for (auto& lba : bench::partition_lbas(device->logical_block_size))
    script.push_back(std::move(lba));
  script.push_back(bundle_dir);
  script.push_back("/run/bench-cache");
  const auto bundle = LocalBundle::from_dir(bundle_dir);
  if (!bundle) {
    std::fprintf(stderr, "error: no bundle in %s\n", bundle_dir.c_str());
    return 1;
  }
  return bench::compare_rounds("whole install", "", rounds, [&] { return install_once(*device, *bundle); }, script);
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
  return bench::run_inside_namespace(work.path(), disk_size, 512, {std::to_string(rounds), (work / "bundle").string()});
}
