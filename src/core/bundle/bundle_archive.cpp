// Bundles that travel as one *.tar.zst: listed and opened from the archive
// itself, unpacked into the cache before an install.

#include <fmt/format.h>

#include "core/archive/archive.hpp"
#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "core/layout/layout.hpp"

namespace brannix {

std::optional<LocalBundle> LocalBundle::from_archive(std::string_view path, std::string_view cache_dir) {
  auto bundle = read_archive(path, cache_dir);
  if (!bundle)
    return std::nullopt;
  return std::move(*bundle);
}

Result<LocalBundle> LocalBundle::read_archive(std::string_view path, std::string_view cache_dir) {
  const std::string archive(path);
  const auto text = TRY(read_archive_manifest(archive));
  const auto manifest = decode_manifest(text);
  if (!manifest)
    return fail(fmt::format("parse manifest in {}: {}", archive, manifest.error()));
  if (manifest->bundle.name.empty())
    return fail(fmt::format("manifest in {}: the bundle has no name", archive));
  const std::string unpack_dir = archive_unpack_dir(cache_dir, archive);
  // The unpack directory comes from a file name on the medium: one that
  // leaves no name of its own ("..tar.zst", ".tar.zst") would unpack into
  // the cache itself or above it.
  const std::string_view leaf = std::string_view(unpack_dir).substr(unpack_dir.rfind('/') + 1);
  if (leaf.empty() || leaf == "." || leaf == "..")
    return fail(fmt::format("{}: the archive's name leaves no directory to unpack it into", archive));
  LocalBundle bundle;
  bundle.location = BundleLocation::dir(unpack_dir);
  bundle.source = archive;
  bundle.label = "local";
  bundle.name = bundle_display_name(*manifest, archive);
  bundle.archive = archive;
  bundle.origin = Origin::local(unpack_dir);
  return bundle;
}

Result<std::uint64_t> LocalBundle::unpack(const UnpackProgress& progress, Fd directory) const {
  if (!archive)
    return 0;
  if (!location.is_dir())
    return fail(fmt::format("{}: an archive bundle must unpack to a directory", *archive));
  // What a listing, an opening and a dry run read from the archive itself
  // must be plain files, so that the run reads what they read.
  const auto regular_only = [](std::string_view path) {
    return path == archive_manifest_member || is_layout_member(path);
  };
  if (directory)
    return unpack_archive(*archive, std::move(directory), location.path, progress, regular_only);
  return unpack_archive(*archive, location.path, progress, regular_only);
}

Result<OpenedBundle> open_bundle(const LocalBundle& bundle, std::string_view board_id, const ReadEnds& ends) {
  Manifest manifest;
  if (bundle.archive) {
    const auto text = TRY(read_archive_manifest(*bundle.archive));
    auto decoded = decode_manifest(text);
    if (!decoded)
      return fail(fmt::format("parse manifest in {}: {}", *bundle.archive, decoded.error()));
    manifest = std::move(*decoded);
  } else {
    manifest = TRY(bundle.load_manifest(ends));
  }
  return open_bundle_manifest(bundle, manifest, board_id);
}

}  // namespace brannix
