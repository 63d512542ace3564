#pragma once

// The catalog of custom development builds: one directory tree, on the
// image server and at the root of removable media, with u-boot, boot-menu,
// recovery and root-filesystem builds. Every function here is a plain
// function of its inputs; the fetching ones read through the document
// loaders and touch no shared state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/fetch/read_ends.hpp"
#include "core/formats/json_formats.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

inline constexpr std::string_view uboot_kind_dir = "u-boot";
inline constexpr std::string_view bootmenu_kind_dir = "torvik-bootmenu";
inline constexpr std::string_view recovery_kind_dir = "torvik-recovery";
inline constexpr std::string_view rootfs_kind_dir = "rootfs";
inline constexpr std::string_view uboot_image_file = "u-boot-rockchip.bin";
inline constexpr std::string_view bootmenu_image_file = "bootmenu-torvik.itb";
inline constexpr std::string_view recovery_image_file = "recovery-torvik.itb";

// Builds kept per kind and source, and in the merged lists.
inline constexpr std::size_t catalog_cap = 100;

// Where a catalog is read from.
struct CatalogSource {
  enum class Kind { Server, Media };

  Kind kind = Kind::Server;
  std::string device;  // Media: the device as the mount table names it
  std::string base;    // Server: the base URL; Media: the mount point

  [[nodiscard]] static CatalogSource server(std::string url) { return {Kind::Server, {}, std::move(url)}; }
  [[nodiscard]] static CatalogSource media(std::string device, std::string mount_point) {
    return {Kind::Media, std::move(device), std::move(mount_point)};
  }

  // Server, or Media with the device as its name and the mount point.
  [[nodiscard]] Origin origin() const;

  friend bool operator==(const CatalogSource&, const CatalogSource&) = default;
};

struct UbootBuild {
  std::string name;  // the directory name as listed, ending in "/"
  std::string label;
  std::string timestamp;
  std::string image_url;
  std::string manifest_url;
  Origin origin;
  std::optional<BuildDetails> details;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  std::optional<ImageRef> bootmenu;  // the boot-menu image of the same build
  bool loaded = false;

  // The image to write: its location, digest, origin and size.
  [[nodiscard]] ImageRef image() const;

  friend bool operator==(const UbootBuild&, const UbootBuild&) = default;
};

// A boot-menu or a recovery build.
struct ImageBuild {
  std::string name;
  std::string label;
  std::string timestamp;
  std::string image_url;
  std::string manifest_url;
  Origin origin;
  std::optional<BuildDetails> details;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  bool loaded = false;

  // The image to write, known only once the manifest is loaded.
  [[nodiscard]] std::optional<ImageRef> image_ref() const;

  friend bool operator==(const ImageBuild&, const ImageBuild&) = default;
};

struct SnapshotProfile {
  std::string name;
  std::string build;  // digits, leading zeros kept
  std::optional<ImageRef> full_pack;
  std::optional<ImageRef> incremental_pack;

  friend bool operator==(const SnapshotProfile&, const SnapshotProfile&) = default;
};

// A root filesystem build.
struct SnapshotBuild {
  std::string name;
  std::string label;
  std::string timestamp;
  std::string url;  // the build directory, ending in "/"
  Origin origin;
  std::optional<std::uint64_t> number;
  std::optional<BuildDetails> details;
  std::vector<SnapshotProfile> profiles;
  std::optional<ImageRef> home_seed;
  bool profiles_loaded = false;

  friend bool operator==(const SnapshotBuild&, const SnapshotBuild&) = default;
};

// The build called `name` in a list of builds, or null.
template <class Build>
[[nodiscard]] const Build* find_build(const std::vector<Build>& builds, std::string_view name) {
  const auto found = std::ranges::find(builds, name, &Build::name);
  return found == builds.end() ? nullptr : &*found;
}
template <class Build>
[[nodiscard]] Build* find_build(std::vector<Build>& builds, std::string_view name) {
  return const_cast<Build*>(find_build(std::as_const(builds), name));
}

struct PackName {
  std::string profile;
  std::string build;
  bool incremental = false;

  friend bool operator==(const PackName&, const PackName&) = default;
};

struct ResolvedUboot {
  BuildDetails details;
  std::optional<std::string> sha256;
  std::string timestamp;
  std::uint64_t size = 0;
  std::optional<ImageRef> bootmenu;

  friend bool operator==(const ResolvedUboot&, const ResolvedUboot&) = default;
};

struct ResolvedImage {
  BuildDetails details;
  std::optional<std::string> sha256;
  std::string timestamp;
  std::uint64_t size = 0;

  friend bool operator==(const ResolvedImage&, const ResolvedImage&) = default;
};

struct SnapshotPacks {
  std::optional<std::uint64_t> number;
  std::vector<SnapshotProfile> profiles;
  std::optional<ImageRef> home_seed;

  friend bool operator==(const SnapshotPacks&, const SnapshotPacks&) = default;
};

// Trailing "/" of the base and leading "/" of the path removed, joined by
// one "/".
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

// "{profile}_{digits}_stock_pack.zst" (full) or "..._stock_inc_pack.zst"
// (incremental).
[[nodiscard]] std::optional<PackName> parse_pack_name(std::string_view file_name);
// "home_{digits}_pack.zst" -> the digits.
[[nodiscard]] std::optional<std::string> parse_home_pack_name(std::string_view file_name);

// One file of a snapshot, by its file name: a /home seed becomes
// `home_seed` (the last one wins), a profile pack goes to its profile
// (add_profile_pack); any other name is ignored.
void add_snapshot_file(std::string_view file_name, ImageRef image, std::vector<SnapshotProfile>& profiles,
                       std::optional<ImageRef>& home_seed);

