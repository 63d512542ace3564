#pragma once

// Real profile packs for install tests and demos: each profile root is
// laid out as a subvolume "@{name}_{build}_stock" on a scratch Btrfs (a
// loop-mounted image inside a private mount namespace), with busybox as
// its shell and tools and small stand-ins for what busybox lacks
// (`kernel-install`, `branmeta`), then sent with `btrfs send`
// (`-p` for an incremental pack) and compressed with zstd. A /home seed
// is the subvolume "@home" sent the same way. Needs root, loop devices
// and the real /dev (build packs before entering a test's namespace).
// Failures throw std::runtime_error, like the rest of the fixture code.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace brannix::test {

struct BundleSpec;

// Set in the environment of an install, it makes every profile's
// `kernel-install` hold: "kernel-install: holding {version}", then it
// sleeps and never ends by itself, with a descendant that left its
// process group.
inline constexpr std::string_view kernel_install_hold_variable = "BRANNIX_TEST_KERNEL_INSTALL_HOLD";

// Set in the environment of an install to a path inside the installed
// system, it makes every profile's `kernel-install` wait at a gate there
// (a FIFO it makes, in the chroot's own /run): it says "kernel-install:
// held at {path}" once it waits, and goes on when
// release_kernel_install_gate opens it (at most 10 minutes later).
inline constexpr std::string_view kernel_install_gate_variable = "BRANNIX_TEST_KERNEL_INSTALL_GATE";

// Opens the gate `fifo` (the gate's path as the test reaches it, through
// the chroot); an error when no `kernel-install` waits there.
[[nodiscard]] Result<void> release_kernel_install_gate(const std::filesystem::path& fifo);

// The root UUID that a fresh profile's cmdline and fstab carry (the
// build machine's), which the install rewrites to the target's.
inline constexpr std::string_view build_root_uuid = "0b5e7a11-c0de-4f00-9a1e-5eed0f1a7e42";

// One profile root.
struct ProfileRoot {
  std::string name = "minimal";
  std::string build = "42";
  // An earlier root of the same spec (its index) that this one is a
  // snapshot of, sent as an incremental pack against it; none: a full pack.
  std::optional<std::size_t> parent;
  // Directories below the module base, each with a "vmlinuz".
  std::vector<std::string> kernels = {"6.1.0-brannix"};
  // Module directories without a kernel image.
  std::vector<std::string> imageless_module_dirs;
  // "/lib/modules" instead of "/usr/lib/modules".
  bool legacy_module_base = false;
  // The stand-in `kernel-install` fails with this status (0: it works).
  int kernel_install_status = 0;
  bool ships_branmeta = true;
  int branmeta_status = 0;
  // The UUID after "root=UUID=" in /etc/kernel/cmdline; none: no such key.
  std::optional<std::string> cmdline_uuid = std::string(build_root_uuid);
  // More files: path below the root -> content; `programs` are made
  // executable (and replace a stand-in of the same path).
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> programs;
};

struct PacksSpec {
  std::vector<ProfileRoot> roots;
  // The /home seed's files below "@home"; none: no seed.
  std::optional<std::map<std::string, std::string>> home =
      std::map<std::string, std::string>{{"brannix/.profile", "export PS1='brannix$ '\n"}};
  std::string home_build = "42";
};

// The usual spec: the first profile full, every other one incremental
// against it, and a /home seed.
[[nodiscard]] PacksSpec standard_packs(const std::vector<std::string>& profiles, std::string_view build);

struct BuiltPack {
  std::string file_name;  // "minimal_42_stock_pack.zst", "home_42_pack.zst", ...
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

// The pack's file name and the subvolume its stream creates.
[[nodiscard]] std::string pack_file_name(const ProfileRoot& root);
[[nodiscard]] std::string stock_subvolume(const ProfileRoot& root);

// Builds every pack of `spec` into `out_dir` (created), roots in order,
// then the seed.
[[nodiscard]] std::vector<BuiltPack> build_profile_packs(const std::filesystem::path& out_dir, const PacksSpec& spec);

// Puts the packs below "profile-packs/" of a bundle (replacing the
// placeholder packs), so the manifest lists their sizes and digests.
void add_packs_to_bundle(BundleSpec& bundle, const std::vector<BuiltPack>& packs);

// Why packs cannot be built here (not root, a tool missing), or empty.
[[nodiscard]] std::string profile_packs_unavailable();

}  // namespace brannix::test
