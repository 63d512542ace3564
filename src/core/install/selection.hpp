#pragma once

// The start of an install: what it installs, taken once from a state copy
// and checked, and the lines it opens the log with.

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/catalog/catalog.hpp"
#include "core/controller/state.hpp"
#include "core/install/progress.hpp"
#include "core/menu/origin.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

struct InstallSelection {
  StorageDevice target;
  UbootBuild uboot;
  SnapshotBuild snapshot;
  SnapshotProfile minimal;              // the first profile named "minimal" in any case
  std::vector<SnapshotProfile> extras;  // the build's order, named exactly in extra_profiles
  std::optional<ImageRef> boot_menu;    // UFS targets only
  std::optional<ImageRef> recovery;     // UFS targets only
};

struct ChosenProfiles {
  SnapshotProfile minimal;
  std::vector<SnapshotProfile> extras;
};

// The build's first profile named "minimal" in any case ("snapshot build
// has no Minimal profile" without one), and the others whose name is
// exactly in `extra_names`, in the build's order; a name in `extra_names`
// the build has no profile of fails with "profile {} is not in {}" (the
// build's label).
[[nodiscard]] Result<ChosenProfiles> choose_profiles(const SnapshotBuild& snapshot,
                                                     const std::vector<std::string>& extra_names);

// The selection checks, in order, each a failure in dry-run too: "no target
// device selected", "no u-boot build selected", "no snapshot build
// selected", "snapshot build profiles not loaded yet", "u-boot build
// manifest not loaded yet", "snapshot build has no Minimal profile",
// "profile {} is not in {}", then the names the deployment makes from the
// chosen profiles (check_deployed_names).
[[nodiscard]] Result<InstallSelection> select_install(const InstallerState& state);

// "target {} ({}), u-boot {}, build {}, profiles: Minimal{}{}{}".
[[nodiscard]] std::string first_install_line(const InstallSelection& selection, bool dry_run);

// "ufs provisioning: {} (scheme: {})" and one "warning: ufs {}" per
// mismatch, when the state holds a report of the target; else nothing.
[[nodiscard]] std::vector<std::string> ufs_status_lines(const InstallerState& state, const StorageDevice& target);

// The weights of what the selection writes: u-boot, the boot-menu image,
// the recovery image when `recovery_unit` (a UFS target with logical unit
// 3), the /home seed, Minimal's full pack and each extra's incremental
// pack. The archive and verify-first rows come with staging.
[[nodiscard]] RunWeights selection_weights(const InstallSelection& selection, bool recovery_unit);

}  // namespace brannix
