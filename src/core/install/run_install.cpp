#include "core/install/run_install.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/base/install_lock.hpp"
#include "core/fetch/fetch.hpp"
#include "core/install/boot_images.hpp"
#include "core/install/disk_steps.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/metadata.hpp"
#include "core/install/preflight.hpp"
#include "core/install/profiles.hpp"
#include "core/install/selection.hpp"
#include "core/layout/layout.hpp"
#include "core/record/install_record.hpp"
#include "core/removable/media.hpp"
#include "core/stage/staging.hpp"

namespace brannix {

namespace {

// The rootfs build as the record names it: in the custom flow its details
// are read from the build's manifest when the catalog has not loaded them.
std::optional<BuildDetails> rootfs_details(const InstallContext& context, const InstallerState& state,
                                           const SnapshotBuild& snapshot) {
  if (!state.custom || snapshot.details)
    return snapshot.details;
  auto loaded = load_build_details(snapshot.url + "manifest.json", {.stop = context.stop});
  if (!loaded) {
    context.log(fmt::format("warning: rootfs manifest: {}; its build will not be recorded", loaded.error()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

// The opened bundle that comes as an archive, in the bundle flow.
const LocalBundle* archive_bundle(const InstallerState& state) {
  if (state.custom || !state.bundle || !state.bundle->bundle.archive)
    return nullptr;
  return &state.bundle->bundle;
}

// The target's logical units that the boot images go to (UFS only).
struct TargetUnits {
  std::optional<BootLuChoice> boot_lu;
  std::optional<RecoveryLu> recovery_lu;

  [[nodiscard]] std::optional<std::string> recovery_device() const {
    return recovery_lu ? std::optional(recovery_lu->device) : std::nullopt;
  }
};

// The selection checked and the first lines logged.
Result<InstallSelection> open_install(const InstallContext& context, const InstallerState& state) {
  InstallSelection selection = TRY(select_install(state));
  context.log(first_install_line(selection, context.dry_run()));
  for (auto& line : ufs_status_lines(state, selection.target))
    context.log(std::move(line));
  return selection;
}

// Stale mounts cleared, then the target, its units and their room.
Result<TargetUnits> check_target_and_units(const InstallContext& context, const InstallSelection& selection) {
  const StorageDevice& target = selection.target;
  TRY_VOID(clear_stale_mounts(context));
  // Likewise the staged copies a killed run left, before any free-space check.
  TRY_VOID(clear_staged_leftovers(context, build_artifact_list(selection.uboot, selection.boot_menu,
                                                               selection.recovery, selection.snapshot,
                                                               selection.extras)));
  // Before the media mounts go: the installer's own mount of a medium that
  // is also the target is what shows that the bundle lives there.
  TRY_VOID(refuse_bundle_on_target(context, selection.uboot, selection.boot_menu, selection.recovery,
                                   selection.snapshot, selection.extras, target.path));
  TRY_VOID(release_media_mounts(target.path, [&](std::string line) { context.log(std::move(line)); }, context.stop));
  // A stop that ended an unmount there ends the run, before the in-use
  // check finds the mount it left.
  TRY_VOID(context.end_work_if_stopped());
  TRY_VOID(check_target(context, target));
  TargetUnits units{choose_uboot_boot_lu(context, target), find_recovery_lu(target)};
  const std::optional<RecoveryLu>& recovery_lu = units.recovery_lu;
  TRY_VOID(check_units_in_use(context, units.boot_lu, recovery_lu));
  TRY_VOID(check_boot_lu_room(context, target, selection.uboot, units.boot_lu));
  TRY_VOID(check_loader_room(context, selection.boot_menu));
  TRY_VOID(check_recovery_room(context, selection.recovery, units.recovery_device(), recovery_lu && recovery_lu->size,
                               recovery_lu && recovery_lu->size ? *recovery_lu->size : 0));
  return units;
}

// The install record's JSON text, or the error of its encoding.
Result<std::string> encoded_record(const InstallContext& context, const InstallerState& state,
                                   const InstallSelection& selection, const TargetUnits& units) {
  const bool writes_recovery = selection.recovery && units.recovery_lu;
  const InstallRecord record = build_install_record(state, rootfs_details(context, state, selection.snapshot),
                                                    selection.boot_menu.has_value(), writes_recovery);
  return encode_install_record(record);
}

RunWeights run_weights(const InstallerState& state, const InstallSelection& selection, const TargetUnits& units,
                       const std::vector<Artifact>& artifacts) {
  RunWeights weights = selection_weights(selection, units.recovery_lu.has_value());
  if (const LocalBundle* archive = archive_bundle(state))
    weights.archive_size = archive_size(*archive);
  if (state.fetch == FetchMode::VerifyFirst)
    for (const Artifact& artifact : artifacts)
      weights.verified_sizes.push_back(artifact.size);
  return weights;
}

// The install's mount points that this run makes (they were not there at
// its start) go with it on every way out, while they are empty, as the
// cache directory does: rmdir refuses one that still holds a mount. One
// that was there before is not this run's to remove; a dry run makes none.
class MadeMountPoints {
 public:
  explicit MadeMountPoints(const InstallContext& context) {
    if (context.dry_run())
      return;
    for (const std::string_view path : {install_chroot_root, install_mount_point}) {
      std::error_code error;
      // Something else than a directory there is replaced by one that
      // this run makes.
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        missing_.emplace_back(path);
    }
  }
  MadeMountPoints(const MadeMountPoints&) = delete;
  MadeMountPoints& operator=(const MadeMountPoints&) = delete;
  ~MadeMountPoints() {
    for (const std::filesystem::path& path : missing_) {
      std::error_code error;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        std::filesystem::remove(path, error);
    }
  }

 private:
  std::vector<std::filesystem::path> missing_;
};

// What the install puts in the cache, dropped on every way out (the staged
// copies first, then the unpack) unless the cache is kept.
struct InstallCache {
  UnpackedBundle unpacked;
  std::optional<StagedArtifacts> staged;
};

// The archive unpacked, the layout chosen and, in verify-first, every
// artifact staged and the selection pointed at the staged copies.
Result<Layout> prepare_artifacts(const InstallContext& context, const InstallerState& state, const Options& options,
                                 const std::vector<Artifact>& artifacts, InstallSelection& selection,
                                 Progress& progress, InstallCache& cache) {
  const LocalBundle* archive = archive_bundle(state);
  if (archive)
    cache.unpacked = TRY(unpack_bundle_step(context, *archive, progress));
  // An archive bundle's layout override is one of its files: looked up
  // only once the archive is unpacked into its fresh directory, or, in a
  // dry run, which unpacks nothing, in the archive itself.
  LoadedLayout layout =
      archive && context.dry_run()
          ? load_archived_btrfs_layout(*archive->archive, state.board.id, selection.snapshot.origin)
          : load_btrfs_layout(options.server, state.board.id, {selection.snapshot.origin}, context.stop);
  // A read that the stop ended found no override: it chose nothing.
  TRY_VOID(context.end_work_if_stopped());
  context.log(fmt::format("btrfs layout: {} — label '{}', {} subvolume(s)", layout.source, layout.layout.label,
                          layout.layout.subvolume.size()));
  if (state.fetch == FetchMode::Stream) {
    context.log("streaming without up-front verification; digests are checked as data is written");
    TRY_VOID(check_streamed_artifacts(context, artifacts));
    return std::move(layout.layout);
  }
  cache.staged = TRY(stage_artifacts(context, artifacts, progress));
  use_staged_copies(*cache.staged, selection.uboot, selection.boot_menu, selection.recovery, selection.snapshot);
  return std::move(layout.layout);
}

// Everything that writes: the disk steps with the boot images and the
// deployment of the profiles (the packs as staging left them).
Result<void> write_target(const InstallContext& context, const InstallerState& state, const InstallSelection& selection,
                          const TargetUnits& units, const Layout& layout, Result<std::string> record,
                          Progress& progress) {
  ChosenProfiles profiles = TRY(choose_profiles(selection.snapshot, state.extra_profiles));
  TRY_VOID(wait_until_units_released(context, units.boot_lu, units.recovery_lu));
  const bool mismatch_only_warns = state.fetch == FetchMode::Stream;
  const BootImages images{.target = selection.target,
                          .uboot = selection.uboot,
                          .boot_lu = units.boot_lu,
                          .boot_menu = selection.boot_menu,
                          .recovery = selection.recovery,
                          .recovery_lu = units.recovery_device(),
                          .mismatch_only_warns = mismatch_only_warns};
  ProfileDeployment deployment{{},
                               layout,
                               selection.snapshot.home_seed,
                               std::move(profiles.minimal),
                               std::move(profiles.extras),
                               mismatch_only_warns,
                               std::move(record)};
  DiskSteps steps{selection.target, layout, {}, {}};
  steps.write_boot_images = [&images](const InstallContext& run, Progress& run_progress, const WrittenTable& table) {
    BootImages on_table = images;
    on_table.table = table;
    return write_boot_images(run, run_progress, on_table);
  };
  steps.deploy = [&deployment](const InstallContext& run, Progress& run_progress, const MountedRoot& root) {
    deployment.root = root;
    return deploy_profiles(run, run_progress, deployment);
  };
  return run_disk_steps(context, progress, steps);
}

Result<void> install(const InstallContext& context, const InstallerState& state, const Options& options,
                     InstallCache& cache) {
  InstallSelection selection = TRY(open_install(context, state));
  const std::vector<Artifact> artifacts = build_artifact_list(selection.uboot, selection.boot_menu, selection.recovery,
                                                              selection.snapshot, selection.extras);
  // Decided on the origins as the selection gives them (a staged copy is
  // local, whatever it was copied from), before anything is touched.
  TRY_VOID(check_artifacts_trust(artifacts));
  const TargetUnits units = TRY(check_target_and_units(context, selection));
  Result<std::string> record = encoded_record(context, state, selection, units);
  Progress progress(run_weights(state, selection, units, artifacts).total());
  const Layout layout = TRY(prepare_artifacts(context, state, options, artifacts, selection, progress, cache));
  return write_target(context, state, selection, units, layout, std::move(record), progress);
}

}  // namespace

Result<void> run_install(const InstallerState& state, const Options& options, InstallSink& sink, Stop* stop) {
  const InstallContext context{options, sink, stop};
  // Before anything is cleared as an earlier attempt's, and up to the
  // run's end: what another installer has mounted or staged is its own. A
  // dry run takes none, but refuses as a real run would while another
  // holds it, rather than show work on that one's mounts.
  const InstallLock lock = TRY(context.dry_run() ? look_at_install_lock() : take_install_lock());
  for (const std::string& warning : lock.warnings())
    context.log(warning);
  const MadeMountPoints mount_points(context);
  InstallCache cache;
  return install(context, state, options, cache);
}

}  // namespace brannix
