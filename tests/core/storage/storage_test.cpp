/*
 * Checks block-device enumeration, kind classification, partition listing and logical-unit lookup
 * against fake sysfs trees. Each fixture test first builds a tree in a temporary directory with
 * SysBlockTree. It then installs a ScopedHostRoot, so the functions under test read that tree in
 * place of the host's /sys until the scope ends. enumerate_block_devices takes a minimum size in
 * bytes, and device_kind_map drops the same devices that enumeration drops. The lookup functions
 * accept a disk either as /dev/name or as the bare name. One test reads the real machine instead
 * and skips itself under emulation.
 */
#include "core/storage/storage.hpp"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/emulation.hpp"
#include "support/storage_printers.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// Sectors in one GiB at 512 bytes a sector: 2^30 / 512 = 2097152.
constexpr std::uint64_t gib_sectors = (1ull << 30) / 512;

// Keeps enumeration order, so tests can compare both the set and the ordering with one vector
// equality.
std::vector<std::string> paths_of(const std::vector<StorageDevice>& devices) {
  std::vector<std::string> paths;
  for (const auto& device : devices)
    paths.push_back(device.path);
  return paths;
}

// Linear search by /dev path. The returned pointer points into the caller's vector, so it is valid
// only while that vector lives. Returns nullptr when no device matches.
const StorageDevice* find(const std::vector<StorageDevice>& devices, std::string_view path) {
  for (const auto& device : devices)
    if (device.path == path)
      return &device;
  return nullptr;
}

TEST(StorageKind, LabelsAndBootRomCapability) {
  EXPECT_EQ(StorageKind(StorageKind::Ufs).label(), "UFS");
  EXPECT_EQ(StorageKind(StorageKind::Emmc).label(), "eMMC");
  EXPECT_EQ(StorageKind(StorageKind::Sd).label(), "SD");
  EXPECT_EQ(StorageKind(StorageKind::Usb).label(), "USB");
  EXPECT_EQ(StorageKind(StorageKind::Other).label(), "other");
  // UFS, eMMC and SD are the only boot-ROM-capable kinds; USB and Other are not. The label is
  // streamed so a failure names the kind.
  for (StorageKind kind : {StorageKind::Ufs, StorageKind::Emmc, StorageKind::Sd})
    EXPECT_TRUE(kind.is_boot_rom_capable()) << kind.label();
  for (StorageKind kind : {StorageKind::Usb, StorageKind::Other})
    EXPECT_FALSE(kind.is_boot_rom_capable()) << kind.label();
}

// One fixture disk: its block name (reported as /dev/<name>), its directory below /sys/devices,
// extra attribute files, and the kind it must be classified as.
struct KindCase {
  std::string name;
  std::string device;  // below /sys/devices; empty for a virtual device
  // Attribute paths are relative to the disk's sysfs directory, so "device/type" is reached
  // through the disk's device link.
  std::vector<std::pair<std::string, std::string>> attributes;
  StorageKind kind;
};

// Each test gets a fresh temporary root and tree, so no disk leaks between tests.
class Enumeration : public testing::Test {
 protected:
  test::TempDir root;
  test::SysBlockTree tree{root.path()};

  // The 8 GiB default keeps a disk above every minimum size these tests pass. Attributes are
  // written only after the disk exists, because they live inside its directory.
  void add(const KindCase& c, std::uint64_t sectors = 8 * gib_sectors) {
    if (c.device.empty())
      tree.add_virtual(c.name, sectors);
    else
      tree.add_disk(c.name, c.device, sectors);
    for (const auto& [attribute, value] : c.attributes)
      tree.set(c.name, attribute, value);
  }
};

