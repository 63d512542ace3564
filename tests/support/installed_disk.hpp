#pragma once

// What a real install of the standard profile packs (profile_packs.hpp:
// the first profile full, the others incremental against it, a /home
// seed) leaves on the disk, read back from the disk's image as a person
// would check it afterwards. Each check records a test failure.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brannix::test {

struct InstalledBundle {
  std::vector<std::string> profiles = {"minimal", "desktop"};  // Minimal first
  std::string build = "42";
  // The bundle's u-boot image that the install wrote.
  std::string uboot_path = "u-boot/generic/u-boot-rockchip.bin";
};

// After every loop device of the image is gone: the GPT's partition
// names, the u-boot image at the start of the loader partition, the
// metadata tool's install record of the bundle at the start of the
// metadata partition and zeros after it.
void expect_installed_image(const std::filesystem::path& image, std::uint32_t block_size,
                            const InstalledBundle& bundle);

// Inside a private mount namespace with loop devices (enter_namespace_emmc):
// the root partition mounted read-only at `mount_point`: its subvolumes,
// the profiles as writable snapshots of their stock subvolumes, the seeded
// /home, the new root UUID in every cmdline and boot entry and none of the
// build's in fstab, the kernels in the boot subvolume.
void expect_installed_root(const std::filesystem::path& image, const std::filesystem::path& mount_point,
                           const InstalledBundle& bundle);

}  // namespace brannix::test
