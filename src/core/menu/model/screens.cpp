// Which rows each screen has, built from one state copy.

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/text.hpp"
#include "core/bundle/bucket.hpp"
#include "core/menu/origin.hpp"
#include "core/menu/texts.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

using Screen = MenuScreen::Kind;

MenuScreen screen_of(Screen kind) {
  return MenuScreen{kind, {}};
}

// A row with no action, so activating it gives Stay.
MenuItem muted_row(std::string label) {
  MenuItem row(std::move(label), std::nullopt);
  row.muted = true;
  return row;
}

// Anything not local counts as remote, so there is no third mark for a build or record.
SourceMark mark_of(const Origin& origin) {
  return origin.is_local() ? SourceMark::Local : SourceMark::Remote;
}

bool is_loading(const LoadState& state) {
  // Idle is treated like Loading, matching placeholder_rows, so a list that was never asked for
  // shows "(loading…)" and marks its screen as loading.
  return state.kind == LoadState::Kind::Idle || state.kind == LoadState::Kind::Loading;
}

struct ListRows {
  std::vector<MenuItem> rows;
  bool loading = false;
};

// A list's rows, or its placeholder row while the list is empty.
ListRows list_rows(std::vector<MenuItem> rows, const LoadState& state, std::string_view noun) {
  // Only an empty list is replaced by its placeholder; a non-empty list is shown with loading
  // false even while a refresh of it is under way, and an empty Loaded or Failed list is not
  // loading.
  if (rows.empty())
    return {placeholder_rows(state, noun), is_loading(state)};
  return {std::move(rows), false};
}

// A bucket screen: titled by its path, the source's breadcrumb before it.
ScreenView bucket_view(MenuScreen screen, ScreenKind kind, ListRows list, LoadRequest load) {
  // Copied because the screen is moved into the view on the next line.
  const std::string path = screen.path;
  ScreenView view(std::move(screen), crumb_title(path), kind, std::move(list.rows));
  // The "Source › " prefix shows bucket screens as lying under the Source screen, whatever depth
  // the path has.
  view.breadcrumb = fmt::format("Source › {}", breadcrumbs(path));
  view.load = std::move(load);
  view.refreshable = true;
  view.loading = list.loading;
  return view;
}

// --- Main ---

ScreenView main_screen(const InstallerState& state) {
  std::vector<MenuItem> rows;

  MenuItem source =
      MenuItem("Source", MenuAction::navigate(screen_of(Screen::Source))).with_detail(source_label(state));
  // Muted until the current selection resolves to a snapshot build, whether from the opened bundle
  // or a custom choice.
  source.muted = state.snapshot_build() == nullptr;
  rows.push_back(std::move(source));

  const StorageDevice* target = state.target_device();
  MenuItem device =
      MenuItem("Device", MenuAction::navigate(screen_of(Screen::TargetDevice)))
          .with_detail(target ? fmt::format("{} {}", replace_control_chars(target->path), format_size(target->size))
                              : "(select)");
  device.muted = target == nullptr;
  rows.push_back(std::move(device));

  rows.push_back(MenuItem("Profiles", MenuAction::navigate(screen_of(Screen::Profiles)))
                     .with_detail(state.extra_profiles.empty()
                                      ? std::string("Minimal")
                                      : fmt::format("Minimal +{}", state.extra_profiles.size())));

  rows.push_back(MenuItem("Fetch", MenuAction::navigate(screen_of(Screen::Fetch)))
                     .with_detail(std::string(fetch_mode_label(state.fetch))));

  // An install in progress outranks completeness in the detail, and it also unmutes the row when
  // the selection is incomplete.
  const bool installing = state.phase.kind == InstallerPhase::Kind::Installing;
  const bool complete = state.is_selection_complete();
  // The row keeps its start_install action even when muted; muting only changes how it is drawn.
  MenuItem install = MenuItem("Install", MenuAction::start_install())
                         .with_detail(installing ? "in progress"
                                      : complete ? "ready"
                                                 : "incomplete");
  install.muted = !installing && !complete;
  rows.push_back(std::move(install));

  ScreenView view(screen_of(Screen::Main), "BrannixOS Installation", ScreenKind::Menu, std::move(rows));
  // Refreshable so the catalog query can renew it; it has no load request of its own.
  view.refreshable = true;
  return view;
}

