// The partition table as the disk holds it afterwards: written on loop
// devices of both sector sizes, read back with sfdisk from the image.

#include "core/install/gpt.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/storage/storage.hpp"
#include "gpt_cases.hpp"
#include "options.hpp"
#include "support/loop_device.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

constexpr std::uint64_t MiB = 1u << 20;

// partition_path puts "p" before the number when the disk name ends in a digit (mmcblk0, nvme0n1,
// loop7), and puts nothing there otherwise (sda, sdb). A bare name without /dev keeps that form.
TEST(PartitionPath, NumberedDisksTakeAP) {
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"/dev/mmcblk0", 1, "/dev/mmcblk0p1"},
      {"/dev/mmcblk0", 3, "/dev/mmcblk0p3"},
      {"/dev/sda", 1, "/dev/sda1"},
      {"/dev/sda", 3, "/dev/sda3"},
      {"/dev/nvme0n1", 2, "/dev/nvme0n1p2"},
      {"/dev/loop7", 3, "/dev/loop7p3"},
      {"sdb", 2, "sdb2"},
      {"mmcblk1", 2, "mmcblk1p2"},
  };
  for (const auto& [disk, number, path] : cases)
    EXPECT_EQ(partition_path(disk, number), path) << disk << " " << number;
}

TEST(WriteGpt, DryRunNamesTheLbaRangesAndTouchesNothing) {
  const Options options;  // dry-run
  // Each line gives the same byte layout in sectors. At 512 bytes, 32768 is LBA 64, 62914560 is
  // LBA 122880 and 67108864 is LBA 131072, so the loader ends at 122879 and the metadata partition
  // at 131071. At 4096 bytes the same offsets are 8, 15360 and 16384.
  const std::vector<std::tuple<std::uint64_t, std::string>> cases = {
      {512,
       "[dry-run] GPT on /dev/mmcblk0 (512-byte sectors): loader[LBA 64..122879], metadata[122880..131071], "
       "root[131072..end]"},
      {4096,
       "[dry-run] GPT on /dev/mmcblk0 (4096-byte sectors): loader[LBA 8..15359], metadata[15360..16383], "
       "root[16384..end]"},
  };
  for (const auto& [block_size, line] : cases) {
    test::RecordingSink sink;
    // The device does not exist and is far too small: dry-run checks neither.
    const auto written = write_gpt({options, sink}, "/dev/mmcblk0", 4096, block_size);
    EXPECT_TRUE(written) << written.error();
    // Exactly one line reaches the sink, so a dry run logs the plan and nothing more.
    EXPECT_EQ(sink.lines(), std::vector<std::string>{line});
  }
}

TEST(WriteGpt, OtherBlockSizesAreRefusedFirstAlsoInDryRun) {
  for (const bool dry_run : {true, false}) {
    Options options;
    options.dry_run = dry_run;
    // Zero, a size that is not a power of two, and powers of two other than 512 and 4096 are all
    // rejected.
    for (const std::uint64_t block_size : {0ull, 520ull, 1024ull, 2048ull, 8192ull}) {
      test::RecordingSink sink;
      const auto written = write_gpt({options, sink}, "/dev/mmcblk0", 1ull << 30, block_size);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(),
                fmt::format("/dev/mmcblk0: unsupported logical block size {} (must be 512 or 4096)", block_size));
      // The refusal comes before anything is logged, in a dry run as in a real one.
      EXPECT_TRUE(sink.lines().empty());
    }
  }
}