TEST_F(Enumeration, ClassifiesEachKindAndDerivesRemovableFromIt) {
  const std::vector<KindCase> cases = {
      {"sda", "platform/soc/2a2d0000.ufs/host0/target0:0:0/0:0:0:0", {}, StorageKind::Ufs},
      {"sdb", "platform/soc/xhci/usb1/1-1/1-1:1.0/host1/target1:0:0/1:0:0:0", {}, StorageKind::Usb},
      // A bridge: "usb" is tested before "ufs".
      {"sdc", "pci0000:00/usb2/2-1/ufs-bridge/host2/target2:0:0/2:0:0:0", {}, StorageKind::Usb},
      {"sdd", "platform/USB3/host3/target3:0:0/3:0:0:0", {}, StorageKind::Usb},
      {"sde", "pci0000:00/ata1/host4/target4:0:0/4:0:0:0", {{"removable", "0\n"}}, StorageKind::Other},
      {"sdf", "pci0000:00/ata2/host5/target5:0:0/5:0:0:0", {{"removable", "1\n"}}, StorageKind::Usb},
      {"mmcblk0",
       "platform/mmc0/mmc_host/mmc0/mmc0:0001",
       {{"device/type", "MMC\n"}, {"removable", "1\n"}},
       StorageKind::Emmc},
      {"mmcblk1",
       "platform/mmc1/mmc_host/mmc1/mmc1:aaaa",
       {{"device/type", "SD\n"}, {"removable", "0\n"}},
       StorageKind::Sd},
      {"mmcblk2", "platform/mmc2/mmc_host/mmc2/mmc2:0001", {{"device/type", "mmc"}}, StorageKind::Emmc},
      {"mmcblk3", "platform/mmc3/mmc_host/mmc3/mmc3:0001", {{"device/type", "SDIO"}}, StorageKind::Sd},
      {"mmcblk4", "platform/mmc4/mmc_host/mmc4/mmc4:0001", {{"device/removable", "fixed\n"}}, StorageKind::Emmc},
      {"mmcblk5", "platform/mmc5/mmc_host/mmc5/mmc5:0001", {}, StorageKind::Sd},
      {"mmcblk6", "platform/mmc6/mmc_host/mmc6/mmc6:0001", {{"device/type", "sd-COMBO"}}, StorageKind::Sd},
      {"mmcblk7",
       "platform/mmc7/mmc_host/mmc7/mmc7:0001",
       {{"device/type", "weird"}, {"device/removable", "FIXED"}},
       StorageKind::Emmc},
      {"mmcblk8",
       "platform/mmc8/mmc_host/mmc8/mmc8:0001",
       {{"device/type", "weird"}, {"device/removable", "removable"}},
       StorageKind::Sd},
      {"nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", {}, StorageKind::Other},
      {"vda", "pci0000:00/0000:00:02.0/virtio1", {}, StorageKind::Other},
  };
  // Every case goes into one tree, so the size check below also proves that no disk was dropped or
  // listed twice.
  for (const auto& c : cases)
    add(c);
  ScopedHostRoot scoped(root.str());
  // A minimum of 0 keeps every device whose size is readable and nonzero.
  const auto devices = enumerate_block_devices(0);
  ASSERT_EQ(devices.size(), cases.size());
  for (const auto& c : cases) {
    const auto* device = find(devices, "/dev/" + c.name);
    ASSERT_NE(device, nullptr) << c.name;
    EXPECT_EQ(device->kind, c.kind) << c.name;
    // removable follows the kind, not the removable file: mmcblk0 has removable "1" but is eMMC
    // and so not removable, while mmcblk1 has removable "0" but is SD and so removable.
    EXPECT_EQ(device->removable, c.kind == StorageKind::Sd || c.kind == StorageKind::Usb) << c.name;
  }
  // The kind map holds one entry per enumerated device, keyed by /dev path.
  const auto kinds = device_kind_map();
  ASSERT_EQ(kinds.size(), cases.size());
  EXPECT_EQ(kinds.at("/dev/sda"), StorageKind::Ufs);
  EXPECT_EQ(kinds.at("/dev/mmcblk1"), StorageKind::Sd);
}

TEST_F(Enumeration, SkipsVirtualNamesAndEmptyDevices) {
  // Names starting with these prefixes are dropped; "mdx" shows that md needs no digit after it.
  for (const char* name : {"loop0", "ram0", "zram0", "dm-0", "md127", "mdx", "sr0"})
    add({name, "", {}, StorageKind::Other});
  // sr0x has a real ATA device directory and is still dropped, so the name prefix alone decides.
  add({"sr0x", "pci0000:00/ata3/host6/target6:0:0/6:0:0:0", {}, StorageKind::Other});
  // A zero-sized disk is dropped even with a minimum of 0.
  add({"sdg", "platform/usb5/host7/target7:0:0/7:0:0:0", {}, StorageKind::Usb}, 0);  // empty card reader
  tree.add_disk("sdh", "platform/usb6/host8/target8:0:0/8:0:0:0", 1);
  // An unparseable size also drops the disk, rather than counting as zero or failing the whole
  // enumeration.
  tree.set("sdh", "size", "garbage");
  add({"nvme0n1", "pci0000:00/nvme0/nvme0n1", {}, StorageKind::Other});
  ScopedHostRoot scoped(root.str());
  // Only nvme0n1 survives.
  EXPECT_EQ(paths_of(enumerate_block_devices(0)), std::vector<std::string>{"/dev/nvme0n1"});
  EXPECT_EQ(device_kind_map().size(), 1u);
}

