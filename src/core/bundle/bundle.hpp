#pragma once

// Update bundles: a `manifest.json` and the artifacts it lists, as a
// directory, a `*.tar.zst` archive or a directory in the object-storage
// bucket. `LocalBundle` is the record every bundle source produces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/bundle/medium.hpp"
#include "core/fetch/read_ends.hpp"
#include "core/formats/json_formats.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

// Where a bundle's files are read from.
struct BundleLocation {
  enum class Kind { Remote, Dir };

  Kind kind = Kind::Dir;
  std::string path;  // Remote: base URL ending in "/"; Dir: directory

  [[nodiscard]] static BundleLocation remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  [[nodiscard]] static BundleLocation dir(std::string path) { return {Kind::Dir, std::move(path)}; }
  [[nodiscard]] bool is_dir() const { return kind == Kind::Dir; }

  friend bool operator==(const BundleLocation&, const BundleLocation&) = default;
};

// A bundle found by discovery, and where it came from.
struct LocalBundle {
  BundleLocation location;
  std::string source;  // identifies the bundle: path, or "{channel}/{dir}"
  std::string label;   // "local", "media {device}" or the channel
  std::string name;
  std::optional<std::string> archive;  // the *.tar.zst it unpacks from
  Origin origin;

  // "{location}/{relative}" with one "/" between; for directories and URLs.
  [[nodiscard]] std::string join(std::string_view relative) const;

  // A directory with a readable manifest that names the bundle; nothing
  // otherwise.
  [[nodiscard]] static std::optional<LocalBundle> from_dir(std::string_view path);
  // An archive with such a manifest, unpacking below `cache_dir`.
  [[nodiscard]] static std::optional<LocalBundle> from_archive(std::string_view path, std::string_view cache_dir);
  // The same, with the reason a path is no bundle.
  [[nodiscard]] static Result<LocalBundle> read_dir(std::string_view path);
  [[nodiscard]] static Result<LocalBundle> read_archive(std::string_view path, std::string_view cache_dir);

  // The manifest at the bundle location, read until `ends` end it
  // ("read/parse/GET ..." errors).
  [[nodiscard]] Result<Manifest> load_manifest(const ReadEnds& ends = {}) const;
  // Unpacks the archive into the location directory: bytes written; 0
  // without an archive. An archive that holds a file twice, or a manifest
  // or layout override that is no regular file, is refused and nothing of
  // it stays. With `directory`, the location directory as the caller
  // opened (and checked) it is unpacked into, never looked up again by
  // its path.
  [[nodiscard]] Result<std::uint64_t> unpack(const UnpackProgress& progress, Fd directory = {}) const;

  friend bool operator==(const LocalBundle&, const LocalBundle&) = default;
};

// The release's "{version}-{build number}" or version; without a version,
// the last component of the path.
[[nodiscard]] std::string bundle_display_name(const Manifest& manifest, std::string_view path);

// "{cache}/{archive name without .tar.zst}".
[[nodiscard]] std::string archive_unpack_dir(std::string_view cache_dir, std::string_view archive_path);

// Names from the highest down, equal names by source; of equal sources the
// first is kept.
void sort_and_dedupe_bundles(std::vector<LocalBundle>& bundles);

struct LocalDiscovery {
  std::vector<LocalBundle> bundles;
  // "bundle {path}: {error}" for each --bundle path that is no bundle, in
  // the order given, each text once: the person named it, so they learn
  // why it is not offered.
  std::vector<std::string> refused_paths;
};

// Bundles on the --bundle paths and on the mounted media, sorted and
// without duplicates. Candidates found on media that are no bundles are
// skipped without a word.
[[nodiscard]] LocalDiscovery discover_local_bundles(const std::vector<std::string>& paths,
                                                    const std::vector<RemovableMedium>& media,
                                                    std::string_view cache_dir);

}  // namespace brannix
