// Bundles read from a directory or a URL.

#include <fmt/format.h>

#include "core/bundle/bundle.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {

// The qualified call reaches the namespace-level loader; unqualified, the name would resolve to
// this member and recurse.
Result<Manifest> LocalBundle::load_manifest(const ReadEnds& ends) const {
  return brannix::load_manifest(join("manifest.json"), ends);
}

std::optional<LocalBundle> LocalBundle::from_dir(std::string_view path) {
  auto bundle = read_dir(path);
  if (!bundle)
    return std::nullopt;
  return std::move(*bundle);
}

Result<LocalBundle> LocalBundle::read_dir(std::string_view path) {
  // Trailing slashes are stripped, so "/media/x/" and "/media/x" give the same source and origin
  // and are deduplicated as one bundle.
  while (path.ends_with('/'))
    path.remove_suffix(1);
  const std::string root(path);
  LocalBundle bundle;
  bundle.location = BundleLocation::dir(root);
  // The location must be set first, because load_manifest reads through join on it; a read or
  // parse error is passed up unchanged.
  const auto manifest = TRY(bundle.load_manifest());
  if (manifest.bundle.name.empty())
    return fail(fmt::format("{}: the bundle has no name", bundle.join("manifest.json")));
  bundle.source = root;
  bundle.label = "local";
  bundle.name = bundle_display_name(manifest, root);
  bundle.origin = Origin::local(root);
  return bundle;
}

}  // namespace brannix
