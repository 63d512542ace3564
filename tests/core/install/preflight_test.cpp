// The checks before an install touches the target: the target's kind and
// use (fixture /proc and /sys trees), the UFS boot LU choice (simulated
// device and sysfs), the room checks at their boundaries, and artifacts
// that live on the target.

#include "core/install/preflight.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/host_paths.hpp"
#include "core/catalog/catalog.hpp"
#include "core/removable/mount_table.hpp"
#include "core/storage/storage.hpp"
#include "options.hpp"
#include "support/recording_sink.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/ufs_host.hpp"

namespace brannix {
namespace {

using Strings = std::vector<std::string>;

constexpr std::uint64_t gib_sectors = 2097152;

Options run_options(bool dry_run) {
  Options options;
  options.dry_run = dry_run;
  return options;
}

// One step's call with its own options and recorded sink.
struct Step {
  // Each check in this file is called through context(), so a fresh Step per call keeps the
  // recorded lines of one call apart from the next and lets tests compare the exact output.
  explicit Step(bool dry_run) : options(run_options(dry_run)) {}
  Options options;
  test::RecordingSink sink;
  [[nodiscard]] InstallContext context() { return InstallContext{options, sink}; }
};

// 32ull << 30 is 34359738368 bytes in 512-byte blocks. The fourth field is true only for
// StorageKind::Sd, so only an SD target differs from the others in that flag.
StorageDevice device(std::string path, StorageKind kind) {
  return StorageDevice{std::move(path), "model", 32ull << 30, 512, kind == StorageKind::Sd, kind};
}

// The default location is an https URL, so the bundle-on-target check never treats it as a local
// file. loaded is set so the build counts as read from its manifest.
UbootBuild uboot_of_size(std::uint64_t size, std::string url = "https://images.example/u-boot-rockchip.bin") {
  UbootBuild uboot;
  uboot.label = "u-boot 7";
  uboot.image_url = std::move(url);
  uboot.size = size;
  uboot.loaded = true;
  return uboot;
}

// A server origin marks the image as fetched, never read from a local mount, whatever its location
// string says.
ImageRef image_of_size(std::uint64_t size, std::string location = "https://images.example/image.itb") {
  return ImageRef{std::move(location), std::nullopt, Origin::server(), size};
}

// Artifacts of a bundle found on a disk: read from the files at `path`.
Origin local_origin_of(const std::string& path) {
  // The origin is the directory that holds the file. For example, "/mnt/bundle
  // disk/dev_42_stock_inc_pack.zst" gives "/mnt/bundle disk", the name that refusals print.
  return Origin::local(std::filesystem::path(path).parent_path().string());
}

// The size of 1 only keeps the image from counting as one of unknown size; these images are used
// for where they live, not for how large they are.
ImageRef local_image(std::string path) {
  Origin origin = local_origin_of(path);
  return ImageRef{std::move(path), std::nullopt, std::move(origin), 1};
}

// The path serves both as the image URL and, through its parent directory, as the local origin.
UbootBuild local_uboot(std::string path) {
  UbootBuild uboot = uboot_of_size(1, path);
  uboot.origin = local_origin_of(path);
  return uboot;
}

// The same reason takes two routes: as the error of a real run, which logs nothing itself, or as a
// logged warning that lets a dry run go on.
TEST(RefuseOrWarn, RefusesARealRunAndOnlyWarnsInADryRun) {
  Step real(false);
  const auto refused = refuse_or_warn(real.context(), "the disk is odd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the disk is odd");
  EXPECT_TRUE(real.sink.lines().empty());

  Step dry(true);
  EXPECT_TRUE(refuse_or_warn(dry.context(), "the disk is odd"));
  EXPECT_EQ(dry.sink.lines(), Strings{"[dry-run] warning: the disk is odd — a real run would refuse it"});
}

// A fixture host: /sys/block and /proc below a temporary root.
class HostFixture : public testing::Test {
 protected:
  // Members are destroyed in reverse order, so scoped goes first, then tree, then the temporary
  // root beneath both.
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  // It is held in an optional so it is made only at the end of SetUp, once the fixture files it
  // points at exist.
  std::optional<ScopedHostRoot> scoped;