TEST_F(Enumeration, ReadsSizesModelsAndBlockSizes) {
  // (3 * 2097152 + 5) sectors * 512 = 3221228032 bytes. The model's trailing space and newline
  // must be trimmed.
  add({"sda",
       "platform/ufs/host0/target0:0:0/0:0:0:0",
       {{"device/model", "KLUDG4UHGC-B0E1 \n"}, {"queue/logical_block_size", "4096\n"}},
       StorageKind::Ufs},
      3 * gib_sectors + 5);
  add({"mmcblk0",
       "platform/mmc0/mmc0:0001",
       {{"device/type", "MMC"}, {"device/model", " \n\t"}, {"device/name", "BJTD4R\n"}},
       StorageKind::Emmc});
  add({"mmcblk1", "platform/mmc1/mmc1:aaaa", {{"device/type", "SD"}}, StorageKind::Sd});
  ScopedHostRoot scoped(root.str());
  const auto devices = enumerate_block_devices(0);
  const auto* ufs = find(devices, "/dev/sda");
  ASSERT_NE(ufs, nullptr);
  EXPECT_EQ(ufs->size, (3 * gib_sectors + 5) * 512);
  EXPECT_EQ(ufs->model, "KLUDG4UHGC-B0E1");
  EXPECT_EQ(ufs->logical_block_size, 4096u);
  const auto* emmc = find(devices, "/dev/mmcblk0");
  ASSERT_NE(emmc, nullptr);
  // device/model is whitespace only, so the value falls back to device/name.
  EXPECT_EQ(emmc->model, "BJTD4R");  // a blank model counts as absent
  // No queue/logical_block_size file gives the default of 512.
  EXPECT_EQ(emmc->logical_block_size, 512u);
  const auto* sd = find(devices, "/dev/mmcblk1");
  ASSERT_NE(sd, nullptr);
  // A disk with neither a model nor a name reports "unknown".
  EXPECT_EQ(sd->model, "unknown");
}

TEST_F(Enumeration, SizeBeyondSixtyFourBitsSaturatesInsteadOfWrapping) {
  // 2^55 + 1 sectors: shifted by 9 the bytes would wrap to 512.
  add({"sda", "platform/ufs/host0/target0:0:0/0:0:0:0", {}, StorageKind::Ufs}, (1ull << 55) + 1);
  ScopedHostRoot scoped(root.str());
  // The minimum here is 4 GiB; the saturated size still passes it.
  const auto devices = enumerate_block_devices(4ull << 30);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].size, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Enumeration, MinimumSizeIsInclusive) {
  // 4 * 2097152 sectors * 512 = 4294967296 bytes, exactly the minimum below, so the disk is kept.
  // mmcblk1 is one sector short at 4294966784 bytes and is dropped.
  add({"mmcblk0", "platform/mmc0/mmc0:0001", {{"device/type", "MMC"}}, StorageKind::Emmc}, 4 * gib_sectors);
  // 8192 sectors is 4 MiB, so this disk appears only when the minimum is 0.
  tree.add_disk("mmcblk0boot0", "platform/mmc0/mmc0:0001", 8192);
  add({"mmcblk1", "platform/mmc1/mmc1:aaaa", {{"device/type", "SD"}}, StorageKind::Sd}, 4 * gib_sectors - 1);
  ScopedHostRoot scoped(root.str());
  EXPECT_EQ(paths_of(enumerate_block_devices(4ull << 30)), std::vector<std::string>{"/dev/mmcblk0"});
  const auto all = enumerate_block_devices(0);
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"/dev/mmcblk0", "/dev/mmcblk0boot0", "/dev/mmcblk1"}));
  // The boot partition shares the eMMC's device directory, so it reads as eMMC too.
  EXPECT_EQ(find(all, "/dev/mmcblk0boot0")->kind, StorageKind::Emmc);
}

TEST_F(Enumeration, BootRomKindsFirstThenByteOrder) {
  add({"sdb", "platform/usb1/host1/target1:0:0/1:0:0:0", {}, StorageKind::Usb});
  add({"nvme0n1", "pci0000:00/nvme0/nvme0n1", {}, StorageKind::Other});
  add({"mmcblk2", "platform/mmc2/mmc2:0001", {{"device/type", "SD"}}, StorageKind::Sd});
  add({"sda", "platform/ufs/host0/target0:0:0/0:0:0:0", {}, StorageKind::Ufs});
  add({"mmcblk10", "platform/mmc10/mmc10:0001", {{"device/type", "MMC"}}, StorageKind::Emmc});
  add({"mmcblk0", "platform/mmc0/mmc0:0001", {{"device/type", "MMC"}}, StorageKind::Emmc});
  add({"sdaa", "pci0000:00/ata1/host2/target2:0:0/2:0:0:0", {}, StorageKind::Other});
  ScopedHostRoot scoped(root.str());
  // Boot-ROM kinds come first and are sorted by path bytes regardless of kind: "mmcblk10" precedes
  // "mmcblk2" because '1' < '2', and the SD mmcblk2 precedes the UFS sda. The rest follow in the
  // same byte order, so "sdaa" precedes "sdb".
  EXPECT_EQ(paths_of(enumerate_block_devices(0)),
            (std::vector<std::string>{"/dev/mmcblk0", "/dev/mmcblk10", "/dev/mmcblk2", "/dev/sda", "/dev/nvme0n1",
                                      "/dev/sdaa", "/dev/sdb"}));
}