// --- Source and the bundle lists ---

// The chosen bundle's record: the opened one, else the one the selection
// names.
const LocalBundle* chosen_bundle(const InstallerState& state) {
  // The opened bundle outranks the selection; find_bundle can give null when the selected source
  // is not in the catalog, which then counts as no bundle.
  if (state.bundle)
    return &state.bundle->bundle;
  if (state.selected_bundle)
    return state.find_bundle(*state.selected_bundle);
  return nullptr;
}

// The well-known channels first, in this order; every other after them.
std::vector<std::string> ordered_channels(std::vector<std::string> channels) {
  static constexpr std::array<std::string_view, 4> first = {"release", "release-candidate", "nightly", "dev"};
  // The rank is the index in first, or first.size() (4) for any other channel.
  auto rank = [](const std::string& channel) {
    const auto at = std::find(first.begin(), first.end(), channel);
    return static_cast<std::size_t>(at - first.begin());
  };
  // Known channels sort by rank, unknown ones alphabetically after them; two equal known names
  // compare false and stable_sort keeps them in input order. For example "zeta", "nightly",
  // "alpha", "release" becomes release, nightly, alpha, zeta.
  std::stable_sort(channels.begin(), channels.end(), [&](const std::string& a, const std::string& b) {
    const std::size_t ra = rank(a), rb = rank(b);
    if (ra != rb)
      return ra < rb;
    return ra == first.size() && a < b;
  });
  return channels;
}

ScreenView source_screen(const InstallerState& state) {
  // Needs state.catalog to be set; it is dereferenced without a check.
  const BundleCatalog& catalog = *state.catalog;
  // Only a bundle of the bucket is in a channel: a local one's label names
  // none, whatever it reads.
  const LocalBundle* chosen = chosen_bundle(state);
  const bool from_bucket = chosen && !chosen->origin.is_local();
  std::vector<MenuItem> rows;
  for (const std::string& channel : ordered_channels(catalog.channels)) {
    MenuItem row(replace_control_chars(humanize(channel)),
                 MenuAction::navigate(channel == "dev" ? MenuScreen::bucket_prefix(channel)
                                                       : MenuScreen::channel_bundles(channel)));
    row.source_mark = SourceMark::Remote;
    // A bundle labelled "dev/feature-x" marks the "dev" row; requiring the "/" keeps "release"
    // from matching a "release-candidate" label.
    row.current = from_bucket && (chosen->label == channel || chosen->label.starts_with(channel + "/"));
    rows.push_back(std::move(row));
  }
  // With no channels this puts the one placeholder row first, ahead of the local and custom rows.
  const ListRows channels = list_rows(std::move(rows), catalog.channels_state, "channels");
  // Copied back, since channels is const and cannot be moved from.
  rows = channels.rows;

  MenuItem local =
      MenuItem("Local bundle", MenuAction::navigate(screen_of(Screen::LocalBundles)))
          .with_detail(catalog.local_bundles.empty() ? std::string() : fmt::format("{}", catalog.local_bundles.size()));
  local.source_mark = SourceMark::Local;
  // Unlike chosen_bundle this looks only at the selection, not at the opened bundle, and marks the
  // row only when that record exists and is local.
  if (state.selected_bundle)
    if (const LocalBundle* record = state.find_bundle(*state.selected_bundle))
      local.current = record->origin.is_local();
  rows.push_back(std::move(local));

  MenuItem custom("Custom development build", MenuAction::navigate(screen_of(Screen::Custom)));
  // Marked while a custom build is chosen, independent of any bundle selection.
  custom.current = state.custom;
  rows.push_back(std::move(custom));

  ScreenView view(screen_of(Screen::Source), "Source", ScreenKind::Menu, std::move(rows));
  // Opening Source requests the channel list, whose state drives the placeholder and loading flag.
  view.load = LoadRequest::update_channels();
  view.refreshable = true;
  view.loading = channels.loading;
  return view;
}

