// An unpack onto a disk that fills up fails part way like any other, and
// takes back what it wrote. The disk is a small tmpfs in a private mount
// namespace.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/archive/archive.hpp"
#include "support/mount_namespace.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

void full_disk_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  const fs::path disk = work / "disk";
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const auto total = unpack_archive((work / "bundle.tar.zst").string(), (disk / "cache/bundle").string(), {});
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(),
            "write " + (disk / "cache/bundle/images/big.img").string() + ": No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_empty(disk));
  ::umount(disk.c_str());
}

TEST(UnpackFullDisk, TakesBackWhatItWrote) {
  if (test::in_private_mount_namespace())
    return full_disk_body();
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work("brannix-full-disk");
  test::TarWriter tar;
  tar.file("manifest.json", "{}");
  tar.file("images/small.img", std::string(8 * 1024, 's'));
  tar.file("images/big.img", std::string(256 * 1024, 'b'));
  test::write_tar_zst(work / "bundle.tar.zst", tar.finish());
  work.mkdir("disk");
  test::rerun_in_private_mount_namespace({{"BRANNIX_TEST_WORK", work.str()}});
}

}  // namespace
}  // namespace brannix