  void SetUp() override {
    // 2097152 sectors of 512 bytes make 1 GiB. The two partitions give the in-use tests something
    // to mount, swap and hold.
    tree.add_disk("mmcblk0", "platform/fe2c0000.mmc/mmc_host/mmc0/mmc0:0001", gib_sectors);
    tree.add_partition("mmcblk0", "mmcblk0p1", "1");
    tree.add_partition("mmcblk0", "mmcblk0p2", "2");
    // Starts with an empty mount table and a swaps file that holds only its header, so the target
    // begins free. Tests then overwrite both files.
    root.write("proc/mounts", "");
    root.write("proc/swaps", "Filename Type Size Used Priority\n");
    scoped.emplace(root.str());
  }
  // Replaces the whole table instead of appending to it.
  void mounts(std::string_view text) { root.write("proc/mounts", text); }
  // Adds the header line itself, so callers pass only device lines.
  void swaps(std::string_view lines) {
    root.write("proc/swaps", std::string("Filename Type Size Used Priority\n") + std::string(lines));
  }
};

// Unlike a use of the disk, a wrong kind is not softened into a warning: the dry run refuses too
// and logs nothing.
TEST_F(HostFixture, TargetsThatAreNotBootRomCapableAreRefusedAlsoInADryRun) {
  struct Case {
    StorageKind kind;
    const char* label;
  };
  for (const auto& c : {Case{StorageKind::Usb, "USB"}, Case{StorageKind::Other, "other"}}) {
    for (const bool dry_run : {true, false}) {
      Step step(dry_run);
      const auto checked = check_target(step.context(), device("/dev/sdb", c.kind));
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error(), fmt::format("/dev/sdb ({}) is not a boot-ROM capable target", c.label));
      EXPECT_TRUE(step.sink.lines().empty());
    }
  }
}

// Mounts of other disks, including mmcblk1p1 whose name differs by a single digit, are no use of
// mmcblk0. Each boot-ROM kind passes with no output.
TEST_F(HostFixture, AFreeBootRomTargetPassesSilently) {
  mounts("/dev/mmcblk1p1 /media/card vfat ro 0 0\n/dev/sda1 /x ext4 rw 0 0\n");
  for (const StorageKind kind : {StorageKind::Emmc, StorageKind::Sd, StorageKind::Ufs}) {
    Step step(false);
    EXPECT_TRUE(check_target(step.context(), device("/dev/mmcblk0", kind)));
    EXPECT_TRUE(step.sink.lines().empty());
  }
}

TEST_F(HostFixture, ATargetInUseListsEveryReasonAndIsRefusedOnlyInARealRun) {
  mounts(
      "/dev/mmcblk0p1 /mnt/boot vfat rw 0 0\n"
      "/dev/mmcblk1p1 /media/card vfat ro 0 0\n"
      "/dev/mmcblk0p2 /mnt/data ext4 rw 0 0\n");
  swaps("/dev/mmcblk0p2 partition 1024 0 -2\n");
  tree.add_holder("mmcblk0/mmcblk0p1", "dm-0");

  Step real(false);
  const auto refused = check_target(real.context(), device("/dev/mmcblk0", StorageKind::Sd));
  ASSERT_FALSE(refused);
  // The expected refusal is built from in_use_reasons joined by "; ". The finds below then pin
  // down what that list must contain.
  const std::string reasons = fmt::format("{}", fmt::join(in_use_reasons("/dev/mmcblk0"), "; "));
  EXPECT_EQ(refused.error(), "/dev/mmcblk0 is in use: " + reasons);
  // Every kind of use is named, the mounts in table order.
  EXPECT_NE(reasons.find("/dev/mmcblk0p1 is mounted at /mnt/boot; /dev/mmcblk0p2 is mounted at /mnt/data"),
            std::string::npos);
  EXPECT_NE(reasons.find("/dev/mmcblk0p2 is an active swap device"), std::string::npos);
  EXPECT_NE(reasons.find("dm-0"), std::string::npos);
  // The read-only card on mmcblk1 must not be listed, although its name shares the "mmcblk"
  // prefix.
  EXPECT_EQ(reasons.find("mmcblk1"), std::string::npos);

  Step dry(true);
  EXPECT_TRUE(check_target(dry.context(), device("/dev/mmcblk0", StorageKind::Sd)));
  EXPECT_EQ(dry.sink.lines(), Strings{fmt::format(
                                  "[dry-run] warning: /dev/mmcblk0 is in use ({}) — a real run would refuse it", reasons)});
}

TEST_F(HostFixture, ArtifactsOnAMountOfTheTargetAreRefusedAlsoInADryRun) {
  // /proc/mounts writes a space as \040. The refusals expect "/mnt/bundle disk", so the check has
  // to decode the escape before comparing paths.
  mounts(
      "/dev/mmcblk1p1 /media/card vfat ro 0 0\n"
      "/dev/mmcblk0p1 /mnt/bundle\\040disk ext4 ro 0 0\n"
      "/dev/mmcblk0p2 /mnt/other ext4 ro 0 0\n");
  SnapshotBuild snapshot;
  // The minimal profile's full pack lives on /mnt/other. The dev profile has only an incremental
  // pack, on the mount whose name holds a space.
  snapshot.profiles = {SnapshotProfile{"minimal", "42", local_image("/mnt/other/minimal_42_stock_pack.zst"), {}}};
  const SnapshotProfile dev{"dev", "42", std::nullopt, local_image("/mnt/bundle disk/dev_42_stock_inc_pack.zst")};

  struct Case {
    const char* name;
    UbootBuild uboot;
    std::optional<ImageRef> boot_menu;
    bool minimal;
    std::vector<SnapshotProfile> extras;
    std::optional<std::string> refusal;
  };
  const std::string tail = ", which lives on the target /dev/mmcblk0; copy the bundle elsewhere or pick another target";
  // When several artifacts are local, the order u-boot, boot menu, minimal pack, extra packs
  // decides which one is named. For example, the fourth case has all four on the target and
  // reports u-boot.
  const Case cases[] = {
      {"urls are never refused", uboot_of_size(1, "https://x/u-boot-rockchip.bin"), image_of_size(1), false, {},
       std::nullopt},
      {"other disks pass", local_uboot("/media/card/u-boot-rockchip.bin"), std::nullopt, false, {}, std::nullopt},
      {"a sibling name is not below the mount", local_uboot("/mnt/bundle disk2/u-boot-rockchip.bin"), std::nullopt,
       false, {}, std::nullopt},
      {"the first artifact in list order is named", local_uboot("/mnt/bundle disk/u-boot/u-boot-rockchip.bin"),
       local_image("/mnt/other/bootmenu.itb"), true, {dev}, "u-boot image is read from /mnt/bundle disk" + tail},
      {"the mount point itself", uboot_of_size(1, "https://x/u"), local_image("/mnt/bundle disk"), false, {},
       "boot menu image is read from /mnt/bundle disk" + tail},
      {"a pack", uboot_of_size(1, "https://x/u"), std::nullopt, true, {dev},
       "Minimal (full) is read from /mnt/other" + tail},
      {"an extra pack", uboot_of_size(1, "https://x/u"), std::nullopt, false, {dev},
       "dev (incremental) is read from /mnt/bundle disk" + tail},
  };
  for (const Case& c : cases) {
    for (const bool dry_run : {true, false}) {
      Step step(dry_run);
      // A copy per call, emptied when the case excludes the minimal pack, so one case's change
      // never leaks into the next.
      SnapshotBuild build = snapshot;
      if (!c.minimal)
        build.profiles.clear();
      const auto checked = refuse_bundle_on_target(step.context(), c.uboot, c.boot_menu,
                                                   std::nullopt, build, c.extras, "/dev/mmcblk0");
      if (c.refusal) {
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), *c.refusal) << c.name;
      } else {
        EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      }
      // The refusal is the same in both modes and logs nothing, because a dry run that read from
      // the target would show nothing true.
      EXPECT_TRUE(step.sink.lines().empty());
    }
  }
}