TEST(CheckTargetGeometry, BlockSizeAlwaysRoomOnlyInARealRun) {
  struct Case {
    std::uint64_t size;
    std::uint64_t block_size;
    bool dry_run;
    std::string error;
  };
  // The smallest device that holds a one-block root partition: the root's
  // first LBA, the backup header and the backup partition array.
  const std::uint64_t smallest_512 = (131072 + 1 + 1 + 32) * 512;
  const std::uint64_t smallest_4096 = (16384 + 1 + 1 + 4) * 4096;
  // Block sizes are checked in both modes and sizes only in a real run: 64 MiB fails for real but
  // passes in a dry run, and each smallest size passes while one block less fails.
  const std::vector<Case> cases = {
      {8ull << 30, 512, false, ""},
      {8ull << 30, 4096, false, ""},
      {8ull << 30, 520, true, "/dev/mmcblk0: unsupported logical block size 520 (must be 512 or 4096)"},
      {8ull << 30, 520, false, "/dev/mmcblk0: unsupported logical block size 520 (must be 512 or 4096)"},
      {smallest_512, 512, false, ""},
      {smallest_512 - 512, 512, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
      {smallest_4096, 4096, false, ""},
      {smallest_4096 - 4096, 4096, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
      {64 * MiB, 512, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
      {64 * MiB, 512, true, ""},
      {0, 512, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
      {100, 4096, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
  };
  for (const auto& c : cases) {
    Options options;
    options.dry_run = c.dry_run;
    test::RecordingSink sink;
    StorageDevice target{"/dev/mmcblk0", "m", c.size, c.block_size, false, StorageKind::Emmc};
    const auto checked = check_target_geometry({options, sink}, target);
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.size << "/" << c.block_size << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string("success") : checked.error(), c.error) << c.size << "/" << c.block_size;
  }
}

// --- real tables on loop devices ---

struct Dump {
  // Header lines of the dump, keyed by the text before ": ", such as label, label-id, sector-size,
  // first-lba and last-lba.
  std::map<std::string, std::string> header;
  // One partition line of the dump, in sectors; name keeps the quotes it has in the dump, which is
  // why the expected names are quoted.
  struct Entry {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string type;
    std::string uuid;
    std::string name;
  };
  std::vector<Entry> partitions;
};

// Partition lines are matched on " : " before header lines on ": ", because a partition line
// contains both while a header line such as "label: gpt" contains only the second.
Dump parse_dump(const std::string& text) {
  Dump dump;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(" : ");
    if (colon != std::string::npos) {
      Dump::Entry entry;
      std::istringstream fields(line.substr(colon + 3));
      // Fields are comma-separated key=value pairs with leading spaces trimmed from both key and
      // value. A field without '=' is skipped, unknown keys are ignored, and a non-numeric start
      // or size makes stoull throw.
      for (std::string field; std::getline(fields, field, ',');) {
        const auto equals = field.find('=');
        if (equals == std::string::npos)
          continue;
        std::string key = field.substr(0, equals);
        key.erase(0, key.find_first_not_of(' '));
        std::string value = field.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (key == "start")
          entry.start = std::stoull(value);
        else if (key == "size")
          entry.size = std::stoull(value);
        else if (key == "type")
          entry.type = value;
        else if (key == "uuid")
          entry.uuid = value;
        else if (key == "name")
          entry.name = value;
      }
      // Entries keep the dump's order, which the tests index as loader, metadata and root.
      dump.partitions.push_back(entry);
      continue;
    }
    const auto separator = line.find(": ");
    if (separator != std::string::npos)
      dump.header[line.substr(0, separator)] = line.substr(separator + 2);
  }
  return dump;
}

// Empty when loop devices can be used; otherwise the reason for skipping, passed on unchanged.
std::string skip_reason() {
  if (auto reason = test::loop_devices_unavailable(); !reason.empty())
    return reason;
  return {};
}

// Builds the value from the highest byte down, shifting each into place, so a little-endian 01 00
// 00 00 gives 1.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

using test::GptCase;

class RealGpt : public ::testing::TestWithParam<GptCase> {};

// Writes the table through a loop device, detaches it, and reads the image.
Result<Dump> write_and_read(const test::TempDir& dir, const GptCase& c, test::RecordingSink& sink,
                            std::string* device = nullptr) {
  const auto image = dir / "disk.img";
  {
    test::LoopSettings settings;
    settings.block_size = c.block_size;
    // The loop device lives only inside this block, so it is gone before the image is dumped; a
    // failure to attach or to write returns early through TRY.
    auto loop = TRY(test::LoopDevice::attach(image, settings));
    // The path is handed out before writing, so a caller can match an error message that names the
    // loop device.
    if (device)
      *device = loop.path();
    Options options;
    options.dry_run = false;
    TRY_VOID(write_gpt({options, sink}, loop.path(), c.size, c.block_size));
  }
  // The dump reads the image file itself, at the case's sector size.
  const std::string text = TRY(test::dump_partition_table(image, c.block_size));
  return parse_dump(text);
}

TEST_P(RealGpt, ExactLbasTypesNamesAndAProtectiveMbr) {
  if (const auto reason = skip_reason(); !reason.empty())
    GTEST_SKIP() << reason;
  const auto& c = GetParam();
  test::TempDir dir;
  ASSERT_TRUE(test::make_image(dir / "disk.img", c.size));
  test::RecordingSink sink;
  std::string device;
  auto dump = write_and_read(dir, c, sink, &device);
  ASSERT_TRUE(dump) << dump.error();

  const std::uint64_t bs = c.block_size;
  const std::uint64_t blocks = c.size / bs;
  // Blocks taken by the 16384-byte partition array: 32 at 512 bytes, 4 at 4096.
  const std::uint64_t entry_blocks = 16384 / bs;
  // The last block holds the backup header with the backup array just before it, so 409600 blocks
  // at 512 bytes give 409600 - 2 - 32 = 409566.
  const std::uint64_t last_usable = blocks - 2 - entry_blocks;
  EXPECT_EQ(dump->header["label"], "gpt");
  EXPECT_EQ(dump->header["sector-size"], std::to_string(bs));
  // The first usable LBA comes after the MBR, the primary header and the array: 34 at 512 bytes, 6
  // at 4096.
  EXPECT_EQ(dump->header["first-lba"], std::to_string(2 + entry_blocks));
  EXPECT_EQ(dump->header["last-lba"], std::to_string(last_usable));
  ASSERT_EQ(dump->partitions.size(), 3u);
  // Byte offsets 32 KiB, 60 MiB and 64 MiB divided by the sector size; root runs up to the last
  // usable LBA.
  const std::uint64_t firsts[] = {32768 / bs, 62914560 / bs, 67108864 / bs};
  const std::uint64_t lasts[] = {62914560 / bs - 1, 67108864 / bs - 1, last_usable};
  const char* types[] = {"3DE21764-95BD-54BD-A5C3-4ABE786F38A8", "8DA63339-0007-60C0-C436-083AC8230908",
                         "B921B045-1DF0-41C3-AF44-4C6F280D3FAE"};
  const char* names[] = {"\"loader\"", "\"metadata\"", "\"root\""};
  std::set<std::string> uuids;
  for (int i = 0; i < 3; ++i) {
    const auto& p = dump->partitions[i];
    EXPECT_EQ(p.start, firsts[i]) << names[i];
    // start + size - 1 is the partition's inclusive last LBA.
    EXPECT_EQ(p.start + p.size - 1, lasts[i]) << names[i];
    EXPECT_EQ(p.type, types[i]);
    EXPECT_EQ(p.name, names[i]);
    EXPECT_EQ(p.uuid.size(), 36u);
    uuids.insert(p.uuid);
  }
  EXPECT_EQ(uuids.size(), 3u) << "every partition gets its own GUID";
  // Adding the disk GUID must grow the set to four entries.
  uuids.insert(dump->header["label-id"]);
  EXPECT_EQ(uuids.size(), 4u) << "the disk GUID differs from the partitions'";

  // Sector 0: one protective partition from LBA 1 over the device.
  const std::string mbr = test::read_image_window(dir / "disk.img", 0, 512);
  // All 446 bytes before the partition entries are zero, the boot code area included.
  EXPECT_EQ(mbr.substr(0, 446), std::string(446, '\0'));
  // The type byte sits at offset 4 of the first 16-byte entry, which starts at byte 446.
  EXPECT_EQ(static_cast<unsigned char>(mbr[446 + 4]), 0xEEu);
  EXPECT_EQ(le32(mbr, 446 + 8), 1u);
  // The size field holds 32 bits, so a device with more blocks is capped at 0xFFFFFFFF.
  EXPECT_EQ(le32(mbr, 446 + 12), std::min<std::uint64_t>(blocks - 1, 0xFFFFFFFFu));
  // The other three 16-byte entries are all zero.
  EXPECT_EQ(mbr.substr(446 + 16, 48), std::string(48, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(mbr[510]), 0x55u);
  EXPECT_EQ(static_cast<unsigned char>(mbr[511]), 0xAAu);

  const auto lines = sink.lines();
  ASSERT_FALSE(lines.empty());
  // The write is announced first, and partprobe and udevadm settle must appear among the logged
  // commands.
  EXPECT_EQ(lines.front(), fmt::format("writing GPT to {} (loader / metadata / root)", device));
  EXPECT_TRUE(sink.has_line("$ partprobe " + device));
  EXPECT_TRUE(sink.has_line("$ udevadm settle"));
}

// One instantiation per fitting size from the shared case list, named by gpt_case_name.
INSTANTIATE_TEST_SUITE_P(Sizes, RealGpt, ::testing::ValuesIn(test::gpt_fitting_cases), test::gpt_case_name);

TEST(RealGpt, OneBlockTooSmallIsRefused) {
  if (const auto reason = skip_reason(); !reason.empty())
    GTEST_SKIP() << reason;
  // Each too-small case fails on the real loop device with an error naming that device, so no dump
  // is ever parsed.
  for (const GptCase& c : test::gpt_too_small_cases) {
    test::TempDir dir;
    ASSERT_TRUE(test::make_image(dir / "disk.img", c.size));
    test::RecordingSink sink;
    std::string device;
    auto dump = write_and_read(dir, c, sink, &device);
    ASSERT_FALSE(dump);
    EXPECT_EQ(dump.error(), device + " is too small for the BrannixOS layout");
  }
}

TEST(RealGpt, NothingOfAnOldTableSurvives) {
  if (const auto reason = skip_reason(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir dir;
  const auto image = dir / "disk.img";
  ASSERT_TRUE(test::make_image(image, 200 * MiB));
  {
    // An old DOS table with boot code, then an old GPT of five partitions.
    auto fd = open_fd(image.string(), O_WRONLY);
    ASSERT_TRUE(fd);
    // 440 bytes of 0x90 fill the boot code area before the old table is made.
    const std::string boot_code(440, '\x90');
    ASSERT_EQ(::pwrite(fd->get(), boot_code.data(), boot_code.size(), 0), 440);
  }
  {
    auto loop = test::LoopDevice::attach(image);
    ASSERT_TRUE(loop) << loop.error();
    // sfdisk writes an old GPT of five 10 MiB partitions through the attached loop device.
    const auto made = test::tool_output(
        {"sh", "-c", "printf 'label: gpt\\n,10M\\n,10M\\n,10M\\n,10M\\n,10M\\n' | sfdisk -q " + loop->path()});
    ASSERT_TRUE(made) << made.error();
  }
  test::RecordingSink sink;
  // The case is a 512-byte sector size over the same 200 MiB image.
  auto dump = write_and_read(dir, GptCase{512, 200 * MiB}, sink);
  ASSERT_TRUE(dump) << dump.error();
  // Only the three new partitions remain, and the boot code area reads back as zeros.
  EXPECT_EQ(dump->partitions.size(), 3u);
  EXPECT_EQ(test::read_image_window(image, 0, 440), std::string(440, '\0'));
}

}  // namespace
}  // namespace brannix