// Adds one pack to the profiles being built: the profile of that name (or a
// new one with the pack's build digits) takes it as its full or incremental
// pack, replacing an earlier pack of the same kind.
void add_profile_pack(std::vector<SnapshotProfile>& profiles, const PackName& pack, ImageRef image);
// Minimal (in any letter case) first, then by name; stable.
void sort_profiles(std::vector<SnapshotProfile>& profiles);

// The published digest of a file: its sha256 when present and not empty.
[[nodiscard]] std::optional<std::string> published_digest(const std::optional<std::string>& sha256);

// Labels of listed build directories.
[[nodiscard]] std::string uboot_dir_label(std::string_view dir_name);
[[nodiscard]] std::string image_dir_label(std::string_view dir_name, std::string_view kind_word,
                                          std::string_view kind_dir);
[[nodiscard]] std::string snapshot_dir_label(std::string_view dir_name);

// Directories newest first by mtime (entries without one last, ties in
// listing order), at most `cap` of them.
[[nodiscard]] std::vector<DirEntry> newest_directories(std::vector<DirEntry> directories, std::size_t cap);

// Records from a kind listing already read.
[[nodiscard]] std::vector<UbootBuild> uboot_builds_from(const ListManifest& listing, const CatalogSource& source,
                                                        std::string_view device_type, std::size_t cap);
[[nodiscard]] std::vector<ImageBuild> image_builds_from(const ListManifest& listing, const CatalogSource& source,
                                                        std::string_view dir, std::string_view image_file,
                                                        std::string_view kind_word, std::string_view device_type,
                                                        std::size_t cap);
[[nodiscard]] std::vector<SnapshotBuild> snapshot_builds_from(const ListManifest& listing, const CatalogSource& source,
                                                              std::size_t cap);

// The boards of the u-boot images among `files` (anything with a `path`):
// for each path that ends in "/u-boot-rockchip.bin", `board_of` names the
// board from the part before that ending (empty: no board); without
// repeats, sorted bytewise.
template <class Files, class BoardOf>
[[nodiscard]] std::vector<std::string> uboot_image_boards(const Files& files, BoardOf board_of);

// Device types of a u-boot build manifest: the directory above each
// u-boot image, without repeats, sorted.
[[nodiscard]] std::vector<std::string> device_types_of(const BuildManifest& manifest);

// The board id when offered (or when nothing is offered), else
// "brannix-one" for that board, else "generic".
[[nodiscard]] std::string choose_device_type(std::string_view board_id, const std::vector<std::string>& types);

// Resolution from a build manifest already read.
[[nodiscard]] Result<ResolvedUboot> resolve_uboot_from(const UbootBuild& build, const BuildManifest& manifest);
[[nodiscard]] Result<ResolvedImage> resolve_image_from(const ImageBuild& build, const BuildManifest& manifest,
                                                       std::string_view image_file);
[[nodiscard]] SnapshotPacks snapshot_packs_from(const SnapshotBuild& build, const BuildManifest& manifest);

// Fetching forms, each document read until `ends` end it. Listings never
// fail: what cannot be read contributes nothing.
[[nodiscard]] std::vector<UbootBuild> list_uboot_builds(const CatalogSource& source, std::string_view device_type,
                                                        std::size_t cap, const ReadEnds& ends = {});
[[nodiscard]] std::vector<ImageBuild> list_image_builds(const CatalogSource& source, std::string_view dir,
                                                        std::string_view image_file, std::string_view kind_word,
                                                        std::string_view device_type, std::size_t cap,
                                                        const ReadEnds& ends = {});
[[nodiscard]] std::vector<SnapshotBuild> list_snapshot_builds(const CatalogSource& source, std::size_t cap,
                                                              const ReadEnds& ends = {});
// The device types the newest u-boot build offers, or the error of the
// listing or the manifest that could not be read ("GET {}: {}", "parse
// {}: {}", ...); a source without u-boot builds offers no types and is no
// failure.
[[nodiscard]] Result<std::vector<std::string>> read_server_device_types(const CatalogSource& source,
                                                                        const ReadEnds& ends = {});
[[nodiscard]] Result<ResolvedUboot> resolve_uboot_build(const UbootBuild& build, const ReadEnds& ends = {});
[[nodiscard]] Result<ResolvedImage> resolve_bootmenu_build(const ImageBuild& build, const ReadEnds& ends = {});
[[nodiscard]] Result<ResolvedImage> resolve_recovery_build(const ImageBuild& build, const ReadEnds& ends = {});
[[nodiscard]] Result<SnapshotPacks> load_snapshot_packs(const SnapshotBuild& build, const ReadEnds& ends = {});

template <class Files, class BoardOf>
std::vector<std::string> uboot_image_boards(const Files& files, BoardOf board_of) {
  std::vector<std::string> boards;
  for (const auto& file : files) {
    std::string_view path = file.path;
    if (path.size() <= uboot_image_file.size() || !path.ends_with(uboot_image_file) ||
        path[path.size() - uboot_image_file.size() - 1] != '/')
      continue;
    path.remove_suffix(uboot_image_file.size() + 1);
    const std::string_view board = board_of(path);
    if (board.empty() || std::find(boards.begin(), boards.end(), board) != boards.end())
      continue;
    boards.emplace_back(board);
  }
  std::sort(boards.begin(), boards.end());
  return boards;
}

}  // namespace brannix