// A root with no sys/block yields empty results and nullopt rather than an error.
TEST(EnumerationWithoutSysfs, UnreadableSysBlockGivesNothing) {
  test::TempDir root;
  ScopedHostRoot scoped(root.str());
  EXPECT_TRUE(enumerate_block_devices(0).empty());
  EXPECT_TRUE(device_kind_map().empty());
  EXPECT_TRUE(disk_partitions("/dev/sda").empty());
  EXPECT_EQ(find_lu_device("/dev/sda", 3), std::nullopt);
}

// No ScopedHostRoot is installed here, so the real /sys is read.
TEST(EnumerationOnThisMachine, ListsRealDisksAndSkipsLoopAndZram) {
  if (test::under_emulation())
    GTEST_SKIP() << "the host's disks are not the board's";
  const auto devices = enumerate_block_devices(0);
  for (const auto& device : devices) {
    EXPECT_FALSE(device.path.starts_with("/dev/loop")) << device.path;
    EXPECT_FALSE(device.path.starts_with("/dev/zram")) << device.path;
    EXPECT_GT(device.size, 0u) << device.path;
  }
  std::error_code error;
  // The vda checks run only where a virtio disk exists.
  if (!std::filesystem::exists("/sys/block/vda", error))
    GTEST_SKIP() << "this machine has no virtio disk /dev/vda";
  const auto* vda = find(devices, "/dev/vda");
  ASSERT_NE(vda, nullptr);
  EXPECT_EQ(vda->kind, StorageKind::Other);
  EXPECT_FALSE(vda->removable);
  // Sizes are sector counts times 512, so a real disk's byte size is a multiple of 512.
  EXPECT_EQ(vda->size % 512, 0u);
}

// Partitions sort by their numeric partition number, so 10 comes after 2. A partition whose number
// is empty sorts last. The dm-0 holder is not a partition and is not listed, and the 4096-byte
// block size does not change the result.
TEST(Partitions, OrderedByNumberWithUnreadableNumbersLast) {
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  tree.add_disk("sda", "platform/ufs/host0/target0:0:0/0:0:0:0", gib_sectors);
  tree.add_partition("sda", "sda10", "10");
  tree.add_partition("sda", "sdax", "");
  tree.add_partition("sda", "sda2", "2");
  tree.add_partition("sda", "sda1", "1");
  tree.add_holder("sda", "dm-0");
  tree.set("sda", "queue/logical_block_size", "4096");
  ScopedHostRoot scoped(root.str());
  const std::vector<std::string> expected = {"/dev/sda1", "/dev/sda2", "/dev/sda10", "/dev/sdax"};
  EXPECT_EQ(disk_partitions("/dev/sda"), expected);
  EXPECT_EQ(disk_partitions("sda"), expected);
  // An unknown disk gives an empty list, not an error.
  EXPECT_TRUE(disk_partitions("/dev/sdz").empty());
}

// A UFS device: one SCSI target holding a logical unit per disk.
class LogicalUnits : public testing::Test {
 protected:
  // Disks are added by each test, and the ScopedHostRoot is created only after the tree is
  // complete.
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  // Every logical unit of this fixture sits below this one SCSI target, so all of them are
  // siblings.
  const std::string target = "platform/soc/2a2d0000.ufs/host0/target0:0:0";

  // Creates the unit directory target/0:0:0:<lun> and its disk. When an id is given, it is written
  // with a trailing newline, as sysfs files carry one.
  void add_lu(std::string_view disk, int lun, std::optional<std::string> boot_lun_id) {
    const std::string lu_dir = target + "/0:0:0:" + std::to_string(lun);
    tree.add_disk(disk, lu_dir, gib_sectors);
    if (boot_lun_id)
      tree.set(disk, "device/unit_descriptor/boot_lun_id", *boot_lun_id + "\n");
  }
};

