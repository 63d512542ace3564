// The catalog functions that read their documents through the loaders.

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {
namespace {

// Reads "{kind_dir}/manifest.json" under the source's base and passes any error on unchanged. For
// example, base "/media/usb/" and kind "u-boot" give "/media/usb/u-boot/manifest.json", because
// join_url drops the base's trailing "/".
Result<ListManifest> read_kind_listing(const CatalogSource& source, std::string_view kind_dir, const ReadEnds& ends) {
  return load_list_manifest(join_url(source.base, fmt::format("{}/manifest.json", kind_dir)), ends);
}

// A kind listing; what cannot be fetched or decoded lists nothing.
ListManifest kind_listing(const CatalogSource& source, std::string_view kind_dir, const ReadEnds& ends) {
  // A failed read or decode becomes an empty listing, so the list_* functions never fail.
  // read_server_device_types calls read_kind_listing directly instead, so that it keeps the error.
  auto listing = read_kind_listing(source, kind_dir, ends);
  if (!listing)
    return {};
  return std::move(*listing);
}

}  // namespace

std::vector<UbootBuild> list_uboot_builds(const CatalogSource& source, std::string_view device_type, std::size_t cap,
                                          const ReadEnds& ends) {
  return uboot_builds_from(kind_listing(source, uboot_kind_dir, ends), source, device_type, cap);
}

std::vector<ImageBuild> list_image_builds(const CatalogSource& source, std::string_view dir,
                                          std::string_view image_file, std::string_view kind_word,
                                          std::string_view device_type, std::size_t cap, const ReadEnds& ends) {
  // `dir` is both the directory whose listing is read and the directory the records are built
  // under, so boot-menu and recovery builds share this one path.
  return image_builds_from(kind_listing(source, dir, ends), source, dir, image_file, kind_word, device_type, cap);
}

std::vector<SnapshotBuild> list_snapshot_builds(const CatalogSource& source, std::size_t cap, const ReadEnds& ends) {
  return snapshot_builds_from(kind_listing(source, rootfs_kind_dir, ends), source, cap);
}

Result<std::vector<std::string>> read_server_device_types(const CatalogSource& source, const ReadEnds& ends) {
  // Unlike the listings above, an unreadable u-boot listing is returned as this function's error.
  const auto listing = TRY(read_kind_listing(source, uboot_kind_dir, ends));
  // A cap of 1 keeps only the newest directory by mtime.
  const auto newest = newest_directories(listing.directories, 1);
  // A listing with no directories offers no device types, and that is a success rather than an
  // error.
  if (newest.empty())
    return std::vector<std::string>{};
  std::string_view dir = newest.front().name;
  // Listed directory names end in "/", which is dropped so the path gets a single separator: "b7/"
  // gives "u-boot/b7/manifest.json".
  if (dir.ends_with('/'))
    dir.remove_suffix(1);
  const auto manifest =
      TRY(load_build_manifest(join_url(source.base, fmt::format("u-boot/{}/manifest.json", dir)), ends));
  return device_types_of(manifest);
}

Result<ResolvedUboot> resolve_uboot_build(const UbootBuild& build, const ReadEnds& ends) {
  // The manifest URL was set when the build was listed, so resolving it needs no source.
  const auto manifest = TRY(load_build_manifest(build.manifest_url, ends));
  return resolve_uboot_from(build, manifest);
}

Result<ResolvedImage> resolve_bootmenu_build(const ImageBuild& build, const ReadEnds& ends) {
  const auto manifest = TRY(load_build_manifest(build.manifest_url, ends));
  // Boot-menu and recovery builds resolve the same way and differ only in the image file looked up
  // in the manifest.
  return resolve_image_from(build, manifest, bootmenu_image_file);
}

Result<ResolvedImage> resolve_recovery_build(const ImageBuild& build, const ReadEnds& ends) {
  const auto manifest = TRY(load_build_manifest(build.manifest_url, ends));
  return resolve_image_from(build, manifest, recovery_image_file);
}

Result<SnapshotPacks> load_snapshot_packs(const SnapshotBuild& build, const ReadEnds& ends) {
  // `url` ends in "/", so plain concatenation names the manifest inside the build directory.
  const auto manifest = TRY(load_build_manifest(build.url + "manifest.json", ends));
  return snapshot_packs_from(build, manifest);
}

}  // namespace brannix
