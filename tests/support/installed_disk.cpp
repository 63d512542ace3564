/*
 * Reads a disk image back after an install and checks it with gtest expectations rather than
 * returning errors. `expect_installed_image` checks the text dump of the partition table, then
 * compares raw byte windows at the loader and metadata offsets with the u-boot artifact and the
 * install record. `expect_installed_root` mounts the root partition read-only through a loop
 * device at its byte offset. It lists btrfs subvolumes and their `ro` property with external
 * tools, then compares files inside the subvolumes with the text the profile packs leave. Offsets,
 * sizes and fixture contents come from the included support headers.
 */
#include "support/installed_disk.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/install/gpt.hpp"
#include "core/install/metadata.hpp"
#include "support/bundle_fixture.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// file shows up as a mismatch in the caller's expectation rather than as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void expect_installed_image(const fs::path& image, std::uint32_t block_size, const InstalledBundle& bundle) {
  auto table = dump_partition_table(image, block_size);
  ASSERT_TRUE(table) << table.error();
  // Each partition name is matched as the quoted `name="..."` text of the dump, so the order of
  // the partitions does not matter.
  for (const char* name : {"name=\"loader\"", "name=\"metadata\"", "name=\"root\""})
    EXPECT_NE(table->find(name), std::string::npos) << *table;
  const std::string uboot = artifact_content(bundle.uboot_path);
  EXPECT_EQ(read_image_window(image, loader_first_byte, uboot.size()), uboot);
  // The stand-in tool's record at the start of the metadata partition, the
  // rest of the partition zero.
  const std::string metadata = read_image_window(image, metadata_first_byte, metadata_partition_size);
  // The fixed prefix ends at `"build":{` because the build object's fields are not all known here;
  // only its number is checked afterwards.
  const std::string head =
      R"(BRANMETA1)"
      "\n"
      R"(install={"mode":"bundle","bundle":{"name":"brannixos","version":"2025.01","channel":"stable","build":{)";
  EXPECT_EQ(metadata.substr(0, head.size()), head);
  // `end` bounds the install line, so the build number is searched for only within that line and
  // not in later bytes.
  const auto end = metadata.find('\n', head.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(metadata.substr(0, end).find(fmt::format(R"("number":{})", bundle.build)), std::string::npos)
      << metadata.substr(0, end);
  // Every byte after the record's newline must be NUL; `find_first_not_of` also gives npos when
  // nothing follows `end + 1`.
  EXPECT_EQ(metadata.find_first_not_of('\0', end + 1), std::string::npos);
}

void expect_installed_root(const fs::path& image, const fs::path& mount_point, const InstalledBundle& bundle) {
  LoopSettings settings;
  settings.offset = root_first_byte;
  settings.read_only = true;
  auto mounted = ImageMount::mount(image, settings, mount_point, "btrfs");
  ASSERT_TRUE(mounted) << mounted.error();
  const fs::path top = mounted->path();

  auto list = tool_output({"btrfs", "subvolume", "list", top.string()});
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  std::istringstream in(*list);
  // The subvolume path is the last space-separated field of each `btrfs subvolume list` line. A
  // line with no space keeps its whole text, since npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  std::ranges::sort(names);
  std::vector<std::string> expected = {"@home", "@snapshots", "@var-cache", "@var-log", "boot"};
  // With the default bundle this adds `@minimal`, `@stock-snapshots/@minimal_42_stock`, `@desktop`
  // and `@stock-snapshots/@desktop_42_stock` to the fixed five.
  for (const std::string& profile : bundle.profiles) {
    expected.push_back("@" + profile);
    expected.push_back(fmt::format("@stock-snapshots/@{}_{}_stock", profile, bundle.build));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected) << *list;
  // The profile subvolumes are writable snapshots; the stock ones stay as received.
  std::vector<std::string> writable = {"@home"};
  for (const std::string& profile : bundle.profiles)
    writable.push_back("@" + profile);
  for (const std::string& subvolume : writable) {
    // `-ts` asks for the subvolume's property, and the output must be exactly `ro=false` and a
    // newline.
    auto ro = tool_output({"btrfs", "property", "get", "-ts", (top / subvolume).string(), "ro"});
    ASSERT_TRUE(ro) << ro.error();
    EXPECT_EQ(*ro, "ro=false\n") << subvolume;
  }

  EXPECT_EQ(read_text(top / "@home/brannix/.profile"), "export PS1='brannix$ '\n");
  for (const std::string& profile : bundle.profiles)
    EXPECT_EQ(read_text(top / ("@" + profile) / "etc/brannix-profile"), profile + "\n");

  auto uuid = tool_output({"blkid", "-o", "value", "-s", "UUID", mounted->device()});
  ASSERT_TRUE(uuid) << uuid.error();
  // Only the first line of blkid's output is kept; 36 characters is the textual UUID form
  // (8-4-4-4-12 hex digits and dashes).
  const std::string root_uuid = uuid->substr(0, uuid->find('\n'));
  ASSERT_EQ(root_uuid.size(), 36u) << *uuid;
  for (const std::string& profile : bundle.profiles) {
    const fs::path root = top / ("@" + profile);
    const std::string cmdline = read_text(root / "etc/kernel/cmdline");
    EXPECT_EQ(cmdline, fmt::format("root=UUID={} rootflags=subvol=@{} rw quiet\n", root_uuid, profile));
    // The fstab must no longer mention the UUID of the build's root filesystem.
    EXPECT_EQ(read_text(root / "etc/fstab").find(build_root_uuid), std::string::npos);
    const fs::path entry = top / fmt::format("boot/loader/entries/brannixos-{}-6.1.0-brannix.conf", profile);
    // The boot entry's `options` line must carry the cmdline without its trailing newline.
    EXPECT_NE(read_text(entry).find(fmt::format("options {}", cmdline.substr(0, cmdline.size() - 1))),
              std::string::npos)
        << read_text(entry);
    EXPECT_EQ(read_text(top / fmt::format("boot/brannixos-{}/6.1.0-brannix/linux", profile)),
              fmt::format("fixture kernel 6.1.0-brannix of {}\n", profile));
  }
}

}  // namespace brannix::test
