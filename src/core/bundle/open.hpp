#pragma once

// Opening a chosen bundle for the board the installer runs on: its manifest
// read and its schema checked, then the U-Boot, boot-menu and recovery
// images of the board (or of the generic board) and the profile packs
// picked from the manifest.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/bundle/bundle.hpp"
#include "core/catalog/catalog.hpp"
#include "core/fetch/read_ends.hpp"
#include "core/formats/json_formats.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

struct OpenedBundle {
  LocalBundle bundle;
  SnapshotBuild snapshot;
  UbootBuild uboot;
  std::string name;
  std::string version;
  std::string channel;  // the manifest's, else the bundle's label
  std::string description;
  std::string archive;
  std::string uboot_board;                // whose images were chosen
  std::vector<std::string> device_types;  // boards with a U-Boot, sorted
  std::optional<ImageRef> bootmenu;
  std::optional<ImageRef> recovery;

  friend bool operator==(const OpenedBundle&, const OpenedBundle&) = default;
};

// The manifest schema this installer reads.
inline constexpr std::uint32_t bundle_schema = 1;

// Reads the manifest (from the archive itself when there is one; from its
// location until `ends` end it otherwise), checks its schema and selects
// the artifacts for `board_id`.
[[nodiscard]] Result<OpenedBundle> open_bundle(const LocalBundle& bundle, std::string_view board_id,
                                               const ReadEnds& ends = {});

// The schema check and the selection, for a manifest already read.
[[nodiscard]] Result<OpenedBundle> open_bundle_manifest(const LocalBundle& bundle, const Manifest& manifest,
                                                        std::string_view board_id);

[[nodiscard]] Result<OpenedBundle> select_bundle_artifacts(const LocalBundle& bundle, const Manifest& manifest,
                                                           std::string_view board_id);

// Board ids with a "u-boot/{board}/u-boot-rockchip.bin", sorted.
[[nodiscard]] std::vector<std::string> uboot_boards(const Manifest& manifest);
// The board itself when shipped; "brannix-one" never falls back; else
// "generic".
[[nodiscard]] std::string uboot_board_for(const Manifest& manifest, std::string_view board_id);
[[nodiscard]] BuildDetails bundle_build_details(const Manifest& manifest);
// The entry's sha256 when present and not empty.
[[nodiscard]] std::optional<std::string> file_entry_digest(const FileEntry& entry);

}  // namespace brannix
