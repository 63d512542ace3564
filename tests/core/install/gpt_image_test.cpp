// The partition table written into an image file (no block device, no
// root) and read back byte by byte as the GPT format lays it out: the
// protective MBR, both headers with their CRCs, and the entry array. The
// board build runs this under emulation, so the layout holds on AArch64.

#include "core/install/gpt.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "gpt_cases.hpp"
#include "options.hpp"
#include "support/loop_device.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// One mebibyte; the old-table test uses a 200 MiB image.
constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t entry_count = 128;
constexpr std::uint64_t entry_size = 128;
// The entry array checked below is 128 entries of 128 bytes, 16384 bytes in all. That is 32 blocks
// at 512 bytes and 4 blocks at 4096.
constexpr std::uint64_t array_bytes = entry_count * entry_size;

// Reads width bytes at offset at as a little-endian number, folding from the highest byte down:
// bytes 0x34 0x12 at width 2 give 0x1234. at() throws if the range runs past the string.
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// CRC-32 as GPT uses it (IEEE 802.3, reflected, initial and final xor ~0).
std::uint32_t crc32(std::string_view bytes) {
  // Bitwise form with the reflected polynomial 0xEDB88320. 0u - (crc & 1u) is all ones when the
  // low bit is set and zero otherwise, so the polynomial is xored in only then.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A GUID as stored on disk: the first three fields little-endian, the
// last two as bytes in order.
std::string guid_text(const std::string& bytes, std::size_t at) {
  // Upper-case hex, matching how the expected type GUIDs are written below.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", le(bytes, at, 4),
                     le(bytes, at + 4, 2), le(bytes, at + 6, 2), static_cast<unsigned char>(bytes[at + 8]),
                     static_cast<unsigned char>(bytes[at + 9]), static_cast<unsigned char>(bytes[at + 10]),
                     static_cast<unsigned char>(bytes[at + 11]), static_cast<unsigned char>(bytes[at + 12]),
                     static_cast<unsigned char>(bytes[at + 13]), static_cast<unsigned char>(bytes[at + 14]),
                     static_cast<unsigned char>(bytes[at + 15]));
}

// A name field: 36 UTF-16LE code units, zero-padded.
std::string utf16le_name(std::string_view ascii) {
  // Each ASCII character becomes the low byte of a code unit, and the high bytes stay zero. More
  // than 36 characters would index past the 72 bytes.
  std::string out(72, '\0');
  for (std::size_t i = 0; i < ascii.size(); ++i)
    out[2 * i] = ascii[i];
  return out;
}

// The fields in which the primary and backup headers differ; the rest is checked against values
// both share.
struct Header {
  std::uint64_t my_lba;
  std::uint64_t alternate_lba;
  std::uint64_t entries_lba;
};

// One header sector against what both copies share; returns its disk GUID.
std::string check_header(const std::string& sector, const Header& expected, std::uint64_t first_usable,
                         std::uint64_t last_usable, const std::string& array, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(sector.substr(0, 8), "EFI PART");
  EXPECT_EQ(le(sector, 8, 4), 0x00010000u) << "revision 1.0";
  const std::uint64_t header_size = le(sector, 12, 4);
  EXPECT_EQ(header_size, 92u);
  std::string zeroed = sector.substr(0, 92);
  // The header CRC covers the first 92 bytes with its own field at offset 16 zeroed, so the copy
  // is zeroed there before hashing.
  zeroed.replace(16, 4, 4, '\0');
  EXPECT_EQ(le(sector, 16, 4), crc32(zeroed)) << "header CRC";
  EXPECT_EQ(le(sector, 20, 4), 0u) << "reserved";
  EXPECT_EQ(le(sector, 24, 8), expected.my_lba);
  EXPECT_EQ(le(sector, 32, 8), expected.alternate_lba);
  EXPECT_EQ(le(sector, 40, 8), first_usable);
  EXPECT_EQ(le(sector, 48, 8), last_usable);
  EXPECT_EQ(le(sector, 72, 8), expected.entries_lba);
  EXPECT_EQ(le(sector, 80, 4), entry_count);
  EXPECT_EQ(le(sector, 84, 4), entry_size);
  EXPECT_EQ(le(sector, 88, 4), crc32(array)) << "entry array CRC";
  // Everything after the 92-byte header must be zero: 420 bytes at 512-byte blocks, 4004 at 4096.
  EXPECT_EQ(sector.substr(92), std::string(sector.size() - 92, '\0')) << "rest of the header sector";
  // The disk GUID sits at offset 56; the caller compares the two copies' values.
  return guid_text(sector, 56);
}

