// bench/install_whole [ROUNDS [PACK_MIB...]]: one whole real install
// through run_install on a Controller (verify-first staging, GPT, u-boot,
// Btrfs with the built-in layout, /home seed, Minimal and one incremental
// profile with their kernels, build metadata) of a fixture bundle onto a
// loop-backed eMMC, against the same steps done by hand in one shell script
// (openssl dgst, sfdisk, zstd -dc | btrfs receive, ...), and against the
// limit: that script with each data step at its own limit (a plain copy
// into the cache, `btrfs receive -f` of the stream decompressed
// beforehand). One run per PACK_MIB (default: 0 and 300): 0 uses the
// fixture's small packs, where tool start-ups dominate; N adds N MiB of
// file data (half incompressible) to Minimal and N/4 to the incremental
// profile. Needs root; runs in a private mount namespace. The sides'
// order rotates each round; prints every round with the load, the medians,
// the medians of the per-round ratios and the installing process's peak
// resident size.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_packs.hpp"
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

// The fixture's own packs need little room; data packs their size thrice
// (cache, compressed stream on disk, snapshots).
std::uint64_t disk_size(std::uint64_t pack_mib) {
  return (1024ull + 3 * pack_mib) << 20;
}

// The same install by hand: $1 the disk, $2..$6 the partitions' LBAs, $7
// the bundle, $8 the cache, $9 the packs' decompressed streams (the limit
// receives them). At the limit, the artifacts are copied without a digest
// and the packs received from their decompressed streams.
std::string by_hand(bool at_limit) {
  const std::string stage = at_limit ? R"(cat < "$f" > "$cache/${f##*/}")"
                                     : R"(tee "$cache/${f##*/}" < "$f" | openssl dgst -sha256 >/dev/null)";
  const std::string receive_home = at_limit
                                       ? R"(btrfs -q receive -f "$streams/home_42_pack" @stock-snapshots)"
                                       : R"(zstd -dc "$cache/home_42_pack.zst" | btrfs -q receive @stock-snapshots)";
  const std::string receive_profile = at_limit ? R"(btrfs -q receive -f "$streams/$pack" @stock-snapshots)"
                                               : R"(zstd -dc "$cache/$pack.zst" | btrfs -q receive @stock-snapshots)";
  return fmt::format(R"(set -e
bundle=$7 cache=$8 streams=$9
packs=$bundle/profile-packs
mkdir -p "$cache"
for f in "$bundle/u-boot/generic/u-boot-rockchip.bin" "$packs/home_42_pack.zst" \
         "$packs/minimal_42_stock_pack.zst" "$packs/desktop_42_stock_inc_pack.zst"; do
  {}
  sync "$cache/${{f##*/}}"
done
{}
dd if="$cache/u-boot-rockchip.bin" of="${{disk}}p1" conv=fsync status=none
{}
mkdir -p @stock-snapshots
{}
btrfs -q subvolume delete @home
btrfs -q subvolume snapshot @stock-snapshots/@home @home >/dev/null
btrfs -q subvolume delete @stock-snapshots/@home
chroot=/run/brannixos-install-root
uuid=$(blkid -o value -s UUID "$root")
for p in minimal:minimal_42_stock_pack desktop:desktop_42_stock_inc_pack; do
  name=${{p%%:*}} pack=${{p#*:}}
  {}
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
                     stage, bench::by_hand_partitions, bench::by_hand_filesystem, receive_home, receive_profile);
}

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

int inside(int rounds, std::uint64_t pack_mib, const std::string& bundle_dir) {
  auto device = test::enter_namespace_emmc();
  if (!device) {
    std::fprintf(stderr, "error: %s\n", device.error().c_str());
    return 1;
  }
  // The limit's input, made once and outside the clock.
  const std::string streams = "/run/bench-streams";
  const std::string packs = bundle_dir + "/profile-packs";
  const std::vector<std::string> decompress = {"sh", "-c",
                                               fmt::format(R"(set -e; mkdir -p {0}
for p in home_42_pack minimal_42_stock_pack desktop_42_stock_inc_pack; do zstd -q -d -f "{1}/$p.zst" -o "{0}/$p"; done)",
                                                           streams, packs)};
  const auto decompressed = run_quiet(decompress);
  if (!decompressed || !decompressed->success()) {
    std::fprintf(stderr, "error: cannot decompress the packs\n");
    return 1;
  }
  std::vector<std::string> args = {device->path};
  for (auto& lba : bench::partition_lbas(device->logical_block_size))
    args.push_back(std::move(lba));
  args.push_back(bundle_dir);
  args.push_back("/run/bench-cache");
  args.push_back(streams);
  std::vector<std::string> script = {"sh", "-c", by_hand(false), "sh"};
  std::vector<std::string> limit = {"sh", "-c", by_hand(true), "sh"};
  script.insert(script.end(), args.begin(), args.end());
  limit.insert(limit.end(), args.begin(), args.end());
  const auto bundle = LocalBundle::from_dir(bundle_dir);
  if (!bundle) {
    std::fprintf(stderr, "error: no bundle in %s\n", bundle_dir.c_str());
    return 1;
  }
  const std::string detail = pack_mib == 0 ? std::string(", fixture packs")
                                           : fmt::format(", packs with {} MiB of data", pack_mib + pack_mib / 4);
  const int status = bench::compare_rounds(
      "whole install", detail, rounds, [&] { return install_once(*device, *bundle); }, script, limit);
  (void)run_quiet(std::vector<std::string>{"rm", "-rf", streams});
  // The installer runs in this process; the scripts' tools are children.
  std::printf("  peak resident size of the installing process: %.1f MiB\n", bench::peak_resident_mib());
  return status;
}

int one_run(int rounds, std::uint64_t pack_mib) {
  test::TempDir work("brannix-bench");
  auto spec = test::standard_packs({"minimal", "desktop"}, "42");
  if (pack_mib > 0) {
    spec.roots[0].files = bench::pack_data(pack_mib, pack_mib, "usr/share/minimal-");
    spec.roots[1].files = bench::pack_data(pack_mib / 4, pack_mib / 4, "usr/share/desktop-");
  }
  const auto packs = bench::build_packs(work / "packs", spec);
  if (!packs)
    return 1;
  spec = {};
  test::BundleSpec bundle;
  test::add_packs_to_bundle(bundle, *packs);
  test::write_bundle_dir(work / "bundle", bundle);
  return bench::run_inside_namespace(work.path(), disk_size(pack_mib), 512,
                                     {std::to_string(rounds), std::to_string(pack_mib), (work / "bundle").string()});
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 5 && args[1] == "--inside")
    return inside(std::atoi(args[2].c_str()), std::strtoull(args[3].c_str(), nullptr, 10), args[4]);
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 2; i < args.size(); ++i)
    sizes.push_back(std::strtoull(args[i].c_str(), nullptr, 10));
  if (sizes.empty())
    sizes = {0, 300};
  for (const auto& reason : {test::namespace_emmc_unavailable(), test::profile_packs_unavailable()}) {
    if (!reason.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", reason.c_str());
      return 1;
    }
  }
  for (const std::uint64_t mib : sizes)
    if (const int status = one_run(rounds, mib); status != 0)
      return status;
  return 0;
}