TEST_F(LogicalUnits, FindsBootLusByEitherIdForm) {
  struct Case {
    std::string id_a, id_b;
  };
  // The ids may be decimal, hex with a 0x or 0X prefix, or carry a leading '+'; all three forms
  // must resolve to 1 and 2.
  for (const auto& c : {Case{"0x01", "2"}, Case{"1", "0X02"}, Case{"+1", "0x2"}}) {
    // Each case builds its own root, so ids from an earlier case cannot match.
    test::TempDir fresh;
    test::SysBlockTree lus{fresh.path()};
    lus.add_disk("sda", target + "/0:0:0:0", gib_sectors);
    lus.add_disk("sdb", target + "/0:0:0:1", gib_sectors);
    lus.set("sdb", "device/unit_descriptor/boot_lun_id", c.id_a);
    lus.add_disk("sdc", target + "/0:0:0:2", gib_sectors);
    lus.set("sdc", "device/unit_descriptor/boot_lun_id", c.id_b);
    ScopedHostRoot scoped(fresh.str());
    // The lookup starts from sda, which has no id of its own, and finds the sibling unit whose
    // boot_lun_id matches.
    EXPECT_EQ(find_boot_lu_device("/dev/sda", 1), "/dev/sdb") << c.id_a;
    EXPECT_EQ(find_boot_lu_device("/dev/sda", 2), "/dev/sdc") << c.id_b;
  }
}

TEST_F(LogicalUnits, SkipsIdsBeyondEightBitsAndUnitsWithoutBlockDevices) {
  add_lu("sda", 0, std::nullopt);
  // 256 and 0x100 do not fit in eight bits. If they were truncated they would become 0 and match
  // the lookup for id 0 below, which must therefore return nullopt.
  add_lu("sdb", 1, "256");
  add_lu("sdc", 2, "0x100");
  add_lu("sdd", 3, "zero");
  // A well-known logical unit: a number, no block device.
  root.write("sys/devices/" + target + "/0:0:0:49488/unit_descriptor/boot_lun_id", "0x05\n");
  // A non-unit directory under the target, which the sibling scan must skip.
  root.mkdir("sys/devices/" + target + "/power");
  ScopedHostRoot scoped(root.str());
  EXPECT_EQ(find_boot_lu_device("/dev/sda", 0), std::nullopt);
  // Id 5 belongs only to the unit directory that has no block device, so nothing is returned.
  EXPECT_EQ(find_boot_lu_device("/dev/sda", 5), std::nullopt);
  EXPECT_EQ(find_lu_device("/dev/sda", 49488), std::nullopt);
}

TEST_F(LogicalUnits, FindsUnitsByNumberButNeverTheDiskItself) {
  add_lu("sda", 0, std::nullopt);
  add_lu("sdb", 1, "0x01");
  add_lu("sdd", 3, std::nullopt);
  root.mkdir("sys/devices/" + target + "/power");
  ScopedHostRoot scoped(root.str());
  // The unit number is the last field of the sibling's directory name; the disk is accepted with
  // or without /dev/.
  EXPECT_EQ(find_lu_device("/dev/sda", 3), "/dev/sdd");
  EXPECT_EQ(find_lu_device("sda", 1), "/dev/sdb");
  EXPECT_EQ(find_lu_device("/dev/sdb", 0), "/dev/sda");
  EXPECT_EQ(find_lu_device("/dev/sda", 9), std::nullopt);
  // A lookup never returns the disk it started from, even when that disk has the requested number.
  EXPECT_EQ(find_lu_device("/dev/sdd", 3), std::nullopt);
  EXPECT_EQ(find_lu_device("sdd", 3), std::nullopt);
  // sdb holds boot id 1 itself, so the search from sdb finds nothing, while the same search from
  // sda finds sdb.
  EXPECT_EQ(find_boot_lu_device("/dev/sdb", 1), std::nullopt);
  EXPECT_EQ(find_boot_lu_device("/dev/sda", 1), "/dev/sdb");
}

TEST_F(LogicalUnits, DiskWithoutDeviceLinkHasNoSiblings) {
  // A virtual disk has no device link, so there is no target to scan for siblings.
  tree.add_virtual("vda", gib_sectors);
  ScopedHostRoot scoped(root.str());
  EXPECT_EQ(find_lu_device("/dev/vda", 0), std::nullopt);
  EXPECT_EQ(find_boot_lu_device("/dev/vda", 1), std::nullopt);
  // A disk absent from sysfs gives nullopt rather than an error.
  EXPECT_EQ(find_lu_device("/dev/nope", 0), std::nullopt);
}

}  // namespace
}  // namespace brannix