std::optional<std::uint64_t> opened_bundle_number(const OpenedBundle& bundle) {
  // A bundle's number is that of the snapshot build it contains.
  return snapshot_build_number(bundle.snapshot);
}

std::vector<MenuItem> bundle_rows(const InstallerState& state, const std::vector<LocalBundle>& bundles) {
  std::vector<MenuItem> rows;
  rows.reserve(bundles.size());
  for (const LocalBundle& record : bundles) {
    MenuItem row(replace_control_chars(record.name), MenuAction::select_bundle(record.source));
    // Compares an optional with a string: true only when a bundle is selected and its source is
    // this record's.
    row.current = state.selected_bundle == record.source;
    row.source_mark = mark_of(record.origin);
    // Only the selected row of an opened bundle gets the bundle details and its "#number"; without
    // a number its detail stays empty rather than "archive". Other rows show "archive" for an
    // archive record and nothing otherwise.
    if (row.current && state.bundle) {
      row.details = DetailsRef::bundle();
      if (const auto number = opened_bundle_number(*state.bundle))
        row.detail = fmt::format("#{}", *number);
    } else if (record.archive) {
      row.detail = "archive";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of one path's listing, or its placeholder by how far it is
// loaded (Idle when it was never asked for).
template <class Listing, class MakeRows>
ListRows listing_rows(const std::unordered_map<std::string, Listing>& listings, const std::string& path,
                      std::string_view noun, MakeRows make_rows) {
  const auto found = listings.find(path);
  // A path missing from the map was never requested, so it shows "(loading…)" and its screen
  // counts as loading.
  if (found == listings.end())
    return list_rows({}, LoadState::idle(), noun);
  return list_rows(make_rows(found->second), found->second.state, noun);
}

ScreenView channel_bundles_screen(const InstallerState& state, const std::string& path) {
  // The lambda turns the found listing's records into bundle rows; the listing's own state picks
  // the placeholder when it has none.
  ListRows list = listing_rows(state.catalog->channel_bundles, path, "builds",
                               [&](const ChannelListing& listing) { return bundle_rows(state, listing.bundles); });
  return bucket_view(MenuScreen::channel_bundles(path), ScreenKind::SingleChoice, std::move(list),
                     LoadRequest::channel_bundles(path));
}

std::vector<MenuItem> prefix_rows(const std::string& prefix, const std::vector<std::string>& names) {
  std::vector<MenuItem> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) {
    // Entries join onto the prefix: prefix "dev" and name "feature-x" make "dev/feature-x".
    std::string path = fmt::format("{}/{}", prefix, name);
    // Two parts, as in "dev/feature-x", open another prefix listing; three or more, as in
    // "dev/feature-x/arm64", open the bundle list of that path.
    MenuScreen target = has_more_than_two_components(path) ? MenuScreen::channel_bundles(std::move(path))
                                                           : MenuScreen::bucket_prefix(std::move(path));
    rows.emplace_back(replace_control_chars(name), MenuAction::navigate(std::move(target)));
  }
  return rows;
}

ScreenView bucket_prefix_screen(const InstallerState& state, const std::string& path) {
  ListRows list = listing_rows(state.catalog->prefix_listings, path, "entries",
                               [&](const PrefixListing& listing) { return prefix_rows(path, listing.names); });
  return bucket_view(MenuScreen::bucket_prefix(path), ScreenKind::Menu, std::move(list),
                     LoadRequest::bucket_prefix(path));
}

ScreenView local_bundles_screen(const InstallerState& state) {
  const BundleCatalog& catalog = *state.catalog;
  // Unlike the channel screens, local bundles come from one catalog list with one load state, not
  // from a map keyed by path.
  ListRows list = list_rows(bundle_rows(state, catalog.local_bundles), catalog.local_state, "local bundles");
  ScreenView view(screen_of(Screen::LocalBundles), "Local bundle", ScreenKind::SingleChoice, std::move(list.rows));
  view.breadcrumb = "Source › Local bundle";
  view.load = LoadRequest::local_bundles();
  view.refreshable = true;
  view.loading = list.loading;
  return view;
}

// --- Custom builds ---

template <class Build>
std::string chosen_short_label(const std::vector<Build>& builds, const std::optional<std::string>& selected,
                               std::string (*short_label)(const Build&)) {
  // A selection missing from the list shows "(select)", the same as no selection.
  if (const Build* build = selected ? find_build(builds, *selected) : nullptr)
    return short_label(*build);
  return "(select)";
}

ScreenView custom_screen(const InstallerState& state) {
  std::vector<MenuItem> rows;
  // These rows only navigate; each detail is the chosen build's short label.
  rows.push_back(
      MenuItem("U-Boot build", MenuAction::navigate(screen_of(Screen::UbootBuilds)))
          .with_detail(chosen_short_label(state.uboot_builds, state.selected_uboot, &uboot_build_short_label)));
  rows.push_back(
      MenuItem("Boot menu build", MenuAction::navigate(screen_of(Screen::BootMenuBuilds)))
          .with_detail(chosen_short_label(state.bootmenu_builds, state.selected_bootmenu, &image_build_short_label)));
  rows.push_back(
      MenuItem("Recovery build", MenuAction::navigate(screen_of(Screen::RecoveryBuilds)))
          .with_detail(chosen_short_label(state.recovery_builds, state.selected_recovery, &image_build_short_label)));
  rows.push_back(MenuItem("Snapshot build", MenuAction::navigate(screen_of(Screen::SnapshotBuilds)))
                     .with_detail(chosen_short_label(state.snapshot_builds, state.selected_snapshot,
                                                     &snapshot_build_short_label)));
  ScreenView view(screen_of(Screen::Custom), "Custom development build", ScreenKind::Menu, std::move(rows));
  view.breadcrumb = "Source › Custom development build";
  return view;
}

// How one kind of build list becomes rows.
template <class Build>
struct BuildList {
  Screen screen;
  const char* title;
  const std::vector<Build>& builds;
  const std::optional<std::string>& selected;
  std::string (*short_label)(const Build&);
  MenuAction (*action)(std::string);
  LoadRequest (*load)(std::string);
  DetailsRef (*details)(std::string);
};

template <class Build>
ScreenView build_list_screen(const BuildList<Build>& list) {
  std::vector<MenuItem> rows;
  rows.reserve(list.builds.size());
  for (const Build& build : list.builds) {
    MenuItem row = MenuItem(list.short_label(build), list.action(build.name))
                       .with_detail(replace_control_chars(short_timestamp(build.timestamp)));
    // Each row carries its own load request, so its manifest or details can be fetched while the
    // row is visible and the details pane has data.
    row.load = list.load(build.name);
    row.details = list.details(build.name);
    row.current = list.selected == build.name;
    row.source_mark = mark_of(build.origin);
    rows.push_back(std::move(row));
  }
  if (rows.empty())
    rows.push_back(muted_row("(none found)"));
  ScreenView view(screen_of(list.screen), list.title, ScreenKind::SingleChoice, std::move(rows));
  view.breadcrumb = fmt::format("Source › Custom › {}", list.title);
  view.refreshable = true;
  return view;
}

// --- Target device ---

bool belongs_to(const UfsProvisioning& status, std::string_view path) {
  // False when the UFS device has no block device.
  return status.device.block_device && *status.device.block_device == path;
}

MenuItem target_row(const InstallerState& state, const StorageDevice& device) {
  MenuItem row =
      MenuItem(target_label(device), MenuAction::select_target(device.path)).with_detail(format_size(device.size));
  row.current = state.selected_target == device.path;
  // A device the boot ROM cannot start from is muted but keeps its select action.
  row.muted = !device.kind.is_boot_rom_capable();
  // Only the current row that is the provisioning status's block device gets UFS details.
  if (row.current && state.ufs_status && belongs_to(*state.ufs_status, device.path))
    row.details = DetailsRef::ufs(device.path);
  return row;
}

// The row is for the selected UFS target, or for a UFS device without a
// block device: one with no logical units is never a target, and this row
// is the only way to provision it.
bool offers_provisioning(const InstallerState& state) {
  if (!state.ufs_status)
    return false;
  // A UFS device without a block device cannot appear among the targets, so the provisioning row
  // is offered regardless of the selection.
  if (!state.ufs_status->device.block_device)
    return true;
  return state.selected_target && belongs_to(*state.ufs_status, *state.selected_target);
}

MenuItem provisioning_row(const UfsProvisioning& status) {
  const UfsDevice& device = status.device;
  const bool mismatch = !status.matches();
  // With logical units present the row offers reprovisioning; otherwise it names the sanitized
  // product.
  MenuItem row(status.has_units() ? std::string("Reprovision UFS…")
                                  : fmt::format("Provision UFS… {}", replace_control_chars(device.product)),
               MenuAction::provision_ufs(device));
  row.details = DetailsRef::ufs(device.label());
  // Locked counts only with a mismatch: locked and matching shows "ok", unlocked and mismatched
  // shows "unprovisioned". A matching device is muted, having nothing to provision.
  row.detail = status.locked && mismatch ? "locked" : mismatch ? "unprovisioned" : "ok";
  row.muted = !mismatch;
  return row;
}

ScreenView target_screen(const InstallerState& state) {
  std::vector<MenuItem> rows;
  for (const StorageDevice& device : state.targets)
    rows.push_back(target_row(state, device));
  if (offers_provisioning(state))
    rows.push_back(provisioning_row(*state.ufs_status));
  if (rows.empty())
    rows.push_back(muted_row("(no targets found)"));
  return ScreenView(screen_of(Screen::TargetDevice), "Target device", ScreenKind::SingleChoice, std::move(rows));
}

// --- Profiles and fetch mode ---

ScreenView profiles_screen(const InstallerState& state) {
  std::vector<MenuItem> rows;
  const SnapshotBuild* build = state.snapshot_build();
  if (build == nullptr) {
    rows.push_back(muted_row("(no build selected)"));
  } else if (!build->profiles_loaded) {
    rows.push_back(muted_row("(loading…)"));
  } else {
    const auto& profiles = build->profiles;
    // Only the first Minimal-named profile gets the "(always)" row; any further Minimal-named ones
    // are listed nowhere, since the toggles below skip them too.
    const auto minimal = std::find_if(profiles.begin(), profiles.end(),
                                      [](const SnapshotProfile& p) { return is_minimal_profile(p.name); });
    if (minimal != profiles.end()) {
      // No action: the row shows a fixed check and its pack size.
      MenuItem row = MenuItem(fmt::format("{} (always)", replace_control_chars(minimal->name)), std::nullopt)
                         .with_detail(profile_size_text(*minimal));
      row.check = CheckState::Checked;
      row.muted = true;
      rows.push_back(std::move(row));
    }
    // Every Minimal-named profile is always installed and cannot be
    // toggled, so only the others get a check box.
    auto is_extra = [&](const std::string& name) {
      return std::find(state.extra_profiles.begin(), state.extra_profiles.end(), name) != state.extra_profiles.end();
    };
    std::vector<const SnapshotProfile*> others;
    for (const SnapshotProfile& profile : profiles)
      if (!is_minimal_profile(profile.name))
        others.push_back(&profile);
    if (!others.empty()) {
      // Judged over the extra profiles only. With three of them and two chosen the row is
      // unchecked and selects all three; once all are chosen it clears them.
      const bool all =
          std::all_of(others.begin(), others.end(), [&](const SnapshotProfile* p) { return is_extra(p->name); });
      MenuItem row("(all extra profiles)", MenuAction::set_all_profiles(!all));
      row.check = all ? CheckState::Checked : CheckState::Unchecked;
      rows.push_back(std::move(row));
    }
    for (const SnapshotProfile* profile : others) {
      const bool on = is_extra(profile->name);
      // The action carries the new value, !on, rather than a request to flip.
      MenuItem row = MenuItem(replace_control_chars(profile->name), MenuAction::toggle_profile(profile->name, !on))
                         .with_detail(profile_size_text(*profile));
      row.check = on ? CheckState::Checked : CheckState::Unchecked;
      rows.push_back(std::move(row));
    }
  }
  return ScreenView(screen_of(Screen::Profiles), "Profiles", ScreenKind::MultiChoice, std::move(rows));
}

ScreenView fetch_screen(const InstallerState& state) {
  std::vector<MenuItem> rows;
  MenuItem verify = MenuItem("Download & verify", MenuAction::set_fetch_mode(FetchMode::VerifyFirst))
                        .with_detail("check before writing");
  // Exactly one of the two rows is current, by state.fetch.
  verify.current = state.fetch == FetchMode::VerifyFirst;
  rows.push_back(std::move(verify));
  MenuItem stream =
      MenuItem("Stream", MenuAction::set_fetch_mode(FetchMode::Stream)).with_detail("check while writing");
  stream.current = state.fetch == FetchMode::Stream;
  rows.push_back(std::move(stream));
  return ScreenView(screen_of(Screen::Fetch), "Fetch mode", ScreenKind::SingleChoice, std::move(rows));
}

}  // namespace

std::vector<MenuItem> placeholder_rows(const LoadState& state, std::string_view noun) {
  std::string label;
  switch (state.kind) {
    case LoadState::Kind::Idle:
    // Idle shares the loading text, so a list never asked for reads as loading.
    case LoadState::Kind::Loading:
      label = "(loading…)";
      break;
    case LoadState::Kind::Loaded:
      label = fmt::format("(no {} found)", noun);
      break;
    case LoadState::Kind::Failed:
      // The failure message comes from outside and is sanitized before display.
      label = fmt::format("(failed: {})", replace_control_chars(state.message));
      break;
  }
  std::vector<MenuItem> rows;
  rows.push_back(muted_row(std::move(label)));
  return rows;
}

ScreenView build_screen_rows(const MenuScreen& screen, const InstallerState& state) {
  switch (screen.kind) {
    case Screen::Main:
      return main_screen(state);
    case Screen::Source:
      return source_screen(state);
    case Screen::ChannelBundles:
      return channel_bundles_screen(state, screen.path);
    case Screen::BucketPrefix:
      return bucket_prefix_screen(state, screen.path);
    case Screen::LocalBundles:
      return local_bundles_screen(state);
    case Screen::Custom:
      return custom_screen(state);
    case Screen::UbootBuilds:
      // The four build screens differ only in the BuildList fields; the screen builders are chosen
      // by kind, one per enumerator.
      return build_list_screen(BuildList<UbootBuild>{
          Screen::UbootBuilds, "U-Boot build", state.uboot_builds, state.selected_uboot, &uboot_build_short_label,
          &MenuAction::select_uboot, &LoadRequest::uboot_manifest, &DetailsRef::uboot});
    case Screen::BootMenuBuilds:
      return build_list_screen(BuildList<ImageBuild>{Screen::BootMenuBuilds, "Boot menu build", state.bootmenu_builds,
                                                     state.selected_bootmenu, &image_build_short_label,
                                                     &MenuAction::select_bootmenu, &LoadRequest::bootmenu_manifest,
                                                     &DetailsRef::bootmenu});
    case Screen::RecoveryBuilds:
      return build_list_screen(BuildList<ImageBuild>{Screen::RecoveryBuilds, "Recovery build", state.recovery_builds,
                                                     state.selected_recovery, &image_build_short_label,
                                                     &MenuAction::select_recovery, &LoadRequest::recovery_manifest,
                                                     &DetailsRef::recovery});
    case Screen::SnapshotBuilds:
      return build_list_screen(BuildList<SnapshotBuild>{Screen::SnapshotBuilds, "Snapshot build", state.snapshot_builds,
                                                        state.selected_snapshot, &snapshot_build_short_label,
                                                        &MenuAction::select_snapshot, &LoadRequest::snapshot_details,
                                                        &DetailsRef::snapshot});
    case Screen::TargetDevice:
      return target_screen(state);
    case Screen::Profiles:
      return profiles_screen(state);
    case Screen::Fetch:
      return fetch_screen(state);
  }
  // Reached only for a kind value outside the enumerators; die is called instead of building a
  // view.
  die("unknown menu screen");
}

}  // namespace brannix
