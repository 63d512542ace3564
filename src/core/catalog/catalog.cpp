/*
 * Turns directory listings and build manifests into the builds the catalog offers. listed_builds
 * and snapshot_builds_from make one build per listed directory, newest first, with URLs derived
 * from the source base. resolve_uboot_from and resolve_image_from later fill digest, time and size
 * from the build's manifest, finding the device type from where the image URL sits relative to the
 * manifest URL. snapshot_packs_from sorts pack files into profiles and a home seed through
 * add_snapshot_file and sort_profiles, which bundle opening uses as well.
 */
#include "core/catalog/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.hpp"
#include "core/board/board.hpp"
#include "core/menu/texts.hpp"

namespace brannix {
namespace {

// An empty text is false, so a pack name with nothing after its last "_" is refused.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "a/b/c.zst" gives "c.zst"; a path ending in "/" gives an empty view.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first "__"-separated piece of the directory name (one trailing "/"
// dropped) that starts with "{key}=": what follows the "=".
std::optional<std::string_view> tagged_piece(std::string_view dir_name, std::string_view key) {
  if (dir_name.ends_with('/'))
    dir_name.remove_suffix(1);
  const std::string tag = fmt::format("{}=", key);
  // substr(0, npos) yields the rest, so the last piece is tested before npos ends the loop.
  // "a=1__k=xyz" with key "k" gives "xyz".
  while (true) {
    const auto split = dir_name.find("__");
    const std::string_view piece = dir_name.substr(0, split);
    if (piece.starts_with(tag))
      return piece.substr(tag.size());
    if (split == std::string_view::npos)
      return std::nullopt;
    dir_name.remove_prefix(split + 2);
  }
}

// The device type of an image that sits at "{manifest dir}{type}/{file}".
Result<std::string> device_type_beside(const std::string& image_url, const std::string& manifest_url,
                                       std::string_view image_file) {
  // Dropping "manifest.json" leaves the directory prefix. With the prefix "B/" and the image
  // "B/rock5b/F", the tail "/F" leaves "rock5b".
  std::string_view dir = manifest_url;
  if (dir.ends_with("manifest.json"))
    dir.remove_suffix(std::string_view("manifest.json").size());
  const std::string tail = fmt::format("/{}", image_file);
  std::string_view image = image_url;
  // The strict ">" keeps the type from being empty; a type containing "/" is still accepted.
  if (image.size() > dir.size() + tail.size() && image.starts_with(dir) && image.ends_with(tail))
    return std::string(image.substr(dir.size(), image.size() - dir.size() - tail.size()));
  return fail(fmt::format("{} is not a <board>/{} beside {}", image_url, image_file, manifest_url));
}

const BuildFileEntry* find_build_file(const BuildManifest& manifest, std::string_view type,
                                      std::string_view image_file) {
  // An exact "type/file" or any path ending in "/type/file" matches, so manifests listing files
  // below an extra directory resolve too; the first match wins.
  const std::string relative = fmt::format("{}/{}", type, image_file);
  const std::string nested = "/" + relative;
  for (const auto& file : manifest.files) {
    if (file.path == relative || std::string_view(file.path).ends_with(nested))
      return &file;
  }
  return nullptr;
}

// Location of a listed directory: ends in "/" like the directory name.
std::string directory_location(const CatalogSource& source, std::string_view kind_dir, const DirEntry& entry) {
  // entry.name keeps its trailing "/", so callers append "manifest.json" or a device type
  // directly.
  return join_url(source.base, fmt::format("{}/{}", kind_dir, entry.name));
}

}  // namespace

Origin CatalogSource::origin() const {
  // Only media sources carry a device and base; every other kind maps to the server origin.
  if (kind == Kind::Media)
    return Origin::media(device, base);
  return Origin::server();
}

ImageRef UbootBuild::image() const {
  return ImageRef{image_url, sha256, origin, size};
}

std::optional<ImageRef> ImageBuild::image_ref() const {
  if (!loaded)
    return std::nullopt;
  return ImageRef{image_url, sha256, origin, size};
}

// All slashes at the seam collapse to one: "a//" and "/b" give "a/b", and an empty path gives
// "a/".
std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/'))
    base.remove_suffix(1);
  while (path.starts_with('/'))
    path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

std::optional<PackName> parse_pack_name(std::string_view name) {
  if (!name.ends_with(".zst"))
    return std::nullopt;
  name.remove_suffix(4);
  PackName pack;
  if (name.ends_with("_stock_inc_pack")) {
    pack.incremental = true;
    name.remove_suffix(std::string_view("_stock_inc_pack").size());
  } else if (name.ends_with("_stock_pack")) {
    name.remove_suffix(std::string_view("_stock_pack").size());
  } else {
    return std::nullopt;
  }
  // The split is at the last "_", so profiles may contain underscores.
  // "my_prof_7_stock_inc_pack.zst" gives profile "my_prof", build "7", incremental.
  const auto split = name.rfind('_');
  if (split == std::string_view::npos)
    return std::nullopt;
  const auto profile = name.substr(0, split);
  const auto build = name.substr(split + 1);
  if (profile.empty() || !all_ascii_digits(build))
    return std::nullopt;
  pack.profile = profile;
  pack.build = build;
  return pack;
}

std::optional<std::string> parse_home_pack_name(std::string_view name) {
  if (!name.ends_with(".zst"))
    return std::nullopt;
  name.remove_suffix(4);
  constexpr std::string_view head = "home_";
  constexpr std::string_view tail = "_pack";
  // The size test keeps the digit length from underflowing when head and tail overlap, as in
  // "home_pack.zst". "home_12_pack.zst" gives "12".
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return std::nullopt;
  const auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (!all_ascii_digits(digits))
    return std::nullopt;
  return std::string(digits);
}

void add_snapshot_file(std::string_view file_name, ImageRef image, std::vector<SnapshotProfile>& profiles,
                       std::optional<ImageRef>& home_seed) {
  // The home pack is tested first; a later home pack replaces an earlier one, and names matching
  // neither pattern are dropped.
  if (parse_home_pack_name(file_name)) {
    home_seed = std::move(image);
    return;
  }
  if (const auto pack = parse_pack_name(file_name))
    add_profile_pack(profiles, *pack, std::move(image));
}

void add_profile_pack(std::vector<SnapshotProfile>& profiles, const PackName& pack, ImageRef image) {
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const SnapshotProfile& profile) { return profile.name == pack.profile; });
  // The first pack of a profile fixes its build number. A later pack of the same kind replaces the
  // earlier one, whatever its build.
  if (it == profiles.end()) {
    profiles.push_back(SnapshotProfile{pack.profile, pack.build, std::nullopt, std::nullopt});
    it = std::prev(profiles.end());
  }
  if (pack.incremental)
    it->incremental_pack = std::move(image);
  else
    it->full_pack = std::move(image);
}

