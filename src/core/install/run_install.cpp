#include "core/install/run_install.hpp"

#include <fmt/format.h>

#include "core/fetch/fetch.hpp"
#include "core/install/boot_images.hpp"
#include "core/install/disk_steps.hpp"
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
  auto loaded = load_build_details(snapshot.url + "manifest.json");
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

Result<void> install(const InstallContext& context, const InstallerState& state, const Options& options,
                     std::optional<StagedArtifacts>& staged) {
  InstallSelection selection = TRY(select_install(state));
  const StorageDevice& target = selection.target;
  context.log(first_install_line(selection, context.dry_run()));
  for (auto& line : ufs_status_lines(state, target))
    context.log(std::move(line));
  const std::vector<Artifact> artifacts = build_artifact_list(selection.uboot, selection.boot_menu, selection.recovery,
                                                              selection.snapshot, selection.extras);
  // Decided on the origins as the selection gives them: a staged copy is
  // local, whatever it was copied from.
  TRY_VOID(check_artifacts_trust(artifacts));

  clear_stale_mounts(context);
  // Before the media mounts go: the installer's own mount of a medium that
  // is also the target is what shows that the bundle lives there.
  TRY_VOID(refuse_bundle_on_target(context, selection.uboot, selection.boot_menu, selection.recovery,
                                   selection.snapshot, selection.extras, target.path));
  release_media_mounts(target.path);
  TRY_VOID(check_target(context, target));
  const std::optional<BootLuChoice> boot_lu = choose_uboot_boot_lu(context, target);
  const std::optional<RecoveryLu> recovery_lu = find_recovery_lu(target);
  TRY_VOID(check_units_in_use(context, boot_lu, recovery_lu));
  TRY_VOID(check_boot_lu_room(context, target, selection.uboot, boot_lu));
  TRY_VOID(check_loader_room(context, selection.boot_menu));
  TRY_VOID(
      check_recovery_room(context, selection.recovery, recovery_lu ? std::optional(recovery_lu->device) : std::nullopt,
                          recovery_lu && recovery_lu->size, recovery_lu && recovery_lu->size ? *recovery_lu->size : 0));

  const bool writes_recovery = selection.recovery && recovery_lu;
  const InstallRecord record = build_install_record(state, rootfs_details(context, state, selection.snapshot),
                                                    selection.boot_menu.has_value(), writes_recovery);
  Result<std::string> encoded_record = encode_install_record(record);

  RunWeights weights = selection_weights(selection, recovery_lu.has_value());
  const LocalBundle* archive = archive_bundle(state);
  if (archive)
    weights.archive_size = archive_size(*archive);
  if (state.fetch == FetchMode::VerifyFirst)
    for (const Artifact& artifact : artifacts)
      weights.verified_sizes.push_back(artifact.size);
  Progress progress(weights.total());

  if (archive)
    TRY_VOID(unpack_bundle_step(context, *archive, progress));
  // An archive bundle's layout override is one of its files: looked up
  // only once the archive is unpacked into its fresh directory.
  const LoadedLayout layout = load_btrfs_layout(options.server, state.board.id, {selection.snapshot.origin});
  context.log(fmt::format("btrfs layout: {} — label '{}', {} subvolume(s)", layout.source, layout.layout.label,
                          layout.layout.subvolume.size()));
  const bool mismatch_only_warns = state.fetch == FetchMode::Stream;
  if (mismatch_only_warns) {
    context.log("streaming without up-front verification; digests are checked as data is written");
  } else {
    staged = TRY(stage_artifacts(context, artifacts, progress));
    use_staged_copies(*staged, selection.uboot, selection.boot_menu, selection.recovery, selection.snapshot);
  }
  // The packs as staging left them.
  ChosenProfiles profiles = TRY(choose_profiles(selection.snapshot, state.extra_profiles));

  wait_until_units_released(context, boot_lu, recovery_lu);
  const BootImages images{target,
                          selection.uboot,
                          boot_lu,
                          selection.boot_menu,
                          selection.recovery,
                          recovery_lu ? std::optional(recovery_lu->device) : std::nullopt,
                          mismatch_only_warns};
  ProfileDeployment deployment{{},
                               layout.layout,
                               selection.snapshot.home_seed,
                               std::move(profiles.minimal),
                               std::move(profiles.extras),
                               mismatch_only_warns,
                               std::move(encoded_record),
                               target.path};
  DiskSteps steps{target, layout.layout, {}, {}};
  steps.write_boot_images = [&images](const InstallContext& run, Progress& run_progress) {
    return write_boot_images(run, run_progress, images);
  };
  steps.deploy = [&deployment](const InstallContext& run, Progress& run_progress, const MountedRoot& root) {
    deployment.root = root;
    return deploy_profiles(run, run_progress, deployment);
  };
  return run_disk_steps(context, progress, steps);
}

}  // namespace

Result<void> run_install(const InstallerState& state, const Options& options, InstallSink& sink) {
  const InstallContext context{options, sink};
  // Dropped on every way out, which removes the staged files unless the
  // cache is kept.
  std::optional<StagedArtifacts> staged;
  return install(context, state, options, staged);
}

}  // namespace brannix