// "/" is a prefix of every absolute path, so a target that holds the root filesystem holds every
// local artifact, wherever it sits.
TEST_F(HostFixture, ATargetHoldingTheRootFilesystemHoldsEveryLocalArtifact) {
  mounts("/dev/mmcblk0p2 / ext4 rw 0 0\n");
  Step step(true);
  const auto checked = refuse_bundle_on_target(step.context(), local_uboot("/opt/any/u-boot-rockchip.bin"),
                                               std::nullopt, std::nullopt, SnapshotBuild{}, {}, "/dev/mmcblk0");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "u-boot image is read from /, which lives on the target /dev/mmcblk0; copy the bundle elsewhere or pick "
            "another target");
  // A relative location is not below any mount point.
  EXPECT_TRUE(refuse_bundle_on_target(step.context(), local_uboot("u-boot-rockchip.bin"), std::nullopt,
                                      std::nullopt, SnapshotBuild{}, {}, "/dev/mmcblk0"));
}

// 62881792 bytes is 60 MiB (62914560) less 32 KiB. It passes, and 62881793 is refused, although
// both sizes print as 60.0 MiB. A size of 0 is read as unknown: it warns and passes.
TEST(CheckLoaderRoom, TheLastByteOfTheLoaderPartitionIsTheLimit) {
  struct Case {
    std::uint64_t size;
    bool dry_run;
    bool passes;
    Strings lines;
  };
  const std::string refusal =
      "the loader partition holds 60.0 MiB, too small for a 60.0 MiB boot menu image; the partition layout has to "
      "grow before this build can be installed";
  const Case cases[] = {
      {62881792, false, true, {"loader partition: 60.0 MiB for a 60.0 MiB boot menu image"}},
      {1048576, false, true, {"loader partition: 60.0 MiB for a 1.0 MiB boot menu image"}},
      {62881793, false, false, {}},
      {62881793, true, true, {"[dry-run] warning: " + refusal + " — a real run would refuse it"}},
      {0, false, true,
       {"warning: the manifest gives no boot menu image size, so the loader partition cannot be checked for room up "
        "front"}},
  };
  for (const Case& c : cases) {
    Step step(c.dry_run);
    const auto checked = check_loader_room(step.context(), image_of_size(c.size));
    EXPECT_EQ(checked.has_value(), c.passes) << c.size;
    // The error is compared only when the case was refused; the passing cases are checked through
    // their lines alone.
    if (!checked) {
      EXPECT_EQ(checked.error(), refusal);
    }
    EXPECT_EQ(step.sink.lines(), c.lines) << c.size;
  }
  // With no boot menu image there is nothing to fit, and nothing is said.
  Step none(false);
  EXPECT_TRUE(check_loader_room(none.context(), std::nullopt));
  EXPECT_TRUE(none.sink.lines().empty());
}