class GptImage : public ::testing::TestWithParam<test::GptCase> {};

// Writes a table into a fresh image for each fitting geometry, then checks every field against
// values recomputed here.
TEST_P(GptImage, MbrHeadersAndEntriesByteByByte) {
  const std::uint64_t bs = GetParam().block_size;
  const std::uint64_t size = GetParam().size;
  test::TempDir dir;
  const auto image = dir / "disk.img";
  ASSERT_TRUE(test::make_image(image, size));
  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  const auto written = write_gpt({options, sink}, image.string(), size, bs);
  ASSERT_TRUE(written) << written.error();
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().front(), fmt::format("writing GPT to {} (loader / metadata / root)", image.string()));

  const std::uint64_t blocks = size / bs;
  const std::uint64_t entry_blocks = array_bytes / bs;
  // At 512-byte blocks entry_blocks is 32, so the first usable LBA is 34 (MBR, header, array). At
  // 4096 it is 4, giving 6.
  const std::uint64_t first_usable = 2 + entry_blocks;
  // Mirrors the start, with the backup header at blocks - 1 and its array just before it. For the
  // smallest fitting 512 case, blocks = 131072 + 34, so last_usable = 131072, the root's first
  // block: a one-block root.
  const std::uint64_t last_usable = blocks - 2 - entry_blocks;

  // The protective MBR: no boot code, and one partition record at 446 of type 0xEE covering LBA 1
  // to the end. The 0xAA55 signature sits at 510.
  const std::string mbr = test::read_image_window(image, 0, bs);
  EXPECT_EQ(mbr.substr(0, 446), std::string(446, '\0')) << "no boot code";
  EXPECT_EQ(le(mbr, 446, 1), 0x00u) << "not bootable";
  EXPECT_EQ(le(mbr, 446 + 1, 3), 0x000200u) << "CHS of LBA 1";
  EXPECT_EQ(le(mbr, 446 + 4, 1), 0xEEu);
  EXPECT_EQ(le(mbr, 446 + 5, 3), 0xFFFFFFu);
  EXPECT_EQ(le(mbr, 446 + 8, 4), 1u);
  // A count of blocks, so the covered range ends at the last LBA.
  EXPECT_EQ(le(mbr, 446 + 12, 4), blocks - 1);
  EXPECT_EQ(mbr.substr(446 + 16, 48), std::string(48, '\0')) << "the other three entries";
  EXPECT_EQ(le(mbr, 510, 2), 0xAA55u);
  // With 4096-byte blocks the sector holds 3584 more bytes past the MBR, all zero.
  EXPECT_EQ(mbr.substr(512), std::string(bs - 512, '\0'));

  const std::string array = test::read_image_window(image, 2 * bs, array_bytes);
  // The backup array ends just before the backup header.
  const std::string backup_array = test::read_image_window(image, (blocks - 1 - entry_blocks) * bs, array_bytes);
  EXPECT_TRUE(array == backup_array) << "the backup array is a copy of the primary";
  // The primary at LBA 1 points to the backup at the last LBA and to its array at LBA 2; the
  // backup points back to LBA 1.
  const std::string primary_guid = check_header(test::read_image_window(image, bs, bs), {1, blocks - 1, 2},
                                                first_usable, last_usable, array, "primary header");
  const std::string backup_guid =
      check_header(test::read_image_window(image, (blocks - 1) * bs, bs), {blocks - 1, 1, blocks - 1 - entry_blocks},
                   first_usable, last_usable, backup_array, "backup header");
  EXPECT_EQ(primary_guid, backup_guid);

  // Byte offsets divided by the block size: the loader at 32768 bytes, metadata at 60 MiB, and the
  // root at 64 MiB running to the last usable LBA. At 4096-byte blocks the loader starts at LBA 8.
  const std::uint64_t firsts[] = {32768 / bs, 62914560 / bs, 67108864 / bs};
  const std::uint64_t lasts[] = {62914560 / bs - 1, 67108864 / bs - 1, last_usable};
  const char* types[] = {"3DE21764-95BD-54BD-A5C3-4ABE786F38A8", "8DA63339-0007-60C0-C436-083AC8230908",
                         "B921B045-1DF0-41C3-AF44-4C6F280D3FAE"};
  const char* names[] = {"loader", "metadata", "root"};
  // Seeded with the disk GUID; the set reaches 4 only if the three partition GUIDs differ from it
  // and from each other.
  std::set<std::string> guids{primary_guid};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const std::size_t at = i * entry_size;
    EXPECT_EQ(guid_text(array, at), types[i]);
    const std::string unique = guid_text(array, at + 16);
    EXPECT_NE(unique, "00000000-0000-0000-0000-000000000000");
    guids.insert(unique);
    EXPECT_EQ(le(array, at + 32, 8), firsts[i]);
    EXPECT_EQ(le(array, at + 40, 8), lasts[i]);
    EXPECT_EQ(le(array, at + 48, 8), 0u) << "attributes";
    // The 72-byte name field starts at offset 56 of each entry.
    EXPECT_TRUE(array.substr(at + 56, 72) == utf16le_name(names[i]));
  }
  EXPECT_EQ(guids.size(), 4u) << "the disk and every partition have their own GUID";
  EXPECT_TRUE(array.substr(3 * entry_size) == std::string(array_bytes - 3 * entry_size, '\0'))
      << "entries 4 to 128 are unused";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GptImage, ::testing::ValuesIn(test::gpt_fitting_cases), test::gpt_case_name);

