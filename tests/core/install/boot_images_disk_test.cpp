// u-boot on a loop-backed eMMC or SD card in a private mount namespace,
// written by a real run of the disk steps between the GPT and the
// filesystem. The bytes are checked in the backing image once every loop
// device is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/install/boot_images.hpp"
#include "core/install/disk_steps.hpp"
#include "core/install/gpt.hpp"
#include "core/removable/mount_table.hpp"
#include "options.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t disk_size = 256 * MiB;
// Partition 1 ends where the metadata partition starts.
constexpr std::uint64_t loader_bytes = metadata_first_byte - loader_first_byte;

[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

std::string image_content(std::size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 7;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

struct LoaderCase {
  const char* name;
  std::uint32_t block_size;
  const char* disk;  // its name under /dev
  StorageKind kind;
  std::uint64_t image_size;
  std::uint64_t published_size;  // what the manifest claims
  bool stream;
  const char* error;  // "{image}" and "{loader}" filled in; nullptr: success
};

class LoaderPartition : public ::testing::TestWithParam<LoaderCase> {};

void install_inside() {
  const auto& c = LoaderPartition::GetParam();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  device->kind = c.kind;
  const std::string image = test::handed_over("BRANNIX_TEST_UBOOT");
  const std::string loader = partition_path(device->path, 1);

  BootImages images;
  images.target = *device;
  images.uboot.label = "v2026.01";
  images.uboot.image_url = image;
  images.uboot.origin = Origin::local(fs::path(image).parent_path().string());
  images.uboot.sha256 = test::handed_over("BRANNIX_TEST_UBOOT_SHA256");
  images.uboot.size = c.published_size;
  images.uboot.loaded = true;
  // The driver leaves these absent on eMMC and SD; the steps do too when
  // it does not.
  images.boot_menu = ImageRef{image, std::nullopt, images.uboot.origin, c.published_size};
  images.mismatch_only_warns = c.stream;

  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  Progress progress(RunWeights{.uboot_size = c.published_size}.total());
  DiskSteps steps{*device, builtin_layout(), {}, {}};
  steps.write_boot_images = [&](const InstallContext& context, Progress& run, const WrittenTable& table) {
    images.table = table;
    return write_boot_images(context, run, images);
  };
  const auto result = run_disk_steps({options, sink}, progress, steps);

  const std::string writing = fmt::format("writing {} -> {} @ offset 0 B", image, loader);
  EXPECT_TRUE(sink.has_line("installing u-boot v2026.01"));
  EXPECT_TRUE(sink.has_line(writing));
  const Lines lines = sink.lines();
  const auto at = [&](std::string_view line) { return std::ranges::find(lines, line) - lines.begin(); };
  EXPECT_LT(at("writing GPT"), at("installing u-boot v2026.01"));
  EXPECT_LT(at("installing u-boot v2026.01"), at(writing));
  EXPECT_TRUE(sink.lines_starting("installing boot menu").empty());
  EXPECT_TRUE(sink.lines_starting("warning: no boot menu").empty());
  if (!c.error) {
    ASSERT_TRUE(result) << result.error();
    const std::string wrote = fmt::format("wrote {} bytes to {}", c.image_size, loader);
    EXPECT_TRUE(sink.has_line(wrote));
    EXPECT_TRUE(sink.has_line("u-boot image: sha256 verified"));
    EXPECT_LT(at(wrote), at("u-boot image: sha256 verified"));
    EXPECT_LT(at("u-boot image: sha256 verified"), at(fmt::format("mkfs.btrfs {}", partition_path(device->path, 3))));
    return;
  }
  ASSERT_FALSE(result);
  std::string error = c.error;
  error.replace(error.find("{image}"), 7, image);
  error.replace(error.find("{loader}"), 8, loader);
  EXPECT_EQ(result.error(), error);
  EXPECT_TRUE(sink.lines_starting("mkfs.btrfs").empty());
  EXPECT_TRUE(mounts_at_or_below("/run/brannixos-install").empty());
}

TEST_P(LoaderPartition, HoldsUbootAt32KiBOfTheDisk) {
  if (test::in_private_mount_namespace())
    return install_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const auto& c = GetParam();
  test::TempDir work;
  const std::string bytes = image_content(c.image_size);
  const fs::path image = work.path() / "u-boot.img";
  std::ofstream(image, std::ios::binary) << bytes;
  const auto digest = test::file_digest(image);
  ASSERT_TRUE(digest) << digest.error();

  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, c.block_size, BRANNIX_DISK_TOOLS, c.disk);
  ASSERT_TRUE(emmc) << emmc.error();
  auto variables = emmc->handover();
  variables.emplace_back("BRANNIX_TEST_UBOOT", image.string());
  variables.emplace_back("BRANNIX_TEST_UBOOT_SHA256", *digest);
  test::rerun_in_private_mount_namespace(variables);
  ASSERT_TRUE(emmc->detach());

  // Written up to the published size (when one is given) and within the
  // partition; nothing after that.
  const std::uint64_t limit = c.published_size != 0 ? c.published_size : bytes.size();
  const std::size_t fitting = std::min<std::size_t>({bytes.size(), loader_bytes, limit});
  EXPECT_TRUE(test::read_image_window(emmc->image(), loader_first_byte, fitting) == bytes.substr(0, fitting));
  EXPECT_TRUE(test::read_image_window(emmc->image(), loader_first_byte + fitting, loader_bytes - fitting) ==
              std::string(loader_bytes - fitting, '\0'));
  // The metadata partition after it is as the discard left it.
  EXPECT_EQ(test::read_image_window(emmc->image(), metadata_first_byte, 64 * 1024), std::string(64 * 1024, '\0'));
  auto table = test::dump_partition_table(emmc->image(), c.block_size);
  ASSERT_TRUE(table) << table.error();
  EXPECT_NE(table->find(fmt::format("start={:>12}, size={:>12}, type=3DE21764-95BD-54BD-A5C3-4ABE786F38A8",
                                    loader_first_byte / c.block_size, loader_bytes / c.block_size)),
            std::string::npos)
      << *table;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderPartition,
    ::testing::Values(
        LoaderCase{"emmc_512", 512, "mmcblk0", StorageKind::Emmc, 700 * 1024 + 123, 700 * 1024 + 123, false, nullptr},
        LoaderCase{"emmc_4096", 4096, "mmcblk0", StorageKind::Emmc, 700 * 1024 + 123, 700 * 1024 + 123, false,
                   nullptr},
        LoaderCase{"sd_card", 512, "mmcblk1", StorageKind::Sd, 700 * 1024 + 123, 0, true, nullptr},
        // A manifest that lies about the size, streamed: the write stops at
        // the published size, long before the metadata.
        LoaderCase{"larger_than_the_partition", 512, "mmcblk0", StorageKind::Emmc, loader_bytes + 64 * 1024, MiB,
                   true, "write {image} to {loader}: more than its published size of 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