// A 1 MiB LU takes an image of exactly 1048576 bytes, and one byte more is refused. An unreadable
// LU size or an image size of 0 only warns. A missing image or a missing LU passes silently.
TEST(CheckRecoveryRoom, TheImageMustFitFromTheFirstByte) {
  const std::string refusal =
      "UFS recovery LU (/dev/sdd) is only 1.0 MiB, too small for a 1.0 MiB recovery image; reprovision the device "
      "to the Brannix scheme first";
  struct Case {
    std::optional<ImageRef> image;
    std::optional<std::string> lu;
    bool size_known;
    std::uint64_t lu_size;
    bool dry_run;
    bool passes;
    Strings lines;
  };
  const Case cases[] = {
      {image_of_size(1048576), "/dev/sdd", true, 1048576, false, true,
       {"UFS recovery LU (/dev/sdd): 1.0 MiB for a 1.0 MiB recovery image"}},
      {image_of_size(1048577), "/dev/sdd", true, 1048576, false, false, {}},
      {image_of_size(1048577), "/dev/sdd", true, 1048576, true, true,
       {"[dry-run] warning: " + refusal + " — a real run would refuse it"}},
      {image_of_size(1048577), "/dev/sdd", false, 0, false, true,
       {"warning: cannot read the size of /dev/sdd; it will not be checked for room"}},
      {image_of_size(0), "/dev/sdd", true, 1, false, true,
       {"warning: the manifest gives no recovery image size, so /dev/sdd cannot be checked for room up front"}},
      {image_of_size(1048577), std::nullopt, true, 1, false, true, {}},
      {std::nullopt, "/dev/sdd", true, 1, false, true, {}},
  };
  for (const Case& c : cases) {
    Step step(c.dry_run);
    const auto checked = check_recovery_room(step.context(), c.image, c.lu, c.size_known, c.lu_size);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), refusal);
    }
    EXPECT_EQ(step.sink.lines(), c.lines);
  }
}