void sort_profiles(std::vector<SnapshotProfile>& profiles) {
  // Minimal profiles come first, then by name; the stable sort keeps the incoming order for equal
  // names.
  std::stable_sort(profiles.begin(), profiles.end(), [](const SnapshotProfile& a, const SnapshotProfile& b) {
    const bool a_minimal = is_minimal_profile(a.name);
    const bool b_minimal = is_minimal_profile(b.name);
    if (a_minimal != b_minimal)
      return a_minimal;
    return a.name < b.name;
  });
}

std::optional<std::string> published_digest(const std::optional<std::string>& sha256) {
  if (!sha256 || sha256->empty())
    return std::nullopt;
  return sha256;
}

std::string uboot_dir_label(std::string_view dir_name) {
  // The optional "u=" is dropped and the name is cut at its first "/" before take_chars shortens
  // it with 7.
  if (dir_name.starts_with("u="))
    dir_name.remove_prefix(2);
  dir_name = dir_name.substr(0, dir_name.find('/'));
  return fmt::format("u-boot {}", take_chars(dir_name, 7));
}

std::string image_dir_label(std::string_view dir_name, std::string_view kind_word, std::string_view kind_dir) {
  // Without a "{kind_word}=" piece, the label is the bare kind directory.
  if (const auto value = tagged_piece(dir_name, kind_word))
    return fmt::format("{} {}", kind_word, take_chars(*value, 7));
  return std::string(kind_dir);
}

std::string snapshot_dir_label(std::string_view dir_name) {
  if (const auto value = tagged_piece(dir_name, "linux-mainline"))
    return fmt::format("rootfs ml:{}", take_chars(*value, 7));
  return "rootfs";
}

std::vector<DirEntry> newest_directories(std::vector<DirEntry> directories, std::size_t cap) {
  // Entries with an mtime come first, greatest mtime first; entries without one keep the listing
  // order at the end. The list is then cut to `cap`, and a cap of 0 leaves nothing.
  std::stable_sort(directories.begin(), directories.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.mtime.has_value() != b.mtime.has_value())
      return a.mtime.has_value();
    return a.mtime.has_value() && *a.mtime > *b.mtime;
  });
  if (directories.size() > cap)
    directories.resize(cap);
  return directories;
}

