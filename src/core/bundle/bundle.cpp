/*
 * Finds bundles named on the command line or lying on removable media, and derives their names and
 * directories. discover_local_bundles opens each named path strictly (read_archive or read_dir)
 * and keeps each failure as refusal text. On each medium it tries the root, every
 * bundles/<channel>/<bundle> directory and each root .tar.zst file through from_dir or
 * from_archive; an empty result is skipped. All bundles found are then sorted by name, highest
 * first, and entries with the same source are collapsed.
 */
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

enum class EntryType { Directory, RegularFile };

// Names of the entries of `dir` that are (or link to) the given type, in
// ascending byte order; an unreadable directory lists nothing.
std::vector<std::string> list_entries(const std::string& dir, EntryType type) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads make an unreadable directory list nothing instead of throwing.
  std::filesystem::directory_iterator it(dir, error);
  if (error)
    return names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    // An error while advancing ends the scan but keeps the names already found.
    if (error)
      break;
    std::error_code stat_error;
    // status follows links, so a link to a directory counts. A broken link fails to stat and is
    // skipped.
    const auto status = std::filesystem::status(it->path(), stat_error);  // follows symbolic links
    if (stat_error)
      continue;
    const bool wanted =
        type == EntryType::Directory ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status);
    if (wanted)
      names.push_back(it->path().filename().string());
  }
  // Byte order makes the scan order the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

void add_candidate(std::vector<LocalBundle>& out, std::optional<LocalBundle> bundle,
                   const std::string* media_label = nullptr) {
  if (!bundle)
    return;
  // The bundle's own label is replaced with "media {device}".
  if (media_label)
    bundle->label = *media_label;
  out.push_back(std::move(*bundle));
}

}  // namespace

std::string LocalBundle::join(std::string_view relative) const {
  const auto base = trim_trailing_slashes(location.path);
  // Leading slashes of `relative` are dropped so no "//" forms: path "/m/b/" and "/x" give
  // "/m/b/x".
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  return fmt::format("{}/{}", base, relative);
}

std::string bundle_display_name(const Manifest& manifest, std::string_view path) {
  const Meta& meta = manifest.bundle;
  if (!meta.version.empty()) {
    // Version "1.2" with build number 7 gives "1.2-7". Without a version, the last path component
    // is used.
    if (meta.build.number)
      return fmt::format("{}-{}", meta.version, *meta.build.number);
    return meta.version;
  }
  path = trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  // "/m/bundles/stable/v2/" gives "v2".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string archive_unpack_dir(std::string_view cache_dir, std::string_view archive_path) {
  const auto slash = archive_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1);
  // The loop strips repeated suffixes: "a.tar.zst.tar.zst" gives "a".
  while (name.ends_with(".tar.zst"))
    name.remove_suffix(std::string_view(".tar.zst").size());
  return fmt::format("{}/{}", trim_trailing_slashes(cache_dir), name);
}

void sort_and_dedupe_bundles(std::vector<LocalBundle>& bundles) {
  std::stable_sort(bundles.begin(), bundles.end(), [](const LocalBundle& a, const LocalBundle& b) {
    if (a.name != b.name)
      return a.name > b.name;
    // Within one name, ordering by source puts entries with the same name and source side by side.
    // std::unique needs that and keeps the first.
    return a.source < b.source;
  });
  const auto last = std::unique(bundles.begin(), bundles.end(),
                                [](const LocalBundle& a, const LocalBundle& b) { return a.source == b.source; });
  bundles.erase(last, bundles.end());
}

LocalDiscovery discover_local_bundles(const std::vector<std::string>& paths, const std::vector<RemovableMedium>& media,
                                      std::string_view cache_dir) {
  LocalDiscovery discovery;
  std::vector<LocalBundle>& found = discovery.bundles;
  for (const auto& path : paths) {
    // Paths given by name go through read_archive and read_dir, whose error is reported. Media
    // entries go through from_dir and from_archive, whose empty result is dropped silently.
    Result<LocalBundle> named = std::string_view(path).ends_with(".tar.zst") ? LocalBundle::read_archive(path, cache_dir)
                                                                             : LocalBundle::read_dir(path);
    if (named) {
      found.push_back(std::move(*named));
      continue;
    }
    std::string refused = fmt::format("bundle {}: {}", path, named.error());
    // The same refusal text is listed once, so a path given twice is reported once.
    if (std::find(discovery.refused_paths.begin(), discovery.refused_paths.end(), refused) ==
        discovery.refused_paths.end())
      discovery.refused_paths.push_back(std::move(refused));
  }
  for (const auto& [device, mount_point] : media) {
    const std::string root(trim_trailing_slashes(mount_point));
    const std::string label = fmt::format("media {}", device);
    // The medium's root itself may be a bundle.
    add_candidate(found, LocalBundle::from_dir(root), &label);
    const std::string bundles_dir = root + "/bundles";
    for (const auto& channel : list_entries(bundles_dir, EntryType::Directory)) {
      const std::string channel_dir = fmt::format("{}/{}", bundles_dir, channel);
      for (const auto& bundle : list_entries(channel_dir, EntryType::Directory))
        add_candidate(found, LocalBundle::from_dir(fmt::format("{}/{}", channel_dir, bundle)), &label);
    }
    for (const auto& file : list_entries(root, EntryType::RegularFile)) {
      if (std::string_view(file).ends_with(".tar.zst"))
        add_candidate(found, LocalBundle::from_archive(fmt::format("{}/{}", root, file), cache_dir), &label);
    }
  }
  sort_and_dedupe_bundles(found);
  return discovery;
}

}  // namespace brannix