// Without a BootLuChoice the u-boot image is held to the same 62881792-byte limit as the boot
// menu. Here a size of 0 passes silently, with no warning.
TEST(CheckBootLuRoom, AnEmmcOrSdUbootMustFitTheLoaderPartition) {
  const std::string refusal =
      "the loader partition holds 60.0 MiB, too small for a 60.0 MiB u-boot image; the partition layout has to grow "
      "before this build can be installed";
  for (const StorageKind kind : {StorageKind::Emmc, StorageKind::Sd}) {
    for (const std::uint64_t fits : {std::uint64_t{0}, std::uint64_t{4 << 20}, std::uint64_t{62881792}}) {
      Step step(false);
      EXPECT_TRUE(check_boot_lu_room(step.context(), device("/dev/mmcblk0", kind), uboot_of_size(fits), std::nullopt));
      EXPECT_TRUE(step.sink.lines().empty());
    }
    Step real(false);
    const auto refused =
        check_boot_lu_room(real.context(), device("/dev/mmcblk0", kind), uboot_of_size(62881793), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    Step dry(true);
    EXPECT_TRUE(check_boot_lu_room(dry.context(), device("/dev/mmcblk0", kind), uboot_of_size(62881793), std::nullopt));
    EXPECT_EQ(dry.sink.lines(), Strings{"[dry-run] warning: " + refusal + " — a real run would refuse it"});
  }
}

// A UFS device on the simulated sysfs: LU 0 is the target /dev/sda, the
// boot LUs and the recovery LU follow as /dev/sdb, /dev/sdc, ...
class UfsTarget : public testing::Test {
 protected:
  test::SimulatedUfsHost ufs_host;
  // LU 0, seen as /dev/sda, is the target; the boot and recovery LUs are separate nodes that the
  // checks look up from it.
  const StorageDevice target = device("/dev/sda", StorageKind::Ufs);
};

// lu_a and lu_b say whether boot units A and B are provisioned. boot_lun_en is the value the
// simulated device reports. choice and lines are the expected result and log.
struct ChoiceCase {
  const char* name;
  bool lu_a;
  bool lu_b;
  std::uint32_t boot_lun_en;
  std::optional<BootLuChoice> choice;
  Strings lines;
};

class BootLuChoices : public testing::TestWithParam<ChoiceCase> {};

TEST_P(BootLuChoices, TheSpareUnitWinsAndTheActiveOneIsTheFallback) {
  const ChoiceCase& c = GetParam();
  test::SimulatedUfsHost ufs_host;
  auto spec = test::builtin_provisioned();
  // Units 1 and 2 of the built-in spec are boot units A and B; resetting one leaves it
  // unprovisioned.
  if (!c.lu_a)
    spec.units[1].reset();
  if (!c.lu_b)
    spec.units[2].reset();
  auto ufs = ufs_host.provisioned(spec, c.boot_lun_en);
  Step step(true);
  EXPECT_EQ(choose_uboot_boot_lu(step.context(), device("/dev/sda", StorageKind::Ufs)), c.choice);
  EXPECT_EQ(step.sink.lines(), c.lines);
  // The simulated device recorded no violation of its protocol while the choice was made.
  EXPECT_TRUE(ufs->violations().empty());
}

const std::string no_spare =
    "warning: /dev/sda has no spare boot LU, so u-boot is replaced in place and an interrupted write would leave the "
    "board unbootable";

// In each choice the second number is the unit written (1 = A, 2 = B) and the third the active
// one. While A is active, B on /dev/sdc is written; with A missing, B is the first boot LU and
// appears as /dev/sdb. A value of 0x102 chooses as 2 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootLuChoices,
    testing::Values(
        ChoiceCase{"booting_a", true, true, 1, BootLuChoice{"/dev/sdc", 2, 1}, {}},
        ChoiceCase{"booting_b", true, true, 2, BootLuChoice{"/dev/sdb", 1, 2}, {}},
        ChoiceCase{"none_enabled", true, true, 0, BootLuChoice{"/dev/sdb", 1, 0}, {}},
        ChoiceCase{"none_enabled_only_b", false, true, 0, std::nullopt, {}},
        ChoiceCase{"only_a_booting_a", true, false, 1, BootLuChoice{"/dev/sdb", 1, 1}, {no_spare}},
        ChoiceCase{"only_b_booting_b", false, true, 2, BootLuChoice{"/dev/sdb", 2, 2}, {no_spare}},
        ChoiceCase{"high_bits_ignored", true, true, 0x102, BootLuChoice{"/dev/sdb", 1, 2}, {}},
        ChoiceCase{"no_boot_units", false, false, 1, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The injected query fault makes the active unit unreadable. The choice then falls back to writing
// unit A in place, records 1 as active, and logs one warning about the lost fail-safe switch.
TEST_F(UfsTarget, AnUnreadableActiveUnitWritesUnitAInPlace) {
  auto ufs = ufs_host.provisioned(test::builtin_provisioned(), 2);
  ufs->add_fault(test::QueryFault{.opcode = 3, .idn = 0, .os_error = EIO});
  Step step(false);
  const auto choice = choose_uboot_boot_lu(step.context(), target);
  EXPECT_EQ(choice, (BootLuChoice{"/dev/sdb", 1, 1}));
  const auto lines = step.sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning: cannot read which UFS boot LU is active ("));
  EXPECT_TRUE(lines[0].ends_with("); writing boot LU A in place, without the fail-safe switch"));
}

// The fallback needs unit A, so without it there is no choice; the single line logged is the
// warning about the failed read.
TEST_F(UfsTarget, WithoutABsgNodeAndWithoutUnitATheresNoChoice) {
  auto spec = test::builtin_provisioned();
  spec.units[1].reset();
  auto ufs = ufs_host.provisioned(spec, 1);
  ufs->add_fault(test::QueryFault{.opcode = 3, .idn = 0, .os_error = EIO});
  Step step(false);
  EXPECT_EQ(choose_uboot_boot_lu(step.context(), target), std::nullopt);
  EXPECT_EQ(step.sink.lines().size(), 1u);
}

// Even on a provisioned UFS host, a target of another kind has no boot or recovery LU, and nothing
// is logged.
TEST_F(UfsTarget, OtherKindsHaveNoBootUnitAndNoRecoveryUnit) {
  ufs_host.provisioned();
  Step step(false);
  EXPECT_EQ(choose_uboot_boot_lu(step.context(), device("/dev/sda", StorageKind::Emmc)), std::nullopt);
  EXPECT_EQ(find_recovery_lu(device("/dev/sda", StorageKind::Emmc)), std::nullopt);
  EXPECT_TRUE(step.sink.lines().empty());
}

// After the target and boot units A and B, unit three is the fourth LU and so appears as /dev/sdd.
TEST_F(UfsTarget, TheRecoveryUnitIsUnitThreeWithItsSize) {
  ufs_host.provisioned();
  // 96 units of 4 MiB.
  EXPECT_EQ(find_recovery_lu(target), (RecoveryLu{"/dev/sdd", 96ull << 22}));
}

// u-boot is written 32 KiB into the unit, so a 48 MiB LU takes at most 50298880 bytes. The largest
// uint64 is refused as well, which an offset-plus-size sum that wrapped around would let through.
TEST_F(UfsTarget, TheBootUnitMustHoldTheImageAfterItsFirst32KiB) {
  ufs_host.provisioned();
  // Boot LU A is 12 units of 4 MiB.
  const std::uint64_t lu = 48ull << 20;
  // The written unit is A on /dev/sdb while B is active.
  const BootLuChoice choice{"/dev/sdb", 1, 2};
  const std::string refusal =
      "UFS boot LU A (/dev/sdb) is only 48.0 MiB, too small for a 48.0 MiB u-boot image at offset 32.0 KiB; "
      "reprovision the device to the Brannix scheme first";
  struct Case {
    std::uint64_t image;
    bool dry_run;
    bool passes;
    Strings lines;
  };
  const Case cases[] = {
      {lu - 32768, false, true, {"UFS boot LU A (/dev/sdb): 48.0 MiB for a 48.0 MiB u-boot image"}},
      {lu - 32767, false, false, {}},
      {lu - 32767, true, true, {"[dry-run] warning: " + refusal + " — a real run would refuse it"}},
      {std::numeric_limits<std::uint64_t>::max(), false, false, {}},
      {0, false, true,
       {"warning: the u-boot manifest gives no image size, so /dev/sdb cannot be checked for room up front"}},
  };
  for (const Case& c : cases) {
    Step step(c.dry_run);
    const auto checked = check_boot_lu_room(step.context(), target, uboot_of_size(c.image), choice);
    EXPECT_EQ(checked.has_value(), c.passes) << c.image;
    EXPECT_EQ(step.sink.lines(), c.lines) << c.image;
  }
}

// A UFS target with no boot LU refuses even an image of unknown size. A choice naming a node the
// simulated host lacks has no readable size, so it only warns.
TEST_F(UfsTarget, NoBootUnitIsRefusedAndAnUnreadableSizeOnlyWarns) {
  ufs_host.provisioned();
  const std::string refusal =
      "/dev/sda is UFS but has no boot LU, so the boot ROM would have nothing to boot; reprovision the device first";
  Step real(false);
  const auto refused = check_boot_lu_room(real.context(), target, uboot_of_size(1), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  Step dry(true);
  EXPECT_TRUE(check_boot_lu_room(dry.context(), target, uboot_of_size(0), std::nullopt));
  EXPECT_EQ(dry.sink.lines(), Strings{"[dry-run] warning: " + refusal + " — a real run would refuse it"});

  Step unknown(false);
  EXPECT_TRUE(check_boot_lu_room(unknown.context(), target, uboot_of_size(1), BootLuChoice{"/dev/sdz", 2, 1}));
  EXPECT_EQ(unknown.sink.lines(), Strings{"warning: cannot read the size of /dev/sdz; it will not be checked for room"});
}

// A mounted boot or recovery LU is not a use of the target, so check_target passes.
// check_units_in_use checks the boot unit before the recovery unit and stops at the first refusal.
// A dry run warns for both, in that order.
TEST_F(UfsTarget, TheBootAndRecoveryUnitsMustBeFreeLikeTheTarget) {
  ufs_host.provisioned();
  ufs_host.write("/proc/mounts", "/dev/sdd /mnt/recovery ext4 rw 0 0\n/dev/sdc /mnt/b vfat rw 0 0\n");
  const std::optional<BootLuChoice> boot_b = BootLuChoice{"/dev/sdc", 2, 1};
  const std::optional<RecoveryLu> recovery = find_recovery_lu(target);
  ASSERT_TRUE(recovery);

  Step real(false);
  EXPECT_TRUE(check_target(real.context(), target));
  const auto refused = check_units_in_use(real.context(), boot_b, recovery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "/dev/sdc is in use: /dev/sdc is mounted at /mnt/b");
  const auto recovery_refused = check_units_in_use(real.context(), BootLuChoice{"/dev/sdb", 1, 2}, recovery);
  ASSERT_FALSE(recovery_refused);
  EXPECT_EQ(recovery_refused.error(), "/dev/sdd is in use: /dev/sdd is mounted at /mnt/recovery");
  EXPECT_TRUE(check_units_in_use(real.context(), BootLuChoice{"/dev/sdb", 1, 2}, std::nullopt));
  EXPECT_TRUE(check_units_in_use(real.context(), std::nullopt, std::nullopt));

  Step dry(true);
  EXPECT_TRUE(check_units_in_use(dry.context(), boot_b, recovery));
  EXPECT_EQ(dry.sink.lines(),
            (Strings{"[dry-run] warning: /dev/sdc is in use (/dev/sdc is mounted at /mnt/b) — a real run would refuse "
                     "it",
                     "[dry-run] warning: /dev/sdd is in use (/dev/sdd is mounted at /mnt/recovery) — a real run would "
                     "refuse it"}));
}

}  // namespace
}  // namespace brannix
