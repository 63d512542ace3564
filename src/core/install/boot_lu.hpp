#pragma once

// The UFS logical units the install writes besides the target: the boot
// LU that receives the u-boot image (chosen by the pre-flight checks,
// written by the boot-image step) and the recovery LU.

#include <cstdint>
#include <string>

namespace brannix {

// The u-boot image starts this far into a UFS boot LU.
inline constexpr std::uint64_t boot_lu_uboot_offset = 32768;
// The logical unit that holds the recovery system.
inline constexpr std::uint32_t recovery_lun = 3;

// Ids are those of the attribute bBootLunEn: 1 is LU "A", 2 LU "B".
struct BootLuChoice {
  std::string lu_device;       // block device of the boot LU to write
  std::uint8_t write_id = 0;   // that LU's id
  std::uint8_t active_id = 0;  // the LU the device boots from now

  friend bool operator==(const BootLuChoice&, const BootLuChoice&) = default;
};

}  // namespace brannix
