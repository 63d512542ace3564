#include "core/bundle/bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brannix {
namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string LocalBundle::join(std::string_view relative) const {
  const auto base = trim_trailing_slashes(location.path);
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  return fmt::format("{}/{}", base, relative);
}

std::string bundle_display_name(const Manifest& manifest, std::string_view path) {
  const Meta& meta = manifest.bundle;
  if (!meta.version.empty()) {
    if (meta.build.number)
      return fmt::format("{}-{}", meta.version, *meta.build.number);
    return meta.version;
  }
  path = trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string archive_unpack_dir(std::string_view cache_dir, std::string_view archive_path) {
  const auto slash = archive_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1);
  while (name.ends_with(".tar.zst"))
    name.remove_suffix(std::string_view(".tar.zst").size());
  return fmt::format("{}/{}", trim_trailing_slashes(cache_dir), name);
}

void sort_and_dedupe_bundles(std::vector<LocalBundle>& bundles) {
  std::stable_sort(bundles.begin(), bundles.end(), [](const LocalBundle& a, const LocalBundle& b) {
    if (a.name != b.name)
      return a.name > b.name;
    return a.source < b.source;
  });
  const auto last = std::unique(bundles.begin(), bundles.end(),
                                [](const LocalBundle& a, const LocalBundle& b) { return a.source == b.source; });
  bundles.erase(last, bundles.end());
}

}  // namespace brannix
