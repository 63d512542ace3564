// The loaders of bundle data and custom builds, and the catalog query.
// Nothing here holds a lock while it reads a medium or the network: a
// loader copies what it needs from a snapshot, works on the copy, and
// stores its result through one update.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/install_lock.hpp"
#include "core/bundle/bucket.hpp"
#include "core/catalog/catalog.hpp"
#include "core/controller/updates.hpp"
#include "core/fetch/fetch.hpp"
#include "core/removable/media.hpp"

namespace brannix {

namespace {

// The update channel that is never preselected.
constexpr std::string_view development_channel = "dev";

// Newest first by the timestamp text; stable, so equal timestamps keep
// source and listing order, and builds without one end up last.
template <class Build>
void sort_newest_first_and_cap(std::vector<Build>& builds) {
  // The comparison is on the text, so a later time only sorts first when every timestamp has the
  // same fixed-width layout; an empty timestamp compares below any non-empty one.
  std::stable_sort(builds.begin(), builds.end(),
                   [](const Build& a, const Build& b) { return a.timestamp > b.timestamp; });
  // The cap runs after the merge and sort, so with two sources of catalog_cap builds each, the
  // 2×catalog_cap entries are cut to the newest catalog_cap across both.
  if (builds.size() > catalog_cap)
    builds.resize(catalog_cap);
}

// Takes the source list by value and moves its elements onto the end of the target; callers pass
// the lists the list_* calls return, so nothing is copied element by element.
template <class Items>
void append(Items& to, Items from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The manifest of one listed custom build, fetched once: an unknown or
// already loaded build does nothing, a failure is one log line.
template <class Build, class Resolved>
void load_build_manifest(ControllerUpdates& updates, std::vector<Build> InstallerState::*builds,
                         const std::string& name, Result<Resolved> (*resolve)(const Build&, const ReadEnds&),
                         std::string_view kind, void (ControllerUpdates::*store)(const std::string&, Resolved),
                         const ReadEnds& ends) {
  // One copy serves the lookup and the loaded check, so the resolve below runs with no lock held;
  // build points into this local copy and stays valid through it.
  const InstallerState state = updates.snapshot();
  const Build* build = find_build(state.*builds, name);
  // A name not in the list, or a build whose details are already stored, ends here with nothing
  // read, so repeated requests for one build cost no second fetch.
  if (!build || build->loaded)
    return;
  Result<Resolved> resolved = resolve(*build, ends);
  if (!resolved) {
    // The log line starts with the kind, e.g. "u-boot manifest: <error>"; nothing is stored, so
    // the build is left as listed.
    updates.log(fmt::format("{} manifest: {}", kind, resolved.error()));
    return;
  }
  (updates.*store)(name, std::move(*resolved));
}

}  // namespace

void add_catalog_jobs(ControllerJobs& jobs, std::chrono::milliseconds network_bound) {
  // The load job forwards each request to run_load on the updates it is handed.
  jobs.load = [](ControllerUpdates& updates, const LoadRequest& request) { updates.run_load(request); };
  // network_bound is captured by value, so every query run through this job uses the bound given
  // here.
  jobs.query_catalog = [network_bound](ControllerUpdates& updates) { updates.run_catalog_query(network_bound); };
}

void ControllerUpdates::run_load(const LoadRequest& request) {
  // payload means a channel, path, source or build name depending on the kind; SnapshotDetails
  // feeds the same name to two loaders, profiles first, then rootfs details.
  switch (request.kind) {
    case LoadRequest::Kind::UpdateChannels:
      return load_update_channels();
    case LoadRequest::Kind::ChannelBundles:
      return load_channel_bundles(request.payload);
    case LoadRequest::Kind::BucketPrefix:
      return load_bucket_listing(request.payload);
    case LoadRequest::Kind::LocalBundles:
      return load_local_bundles();
    case LoadRequest::Kind::Bundle:
      return read_bundle(request.payload);
    case LoadRequest::Kind::UbootManifest:
      return load_uboot_manifest(request.payload);
    case LoadRequest::Kind::BootMenuManifest:
      return load_bootmenu_manifest(request.payload);
    case LoadRequest::Kind::RecoveryManifest:
      return load_recovery_manifest(request.payload);
    case LoadRequest::Kind::SnapshotDetails:
      load_snapshot_profiles(request.payload);
      return load_rootfs_details(request.payload);
  }
}

void ControllerUpdates::load_local_bundles() {
  // The loading mark goes out before the scan, so the loading state is visible while the paths and
  // media are read.
  mark_local_bundles_loading();
  LocalDiscovery found = discover_local_bundles(options().bundles, mounted_removable_media(), options().cache_dir);
  for (const std::string& refused : found.refused_paths)
    log(refused);
  // The count is logged only when something was found, but the store below runs for an empty list
  // as well.
  if (!found.bundles.empty())
    log(fmt::format("{} local bundle(s) found", found.bundles.size()));
  store_local_bundles(std::move(found.bundles));
}

void ControllerUpdates::read_bundle(const std::string& source, const ReadEnds& ends) {
  // The record and the board from one copy. The read answers the choice
  // of this very record, or the preselection when nothing is chosen.
  const InstallerState state = snapshot();
  // Looks the source up in the copy; an unknown source returns with nothing logged or stored.
  const LocalBundle* found = state.find_bundle(source);
  if (!found)
    return;
  const LocalBundle record = *found;
  const std::string board_id = state.board.id;
  const std::optional<std::string> started_under =
      state.selected_bundle ? std::optional<std::string>(record.source) : std::nullopt;

  log(fmt::format("reading bundle {}…", record.name));
  // The board id goes in with the record; the bundle reports which board its U-Boot is for.
  Result<OpenedBundle> opened = open_bundle(record, board_id, ends);
  if (!opened) {
    log(fmt::format("bundle {}: {}", record.name, opened.error()));
    // started_under goes to both stores, so either result is matched against the selection that
    // was current when the read began.
    store_bundle_failure(std::move(opened.error()), started_under);
    return;
  }
  log(fmt::format("bundle {} {}: {} profile(s), u-boot for {}", opened->channel, opened->version,
                  opened->snapshot.profiles.size(), opened->uboot_board));
  // A mismatch only warns: e.g. board "x" with a bundle whose U-Boot is for "y" logs the warning
  // and the bundle is still stored.
  if (opened->uboot_board != board_id)
    log(fmt::format("device type '{}' not shipped by this bundle; using the {} U-Boot", board_id, opened->uboot_board));
  store_opened_bundle(std::move(*opened), started_under);
}

void ControllerUpdates::load_update_channels(const ReadEnds& ends) {
  // Marked loading first; a failure then replaces the mark with a failed state carrying the error,
  // a success with the list.
  mark_channels_loading();
  Result<std::vector<std::string>> channels = list_update_channels(BucketSource::from_options(options()), ends);
  if (!channels) {
    log(fmt::format("listing update channels: {}", channels.error()));
    store_channels_state(LoadState::failed(std::move(channels.error())));
    return;
  }
  // Names are joined with ", ", e.g. channels stable and dev log "update channels: stable, dev".
  log(fmt::format("update channels: {}", fmt::join(*channels, ", ")));
  store_channels(std::move(*channels));
}

void ControllerUpdates::load_channel_bundles(const std::string& channel, const ReadEnds& ends) {
  // Loading and failure states are kept per channel, so one channel's failure leaves the others'
  // listings alone.
  mark_channel_loading(channel);
  Result<std::vector<LocalBundle>> bundles = list_channel_bundles(BucketSource::from_options(options()), channel, ends);
  if (!bundles) {
    log(fmt::format("listing {}: {}", channel, bundles.error()));
    store_channel_state(channel, LoadState::failed(std::move(bundles.error())));
    return;
  }
  log(fmt::format("{}: {} bundle(s)", channel, bundles->size()));
  store_channel_bundles(channel, std::move(*bundles));
}

void ControllerUpdates::load_bucket_listing(const std::string& path) {
  mark_prefix_loading(path);
  // No ReadEnds is passed to this listing; a success stores the names without a log line.
  Result<std::vector<std::string>> names = list_bucket_dirs(BucketSource::from_options(options()), path);
  if (!names) {
    log(fmt::format("listing {}: {}", path, names.error()));
    store_prefix_state(path, LoadState::failed(std::move(names.error())));
    return;
  }
  store_prefix_listing(path, std::move(*names));
}

void ControllerUpdates::load_uboot_manifest(const std::string& name, const ReadEnds& ends) {
  // The three manifest loaders differ only in the build list, resolver, log kind and store member
  // handed to load_build_manifest.
  load_build_manifest(*this, &InstallerState::uboot_builds, name, resolve_uboot_build, "u-boot",
                      &ControllerUpdates::store_uboot_details, ends);
}

void ControllerUpdates::load_bootmenu_manifest(const std::string& name, const ReadEnds& ends) {
  load_build_manifest(*this, &InstallerState::bootmenu_builds, name, resolve_bootmenu_build, "boot menu",
                      &ControllerUpdates::store_bootmenu_details, ends);
}

void ControllerUpdates::load_recovery_manifest(const std::string& name, const ReadEnds& ends) {
  load_build_manifest(*this, &InstallerState::recovery_builds, name, resolve_recovery_build, "recovery",
                      &ControllerUpdates::store_recovery_details, ends);
}

void ControllerUpdates::load_snapshot_profiles(const std::string& name, const ReadEnds& ends) {
  const InstallerState state = snapshot();
  const SnapshotBuild* found = find_build(state.snapshot_builds, name);
  // profiles_loaded is the dedup flag here; an unknown or already loaded snapshot reads nothing.
  if (!found || found->profiles_loaded)
    return;
  // The build is copied out before the pack load so its label and URL stay usable for the whole
  // load.
  const SnapshotBuild build = *found;
  log(fmt::format("loading profiles for {}…", build.label));
  Result<SnapshotPacks> packs = load_snapshot_packs(build, ends);
  if (!packs) {
    log(fmt::format("failed to load profiles: {}", packs.error()));
    // A failure is only logged; nothing is stored, so the build keeps its earlier profile state.
    return;
  }
  log(fmt::format("{} profile(s) available", packs->profiles.size()));
  store_snapshot_profiles(name, std::move(*packs));
}

void ControllerUpdates::load_rootfs_details(const std::string& name) {
  const InstallerState state = snapshot();
  const SnapshotBuild* build = find_build(state.snapshot_builds, name);
  // details already set means the rootfs details were loaded before, and nothing is read again.
  if (!build || build->details)
    return;
  // The path is appended to the URL as text, so a URL ".../snap/" reads ".../snap/manifest.json";
  // this read gets no ReadEnds and so no shared bound.
  Result<BuildDetails> details = load_build_details(build->url + "manifest.json");
  if (!details) {
    log(fmt::format("rootfs details: {}", details.error()));
    return;
  }
  store_snapshot_details(name, std::move(*details));
}

void ControllerUpdates::run_catalog_query(std::chrono::milliseconds network_bound) {
  // Mounting is attempted only with automount set; otherwise the query works with whatever media
  // are already mounted.
  if (options().automount) {
    // What another installer installs onto may be one of the media: while
    // it holds the lock, nothing of theirs is mounted (a Refresh after its
    // end mounts them).
    const InstallLockLook lock = install_lock_holder();
    // The lock look's warnings are logged whether or not a holder was found.
    for (const std::string& warning : lock.warnings)
      log(warning);
    if (lock.holder) {
      log(fmt::format("removable media not mounted: {}", another_installer_message(*lock.holder)));
    } else if (auto media = automount_removable_media([this](std::string line) { log(std::move(line)); }, &stop());
               !media) {
      log(fmt::format("removable media not mounted: {}", media.error()));
    } else {
      for (const RemovableMedium& medium : *media)
        log(fmt::format("mounted {} read-only at {}", medium.device, medium.mount_point));
    }
  }

  // The bundles on paths and media first: they are offered before any
  // network source has answered.
  load_local_bundles();

  // Every document of the network sources below is read within one bound
  // for them all, handed to each of their reads; a source reached after it
  // is not asked. What is read from the media is not bound by it.
  const ReadEnds network = ReadEnds{}.sharing_bound(network_bound, "discovery's network sources");
  const FetchDeadline& bound = *network.shared_bound;
  // Wraps each network step: a bound that has passed before the step skips it with a "not asked"
  // warning, one that passes during it adds a "cut short" warning; e.g. a bound spent on the
  // channels makes every later ask log "not asked".
  const auto ask = [&](std::string_view source, const std::function<void()>& step) {
    if (bound.passed()) {
      log(fmt::format("warning: {} not asked: {}", source, bound.cause));
      return;
    }
    step();
    if (bound.passed())
      log(fmt::format("warning: {} cut short: {}", source, bound.cause));
  };

  ask("the bucket's update channels", [&] { load_update_channels(network); });

  // The board id comes from a fresh snapshot, after the channel listing has stored its result.
  const std::string board_id = snapshot().board.id;
  const CatalogSource server = CatalogSource::server(options().server);
  std::vector<std::string> server_types;
  std::optional<std::string> server_failure;
  // On failure the types stay empty and the error is kept; when ask skips this step, both stay
  // empty and no failure is recorded.
  ask("the image server's device types", [&] {
    Result<std::vector<std::string>> types = read_server_device_types(server, network);
    if (types)
      server_types = std::move(*types);
    else
      server_failure = std::move(types.error());
  });
  // The chosen type may differ from the board id; it is used for every catalog listing below.
  const std::string device_type = choose_device_type(board_id, server_types);
  // An empty list covers a failed read, a step skipped by the bound and a server offering no
  // types; only the failed read adds its cause.
  if (server_types.empty()) {
    log(fmt::format("could not read the device types the server offers; listing builds for '{}'", device_type));
    // Why, as the bucket's failures say it: a mistyped --server, a server
    // that is down or a certificate this machine does not trust.
    if (server_failure)
      log(fmt::format("image server: {}", *server_failure));
  } else {
    log(fmt::format("server supports device type(s): {}", fmt::join(server_types, ", ")));
    if (device_type != board_id)
      log(fmt::format("device type '{}' not offered by server; using the {} U-Boot", board_id, device_type));
  }
  // Stored only in custom mode, and stored even when empty.
  if (snapshot().custom)
    store_device_types(server_types);

  // The server goes first: the catalog reads below rely on sources.front() being the server and
  // every later entry a medium.
  std::vector<CatalogSource> sources{server};
  for (const RemovableMedium& medium : mounted_removable_media())
    sources.push_back(CatalogSource::media(medium.device, medium.mount_point));

  log("querying image catalog…");
  std::vector<UbootBuild> uboot;
  std::vector<ImageBuild> bootmenu;
  std::vector<ImageBuild> recovery;
  std::vector<SnapshotBuild> snapshots;
  // Each source contributes up to catalog_cap entries to each of the four lists; the lists are
  // merged across sources before sorting.
  const auto list_source = [&](const CatalogSource& source, const ReadEnds& ends) {
    append(uboot, list_uboot_builds(source, device_type, catalog_cap, ends));
    append(bootmenu, list_image_builds(source, "torvik-bootmenu", "bootmenu-torvik.itb", "bootmenu", device_type,
                                       catalog_cap, ends));
    append(recovery, list_image_builds(source, "torvik-recovery", "recovery-torvik.itb", "recovery", device_type,
                                       catalog_cap, ends));
    append(snapshots, list_snapshot_builds(source, catalog_cap, ends));
  };
  ask("the image server's catalog", [&] { list_source(sources.front(), network); });
  // Media are read with default ReadEnds, outside ask, so an exhausted bound does not skip them.
  for (auto media = sources.begin() + 1; media != sources.end(); ++media)
    list_source(*media, {});
  sort_newest_first_and_cap(uboot);
  sort_newest_first_and_cap(bootmenu);
  sort_newest_first_and_cap(recovery);
  sort_newest_first_and_cap(snapshots);
  log(fmt::format("catalog: {} u-boot, {} boot menu, {} recovery, {} snapshot build(s)", uboot.size(), bootmenu.size(),
                  recovery.size(), snapshots.size()));
  // The four lists are stored in one update.
  store_catalog_lists(std::move(uboot), std::move(bootmenu), std::move(recovery), std::move(snapshots));

  // Selections are read after the catalog store, so they name builds that may now be listed; each
  // loader returns at once for an unknown or already loaded build.
  const InstallerState selected = snapshot();
  // A selected build may be the server's: its manifest shares the bound.
  if (selected.selected_snapshot)
    load_snapshot_profiles(*selected.selected_snapshot, network);
  if (selected.selected_uboot)
    load_uboot_manifest(*selected.selected_uboot, network);
  if (selected.selected_bootmenu)
    load_bootmenu_manifest(*selected.selected_bootmenu, network);
  if (selected.selected_recovery)
    load_recovery_manifest(*selected.selected_recovery, network);

  // The preselection runs under ask, so a passed bound skips it with a warning.
  ask("the bundle preselection", [&] { preselect_bundle(network); });
}

void ControllerUpdates::preselect_bundle(const ReadEnds& ends) {
  const InstallerState flow = snapshot();
  // Nothing is preselected in custom mode or over a bundle already chosen.
  if (flow.custom || flow.selected_bundle)
    return;
  const std::vector<std::string>& channels = flow.catalog->channels;
  // Takes the first channel in listing order that is not the development channel: e.g. dev,
  // stable, beta picks stable; a list of only dev picks none.
  const auto channel = std::find_if(channels.begin(), channels.end(),
                                    [](const std::string& name) { return name != development_channel; });
  if (channel == channels.end())
    return;
  const std::string name = *channel;
  // The channel is listed first, then a fresh snapshot is read to find what that listing stored.
  load_channel_bundles(name, ends);

  const InstallerState listed = snapshot();
  const auto listing = listed.catalog->channel_bundles.find(name);
  // A failed listing leaves no usable entry and an empty one has nothing to offer; both end
  // without a read.
  if (listing == listed.catalog->channel_bundles.end() || listing->second.bundles.empty())
    return;
  // The first bundle in listing order is read; with nothing selected when read_bundle takes its
  // snapshot, its result counts as the preselection.
  read_bundle(listing->second.bundles.front().source, ends);
}

}  // namespace brannix