// Each too-small geometry is refused with the same message. The cases are one block short of a
// one-block root, and 64 MiB, which ends where the root would start.
TEST(GptImage, OneBlockTooSmallIsRefused) {
  for (const test::GptCase& c : test::gpt_too_small_cases) {
    test::TempDir dir;
    const auto image = dir / "disk.img";
    ASSERT_TRUE(test::make_image(image, c.size));
    Options options;
    options.dry_run = false;
    test::RecordingSink sink;
    const auto written = write_gpt({options, sink}, image.string(), c.size, c.block_size);
    ASSERT_FALSE(written) << c.block_size << "/" << c.size;
    EXPECT_EQ(written.error(), image.string() + " is too small for the BrannixOS layout");
  }
}

// The image first gets boot code and a five-partition GPT with a backup from sfdisk; writing the
// new table must leave none of it.
TEST(GptImage, NothingOfAnOldTableSurvives) {
  test::TempDir dir;
  const auto image = dir / "disk.img";
  const std::uint64_t size = 200 * MiB;
  ASSERT_TRUE(test::make_image(image, size));
  {
    // Boot code, then an old GPT of five partitions with its own backup.
    auto fd = open_fd(image.string(), O_WRONLY);
    ASSERT_TRUE(fd);
    // Non-zero filler in the boot-code area, so the later zero check shows the area was rewritten.
    const std::string boot_code(440, '\x90');
    ASSERT_EQ(::pwrite(fd->get(), boot_code.data(), boot_code.size(), 0), 440);
  }
  const auto made = test::tool_output(
      {"sh", "-c", "printf 'label: gpt\\n,10M\\n,10M\\n,10M\\n,10M\\n,10M\\n' | sfdisk -q " + image.string()});
  ASSERT_TRUE(made) << made.error();
  const std::uint64_t blocks = size / 512;
  const std::string old_backup = test::read_image_window(image, (blocks - 1) * 512, 512);
  // Confirms sfdisk left a backup header in the last block before the new table is written.
  ASSERT_EQ(old_backup.substr(0, 8), "EFI PART");

  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  const auto written = write_gpt({options, sink}, image.string(), size, 512);
  ASSERT_TRUE(written) << written.error();

  EXPECT_EQ(test::read_image_window(image, 0, 440), std::string(440, '\0'));
  const std::string array = test::read_image_window(image, 2 * 512, array_bytes);
  // The third entry now holds the root type, where the old table had its third partition.
  EXPECT_EQ(guid_text(array, 2 * entry_size), "B921B045-1DF0-41C3-AF44-4C6F280D3FAE");
  EXPECT_TRUE(array.substr(3 * entry_size) == std::string(array_bytes - 3 * entry_size, '\0'))
      << "the old fourth and fifth partitions are gone";
  const std::string primary = test::read_image_window(image, 512, 512);
  const std::string backup = test::read_image_window(image, (blocks - 1) * 512, 512);
  // Same disk GUID as the new primary, and a CRC over the new array, so the old backup was
  // overwritten rather than left behind.
  EXPECT_EQ(guid_text(backup, 56), guid_text(primary, 56)) << "the backup header is the new table's";
  EXPECT_EQ(le(backup, 88, 4), crc32(array));
  // A standard tool reads the same three partitions back.
  const auto dump = test::tool_output({"sfdisk", "-d", image.string()});
  ASSERT_TRUE(dump) << dump.error();
  // sfdisk names partitions by image path plus number, so the absence of a "4 :" entry means no
  // fourth partition is read back.
  EXPECT_NE(dump->find("name=\"root\""), std::string::npos) << *dump;
  EXPECT_EQ(dump->find(image.string() + "4 :"), std::string::npos) << *dump;
}

}  // namespace
}  // namespace brannix
