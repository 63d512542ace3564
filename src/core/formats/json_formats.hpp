#pragma once

// The JSON records the installer reads (bundle manifests, object-storage
// listing pages, catalog listings, build manifests) and the three it writes
// into the install record.
//
// Decoding is lenient about keys a record does not have and strict about
// everything else: duplicate keys, wrong kinds, out-of-range integers and
// trailing text fail the whole document with one message that ends in
// " at line {} column {}". Callers add the document's location.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace brannix {

// One source revision that went into a build.
struct SourceStamp {
  std::string codebase;
  std::string repository;
  std::string branch;
  std::string revision;

  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// One build of the build service.
struct BuildMeta {
  std::string builder;
  std::optional<std::uint64_t> number;
  std::string url;
  std::string timestamp;

  friend bool operator==(const BuildMeta&, const BuildMeta&) = default;
};

// The bundle's description inside its manifest.
struct Meta {
  std::string name;
  std::string version;
  std::string channel;
  std::string description;
  std::string archive;
  BuildMeta build;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// A file of a bundle (an element of `Manifest::files`).
struct FileEntry {
  std::string path;  // required
  std::uint64_t size = 0;
  std::string mtime;
  std::optional<std::string> sha256;
  std::string item;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A file of a published build (an element of `BuildManifest::files`). The
// build manifest calls it FileEntry too; it has four fields in another
// order, so it is a type of its own, also reachable as
// `BuildManifest::FileEntry`.
struct BuildFileEntry {
  std::string path;  // required
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::string mtime;

  friend bool operator==(const BuildFileEntry&, const BuildFileEntry&) = default;
};

// The bundle manifest, `manifest.json` at the root of a bundle.
struct Manifest {
  std::uint32_t schema = 0;
  Meta bundle;
  std::vector<SourceStamp> sourcestamps;
  std::vector<FileEntry> files;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// What the installer keeps and records of a build.
struct BuildDetails {
  BuildMeta build;
  std::vector<SourceStamp> sourcestamps;

  friend bool operator==(const BuildDetails&, const BuildDetails&) = default;
};

// The manifest of one build directory on the image server or a medium.
struct BuildManifest {
  using FileEntry = BuildFileEntry;

  BuildMeta build;
  std::vector<SourceStamp> sourcestamps;
  std::vector<BuildFileEntry> files;

  // A copy of `build` and `sourcestamps`.
  [[nodiscard]] BuildDetails details() const;

  friend bool operator==(const BuildManifest&, const BuildManifest&) = default;
};

// One object of a listing page: its full name in the bucket.
struct ListItem {
  std::string name;  // required

  friend bool operator==(const ListItem&, const ListItem&) = default;
};

// One page of an object-storage listing.
struct ListPage {
  std::vector<std::string> prefixes;
  std::vector<ListItem> items;
  std::optional<std::string> next_page_token;  // JSON key "nextPageToken"

  friend bool operator==(const ListPage&, const ListPage&) = default;
};

// One build directory of a catalog directory.
struct DirEntry {
  std::string name;  // required; ends in "/"
  std::optional<std::string> mtime;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A catalog directory listing.
struct ListManifest {
  std::vector<DirEntry> directories;

  friend bool operator==(const ListManifest&, const ListManifest&) = default;
};

[[nodiscard]] Result<Manifest> decode_manifest(std::string_view bytes);
[[nodiscard]] Result<ListPage> decode_list_page(std::string_view bytes);
[[nodiscard]] Result<ListManifest> decode_list_manifest(std::string_view bytes);
[[nodiscard]] Result<BuildManifest> decode_build_manifest(std::string_view bytes);
// The same document as a build manifest, read only for its details: `files`
// is skipped like any other key.
[[nodiscard]] Result<BuildDetails> decode_build_details(std::string_view bytes);

// Compact JSON (no white space). Empty texts and an absent number are left
// out; `BuildDetails` always writes both keys.
[[nodiscard]] std::string encode_build_details(const BuildDetails& details);
[[nodiscard]] std::string encode_build_meta(const BuildMeta& meta);
[[nodiscard]] std::string encode_source_stamp(const SourceStamp& stamp);

// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string json_quote(std::string_view text);

}  // namespace brannix
