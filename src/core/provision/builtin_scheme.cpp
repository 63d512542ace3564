#include "core/provision/scheme.hpp"

namespace brannix {

// The UFS layout of an RK3576 board: one large system LU, an A/B pair of
// boot LUs for U-Boot and a recovery LU. Apart from the larger boot and
// recovery LUs it is what the SoC vendor's USB-plug loader provisions, so
// a device provisioned by either satisfies the other.
const std::string_view BUILTIN_UFS_SCHEME = R"toml(# BrannixOS UFS provisioning scheme for RK3576 boards.
#
# memory_type may name any of: normal, system code, non-persistent,
# enhanced1, enhanced2, enhanced3, enhanced4. A device offers only the types
# its Geometry Descriptor advertises; the installer refuses a scheme that
# asks for another, or for more of a type than the device's ceiling allows.
#
# Reprovisioning is destructive: the device is configured anew and
# everything on it is lost.

# The boot feature (bBootEnable) must be on, or the boot ROM cannot read the
# bootloader from a boot LU at all. Some parts leave the factory with it off.
boot_enable = true

# The boot LU that bBootLunEn selects when the device is provisioned. Every
# install writes the boot LU that is not active and switches only once the
# image is written and verified, so the check accepts either LU of the pair.
# bBootLunEn is an attribute, not part of the configuration descriptor:
# correcting it erases nothing.
active_boot_lu = "A"

[writebooster]
# The parts in use support only the "preserve user space" mode, so the
# buffer costs no configurable capacity and the device maximum is free.
size = "max"
# Every part in use supports the shared buffer, and the vendor's loader
# configures it; a device without it falls back to a dedicated buffer.
type = "shared"

# Every LU gets the defaults: enabled, data reliability on, 4096-byte
# logical blocks (the parts cannot change that), thin provisioning and no
# write protection (LUs 1 to 3 are to be protected through RPMB later; the
# LU flag would make them read-only after a power-on reset and break the
# installer's own U-Boot write). LUs not listed here are disabled.

# The system LU: the GPT, U-Boot's loader partition and the Btrfs
# filesystem. It takes whatever the other LUs leave.
[[lu]]
id = 0
name = "system"
memory_type = "normal"

# Boot LU A of the A/B pair holding U-Boot. The boot ROM fetches DRAM
# initialisation and the SPL from the selected boot LU, so each holds a
# whole U-Boot image at its 32 KiB offset; 16 MiB leaves ample room.
[[lu]]
id = 1
name = "u-boot-a"
memory_type = "enhanced1"
size_mib = 16
boot_lun = "A"

# Boot LU B of the pair; the installer alternates between the two, which
# lets a bootloader update survive an interruption.
[[lu]]
id = 2
name = "u-boot-b"
memory_type = "enhanced1"
size_mib = 16
boot_lun = "B"

# Recovery: a kernel and initrd for rescue, kept out of the Btrfs volume so
# that it survives anything done to LU 0.
[[lu]]
id = 3
name = "recovery"
memory_type = "enhanced1"
size_mib = 128
)toml";

}  // namespace brannix