// The listed builds of one image kind, newest first: what the listing
// says of each, the rest left to its manifest.
template <class Build, class Label>
std::vector<Build> listed_builds(const ListManifest& listing, const CatalogSource& source, std::string_view dir,
                                 std::string_view image_file, std::string_view device_type, std::size_t cap,
                                 const Label& label) {
  std::vector<Build> builds;
  for (const auto& entry : newest_directories(listing.directories, cap)) {
    const std::string location = directory_location(source, dir, entry);
    Build build;
    build.name = entry.name;
    build.label = label(entry.name);
    // Only what the listing shows is set; a missing mtime becomes "", and digest and size wait for
    // the resolve step.
    build.timestamp = entry.mtime.value_or("");
    // The location ends in "/", e.g. "B/b1/" + "rock5b" + "/F".
    build.image_url = fmt::format("{}{}/{}", location, device_type, image_file);
    build.manifest_url = location + "manifest.json";
    build.origin = source.origin();
    builds.push_back(std::move(build));
  }
  return builds;
}

std::vector<UbootBuild> uboot_builds_from(const ListManifest& listing, const CatalogSource& source,
                                          std::string_view device_type, std::size_t cap) {
  return listed_builds<UbootBuild>(listing, source, uboot_kind_dir, uboot_image_file, device_type, cap,
                                   [](std::string_view name) { return uboot_dir_label(name); });
}

std::vector<ImageBuild> image_builds_from(const ListManifest& listing, const CatalogSource& source,
                                          std::string_view dir, std::string_view image_file, std::string_view kind_word,
                                          std::string_view device_type, std::size_t cap) {
  return listed_builds<ImageBuild>(listing, source, dir, image_file, device_type, cap,
                                   [&](std::string_view name) { return image_dir_label(name, kind_word, dir); });
}

std::vector<SnapshotBuild> snapshot_builds_from(const ListManifest& listing, const CatalogSource& source,
                                                std::size_t cap) {
  std::vector<SnapshotBuild> builds;
  for (const auto& entry : newest_directories(listing.directories, cap)) {
    SnapshotBuild build;
    build.name = entry.name;
    build.label = snapshot_dir_label(entry.name);
    build.timestamp = entry.mtime.value_or("");
    // The URL is the build directory itself; its packs come later from snapshot_packs_from.
    build.url = directory_location(source, rootfs_kind_dir, entry);
    build.origin = source.origin();
    builds.push_back(std::move(build));
  }
  return builds;
}

std::vector<std::string> device_types_of(const BuildManifest& manifest) {
  return uboot_image_boards(manifest.files, last_component);
}

std::string choose_device_type(std::string_view board_id, const std::vector<std::string>& types) {
  // Nothing offered means the lookup told nothing: the listings then use
  // the board's own type.
  if (types.empty())
    return std::string(board_id);
  return fallback_board(board_id, types);
}

Result<ResolvedUboot> resolve_uboot_from(const UbootBuild& build, const BuildManifest& manifest) {
  const auto type = TRY(device_type_beside(build.image_url, build.manifest_url, uboot_image_file));
  const BuildFileEntry* image = find_build_file(manifest, type, uboot_image_file);
  if (!image)
    return fail(fmt::format("{} lists no {}/{}", build.manifest_url, type, uboot_image_file));
  // The digest, mtime and size come from the manifest entry, not from the listing.
  ResolvedUboot resolved{manifest.details(), published_digest(image->sha256), image->mtime, image->size, std::nullopt};
  if (const BuildFileEntry* menu = find_build_file(manifest, type, bootmenu_image_file)) {
    // The boot-menu image is taken to sit in the U-Boot image's directory; without a "/" in the
    // URL, the bare file name is used.
    const auto slash = build.image_url.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : build.image_url.substr(0, slash + 1);
    resolved.bootmenu =
        ImageRef{dir + std::string(bootmenu_image_file), published_digest(menu->sha256), build.origin, menu->size};
  }
  return resolved;
}

Result<ResolvedImage> resolve_image_from(const ImageBuild& build, const BuildManifest& manifest,
                                         std::string_view image_file) {
  const auto type = TRY(device_type_beside(build.image_url, build.manifest_url, image_file));
  const BuildFileEntry* image = find_build_file(manifest, type, image_file);
  if (!image)
    return fail(fmt::format("{} lists no {}/{}", build.manifest_url, type, image_file));
  return ResolvedImage{manifest.details(), published_digest(image->sha256), image->mtime, image->size};
}

SnapshotPacks snapshot_packs_from(const SnapshotBuild& build, const BuildManifest& manifest) {
  SnapshotPacks packs;
  packs.number = manifest.build.number;
  // Every manifest file is tried by its last component, so packs in subdirectories count too. The
  // URL is build.url with that name appended.
  for (const auto& file : manifest.files) {
    const auto name = last_component(file.path);
    add_snapshot_file(name,
                      ImageRef{build.url + std::string(name), published_digest(file.sha256), build.origin, file.size},
                      packs.profiles, packs.home_seed);
  }
  sort_profiles(packs.profiles);
  return packs;
}

}  // namespace brannix
