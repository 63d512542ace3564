/*
 * Picks from a bundle's manifest the artifacts for one board. open_bundle_manifest checks the
 * schema, then select_bundle_artifacts settles the board through uboot_board_for and requires that
 * board's U-Boot image. It takes the boot-menu and recovery images of the same board when listed,
 * and gathers the top-level profile packs, requiring a Minimal one. Every artifact location is
 * joined onto the bundle's location and carries the bundle's origin, so an archive bundle points
 * into its unpack directory.
 */
#include "core/bundle/open.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/board/board.hpp"
#include "core/menu/texts.hpp"

namespace brannix {
namespace {

// Directory names as they appear in manifest paths; packs_prefix keeps its "/", so removing it
// leaves a bare file name.
constexpr std::string_view uboot_dir = "u-boot";
constexpr std::string_view bootmenu_dir = "boot-menu";
constexpr std::string_view recovery_dir = "recovery";
constexpr std::string_view packs_prefix = "profile-packs/";

// Linear search for an exact path match; the first entry wins. The pointer aims into `manifest`
// and is valid only while it lives.
const FileEntry* find_file(const Manifest& manifest, std::string_view path) {
  for (const auto& file : manifest.files) {
    if (file.path == path)
      return &file;
  }
  return nullptr;
}

ImageRef image_of(const LocalBundle& bundle, const FileEntry& entry) {
  // A bundle's artifacts come from where the bundle does.
  return ImageRef{bundle.join(entry.path), file_entry_digest(entry), bundle.origin, entry.size};
}

}  // namespace

// The lambda maps a directory to its board id, or to an empty view when it names none.
std::vector<std::string> uboot_boards(const Manifest& manifest) {
  // Only "u-boot/{board}" names a board; a deeper path is not one.
  return uboot_image_boards(manifest.files, [](std::string_view dir) {
    // The size test guards the index just after "u-boot". "u-boot/rock5b" gives "rock5b"; "u-boot"
    // and "u-bootx" give an empty view.
    if (!dir.starts_with(uboot_dir) || dir.size() <= uboot_dir.size() || dir[uboot_dir.size()] != '/')
      return std::string_view();
    const std::string_view board = dir.substr(uboot_dir.size() + 1);
    return board.find('/') == std::string_view::npos ? board : std::string_view();
  });
}

std::string uboot_board_for(const Manifest& manifest, std::string_view board_id) {
  return fallback_board(board_id, uboot_boards(manifest));
}

BuildDetails bundle_build_details(const Manifest& manifest) {
  return BuildDetails{manifest.bundle.build, manifest.sourcestamps};
}

// A manifest entry with an empty sha256 counts as having no digest.
std::optional<std::string> file_entry_digest(const FileEntry& entry) {
  return published_digest(entry.sha256);
}

Result<OpenedBundle> select_bundle_artifacts(const LocalBundle& bundle, const Manifest& manifest,
                                             std::string_view board_id) {
  // The board is settled before any lookup, so a fallback to "generic" applies to U-Boot,
  // boot-menu and recovery alike. A missing U-Boot fails and lists the boards that are shipped.
  const std::string board = uboot_board_for(manifest, board_id);
  const std::string uboot_path = fmt::format("u-boot/{}/{}", board, uboot_image_file);
  const FileEntry* uboot_entry = find_file(manifest, uboot_path);
  if (!uboot_entry)
    return fail(fmt::format("bundle {} ships no {} (it has: {})", bundle.name, uboot_path,
                            fmt::join(uboot_boards(manifest), ", ")));

  OpenedBundle opened;
  const Meta& meta = manifest.bundle;
  const BuildDetails details = bundle_build_details(manifest);

  // Boot-menu and recovery are optional; without them the fields stay empty and opening still
  // succeeds.
  if (const FileEntry* entry = find_file(manifest, fmt::format("{}/{}/{}", bootmenu_dir, board, bootmenu_image_file)))
    opened.bootmenu = image_of(bundle, *entry);
  if (const FileEntry* entry = find_file(manifest, fmt::format("{}/{}/{}", recovery_dir, board, recovery_image_file)))
    opened.recovery = image_of(bundle, *entry);

  UbootBuild& uboot = opened.uboot;
  uboot.details = details;
  uboot.name = bundle.source;
  uboot.label = fmt::format("u-boot {}", meta.version);
  uboot.timestamp = uboot_entry->mtime;
  uboot.image_url = bundle.join(uboot_entry->path);
  uboot.manifest_url = bundle.join("manifest.json");
  uboot.origin = bundle.origin;
  uboot.sha256 = file_entry_digest(*uboot_entry);
  uboot.size = uboot_entry->size;
  uboot.loaded = true;

  SnapshotBuild& snapshot = opened.snapshot;
  // Only files directly under "profile-packs/" count. "profile-packs/x.zst" is passed on as
  // "x.zst"; "profile-packs/sub/x.zst" is skipped.
  for (const auto& file : manifest.files) {
    std::string_view rest = file.path;
    if (!rest.starts_with(packs_prefix))
      continue;
    rest.remove_prefix(packs_prefix.size());
    if (rest.find('/') != std::string_view::npos)
      continue;
    add_snapshot_file(rest, image_of(bundle, file), snapshot.profiles, snapshot.home_seed);
  }
  // Sorting puts Minimal first and the rest by name, before the presence check and before the
  // packs are shown.
  sort_profiles(snapshot.profiles);
  if (std::none_of(snapshot.profiles.begin(), snapshot.profiles.end(),
                   [](const SnapshotProfile& profile) { return is_minimal_profile(profile.name); }))
    return fail(fmt::format("bundle {} ships no Minimal profile pack", bundle.name));

  snapshot.number = meta.build.number;
  snapshot.details = details;
  snapshot.name = bundle.source;
  snapshot.label = fmt::format("rootfs {}", meta.version);
  snapshot.timestamp = meta.build.timestamp;
  // Joining an empty relative path gives the location followed by one "/", the directory form the
  // snapshot URL takes.
  snapshot.url = bundle.join("");
  snapshot.origin = bundle.origin;
  snapshot.profiles_loaded = true;

  opened.bundle = bundle;
  opened.name = meta.name;
  opened.version = meta.version;
  // An empty manifest channel falls back to the bundle's label, e.g. "local".
  opened.channel = meta.channel.empty() ? bundle.label : meta.channel;
  opened.description = meta.description;
  opened.archive = meta.archive;
  opened.uboot_board = board;
  opened.device_types = uboot_boards(manifest);
  return opened;
}

Result<OpenedBundle> open_bundle_manifest(const LocalBundle& bundle, const Manifest& manifest,
                                          std::string_view board_id) {
  // Only schema 1 is read; any other value fails before any artifact is looked at.
  if (manifest.schema != bundle_schema)
    return fail(fmt::format("bundle {} declares manifest schema {}, which this installer does not understand",
                            bundle.name, manifest.schema));
  return select_bundle_artifacts(bundle, manifest, board_id);
}

}  // namespace brannix
