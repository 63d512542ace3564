/*
 * Turns the installer state into a checked InstallSelection and derives the run's first log lines
 * and its weights from it. select_install refuses a missing target, u-boot build or snapshot
 * build, and profiles or manifests not yet loaded. It then takes Minimal and the chosen extras
 * from choose_profiles and refuses bad deployed names or missing packs before anything is written.
 * first_install_line and ufs_status_lines give the opening log, and selection_weights fills the
 * RunWeights that size the progress.
 */
#include "core/install/selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/install/profiles.hpp"
#include "core/menu/texts.hpp"

namespace brannix {

Result<ChosenProfiles> choose_profiles(const SnapshotBuild& snapshot, const std::vector<std::string>& extra_names) {
  // The first profile that is_minimal_profile accepts is Minimal; any later one is neither Minimal
  // nor an extra.
  const auto minimal = std::ranges::find_if(
      snapshot.profiles, [](const SnapshotProfile& profile) { return is_minimal_profile(profile.name); });
  if (minimal == snapshot.profiles.end())
    return fail("snapshot build has no Minimal profile");
  // A chosen profile the build lacks is refused: installing less than was
  // chosen, without a word, is worse than not installing.
  for (const std::string& name : extra_names) {
    const bool offered = std::ranges::find(snapshot.profiles, name, &SnapshotProfile::name) != snapshot.profiles.end();
    // A Minimal name among the extras passes this check and is skipped below, since Minimal is
    // always installed.
    if (!offered && !is_minimal_profile(name))
      return fail(fmt::format("profile {} is not in {}", name, snapshot.label));
  }
  ChosenProfiles chosen{*minimal, {}};
  // Extras follow the build's profile order, not the order of extra_names, and a name listed twice
  // still yields one profile.
  for (const SnapshotProfile& profile : snapshot.profiles)
    if (!is_minimal_profile(profile.name) && std::ranges::find(extra_names, profile.name) != extra_names.end())
      chosen.extras.push_back(profile);
  return chosen;
}

Result<InstallSelection> select_install(const InstallerState& state) {
  const StorageDevice* target = state.target_device();
  if (!target)
    return fail("no target device selected");
  const UbootBuild* uboot = state.uboot_build();
  if (!uboot)
    return fail("no u-boot build selected");
  const SnapshotBuild* snapshot = state.snapshot_build();
  if (!snapshot)
    return fail("no snapshot build selected");
  // The checks run in this order, so the error names the first piece that is missing.
  if (!snapshot->profiles_loaded)
    return fail("snapshot build profiles not loaded yet");
  if (!uboot->loaded)
    return fail("u-boot build manifest not loaded yet");
  auto profiles = TRY(choose_profiles(*snapshot, state.extra_profiles));
  // They become paths, subvolume names and mount options: refused here,
  // before anything is written.
  TRY_VOID(check_deployed_names(profiles.minimal, profiles.extras));
  // So is a chosen profile without the pack it is installed from.
  if (!profiles.minimal.full_pack)
    return fail("Minimal profile has no full pack");
  for (const SnapshotProfile& extra : profiles.extras)
    if (!extra.incremental_pack)
      return fail(fmt::format("profile {} has no incremental pack", extra.name));
  // The boot-menu and recovery images start empty and are set only for UFS targets.
  InstallSelection selection{*target, *uboot, *snapshot, std::move(profiles.minimal), std::move(profiles.extras),
                             {},      {}};
  // Only UFS targets take a boot-menu and a recovery image.
  if (target->kind == StorageKind::Ufs) {
    selection.boot_menu = state.bootmenu_image();
    selection.recovery = state.recovery_image();
  }
  return selection;
}

std::string first_install_line(const InstallSelection& selection, bool dry_run) {
  std::string extras;
  for (const SnapshotProfile& profile : selection.extras) {
    // For example, extras Desktop and Dev give "profiles: Minimal + Desktop, Dev", and no extras
    // give "profiles: Minimal".
    if (!extras.empty())
      extras += ", ";
    extras += profile.name;
  }
  return fmt::format("target {} ({}), u-boot {}, build {}, profiles: Minimal{}{}{}", selection.target.path,
                     selection.target.kind.label(), selection.uboot.label, selection.snapshot.label,
                     extras.empty() ? "" : " + ", extras, dry_run ? "  [DRY RUN]" : "");
}

std::vector<std::string> ufs_status_lines(const InstallerState& state, const StorageDevice& target) {
  const auto& report = state.ufs_status;
  // No report, or a report about another device than the target, gives no lines.
  if (!report || report->device.block_device != target.path)
    return {};
  const bool mismatch = std::ranges::any_of(report->differences, &Difference::mismatch);
  // The word is "ok" when no difference mismatches; otherwise it is "locked" or "unprovisioned" by
  // the report's locked flag.
  const char* word = mismatch ? (report->locked ? "locked" : "unprovisioned") : "ok";
  std::vector<std::string> lines = {fmt::format("ufs provisioning: {} (scheme: {})", word, report->scheme_source)};
  for (const Difference& difference : report->differences)
    if (difference.mismatch)
      lines.push_back(fmt::format("warning: ufs {}", difference.text));
  return lines;
}

RunWeights selection_weights(const InstallSelection& selection, bool recovery_unit) {
  RunWeights weights;
  weights.uboot_size = selection.uboot.size;
  if (selection.boot_menu)
    weights.boot_menu_size = selection.boot_menu->size;
  // The recovery image adds weight only when the target has a recovery unit to take it.
  if (selection.recovery && recovery_unit)
    weights.recovery_size = selection.recovery->size;
  if (selection.snapshot.home_seed)
    weights.home_seed_size = selection.snapshot.home_seed->size;
  if (selection.minimal.full_pack)
    weights.minimal_pack_size = selection.minimal.full_pack->size;
  for (const SnapshotProfile& profile : selection.extras)
    weights.extra_pack_sizes.push_back(profile.incremental_pack ? std::optional(profile.incremental_pack->size)
                                                                : std::nullopt);
  return weights;
}

}  // namespace brannix
