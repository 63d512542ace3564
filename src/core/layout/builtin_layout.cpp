/*
 * Holds the compiled-in Btrfs layout as TOML text and hands it out as a view. builtin_layout
 * parses it when called, and ends the process if the text does not parse.
 */
#include "core/layout/layout.hpp"

namespace brannix {

namespace {

// A raw string literal, so the TOML keeps its quotes and comments unchanged. Its label and options
// equal default_layout_label and default_mount_options, and each subvolume name and nodatacow
// entry passes path_component_problem.
constexpr std::string_view text = R"toml(# Btrfs layout of a BrannixOS installation.
#
# The shared top-level skeleton created on every install; it mirrors the
# image build recipe. The per-profile roots ("@" followed by the profile
# name) are not listed here: the received snapshot streams recreate them.
#
# To override it, ship btrfs-layout.toml next to the image manifest: on
# removable media at {mount}/brannixos/{board id}/btrfs-layout.toml, or on
# the image server at {server}/boards/{board id}/btrfs-layout.toml. The
# installer prefers the image's file and falls back to this one.

label = "brannixos"

# ssd: loopback devices and eMMC are not reliably detected as
# non-rotational, so it is set explicitly.
options = "compress=zstd,noatime,ssd,discard=async"

# /boot is a shared top-level subvolume named "boot" (not "@boot"), outside
# the per-profile roots: profile snapshots never capture it, and U-Boot,
# which reads the top-level subvolume, finds /boot/... directly. It is
# uncompressed so that U-Boot can read the kernel, device tree and initrd
# whether or not its Btrfs driver supports zstd.
[[subvolume]]
name = "boot"
mountpoint = "/boot"
compression = "none"

[[subvolume]]
name = "@home"
mountpoint = "/home"

# The journal directory is created without copy-on-write: journald's
# append-heavy writes fragment badly under copy-on-write, and files written
# there at first boot inherit the attribute.
[[subvolume]]
name = "@var-log"
mountpoint = "/var/log"
nodatacow = ["journal"]

[[subvolume]]
name = "@var-cache"
mountpoint = "/var/cache"

# Runtime snapshots: created, but never mounted automatically (no fstab
# entry).
[[subvolume]]
name = "@snapshots"
)toml";

}  // namespace

// The view points into static storage, so it stays valid for the whole process.
std::string_view builtin_layout_text() {
  return text;
}

}  // namespace brannix
