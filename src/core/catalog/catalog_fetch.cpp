// The catalog functions that read their documents through the loaders.

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {
namespace {

Result<ListManifest> read_kind_listing(const CatalogSource& source, std::string_view kind_dir) {
  return load_list_manifest(join_url(source.base, fmt::format("{}/manifest.json", kind_dir)));
}

// A kind listing; what cannot be fetched or decoded lists nothing.
ListManifest kind_listing(const CatalogSource& source, std::string_view kind_dir) {
  auto listing = read_kind_listing(source, kind_dir);
  if (!listing)
    return {};
  return std::move(*listing);
}

}  // namespace

std::vector<UbootBuild> list_uboot_builds(const CatalogSource& source, std::string_view device_type, std::size_t cap) {
  return uboot_builds_from(kind_listing(source, uboot_kind_dir), source, device_type, cap);
}

std::vector<ImageBuild> list_image_builds(const CatalogSource& source, std::string_view dir,
                                          std::string_view image_file, std::string_view kind_word,
                                          std::string_view device_type, std::size_t cap) {
  return image_builds_from(kind_listing(source, dir), source, dir, image_file, kind_word, device_type, cap);
}

std::vector<SnapshotBuild> list_snapshot_builds(const CatalogSource& source, std::size_t cap) {
  return snapshot_builds_from(kind_listing(source, rootfs_kind_dir), source, cap);
}

std::vector<std::string> server_device_types(const CatalogSource& source) {
  auto types = read_server_device_types(source);
  if (!types)
    return {};
  return std::move(*types);
}

Result<std::vector<std::string>> read_server_device_types(const CatalogSource& source) {
  const auto listing = TRY(read_kind_listing(source, uboot_kind_dir));
  const auto newest = newest_directories(listing.directories, 1);
  if (newest.empty())
    return std::vector<std::string>{};
  std::string_view dir = newest.front().name;
  if (dir.ends_with('/'))
    dir.remove_suffix(1);
  const auto manifest = TRY(load_build_manifest(join_url(source.base, fmt::format("u-boot/{}/manifest.json", dir))));
  return device_types_of(manifest);
}

Result<ResolvedUboot> resolve_uboot_build(const UbootBuild& build) {
  const auto manifest = TRY(load_build_manifest(build.manifest_url));
  return resolve_uboot_from(build, manifest);
}

Result<ResolvedImage> resolve_bootmenu_build(const ImageBuild& build) {
  const auto manifest = TRY(load_build_manifest(build.manifest_url));
  return resolve_image_from(build, manifest, bootmenu_image_file);
}

Result<ResolvedImage> resolve_recovery_build(const ImageBuild& build) {
  const auto manifest = TRY(load_build_manifest(build.manifest_url));
  return resolve_image_from(build, manifest, recovery_image_file);
}

Result<SnapshotPacks> load_snapshot_packs(const SnapshotBuild& build) {
  const auto manifest = TRY(load_build_manifest(build.url + "manifest.json"));
  return snapshot_packs_from(build, manifest);
}

}  // namespace brannix
