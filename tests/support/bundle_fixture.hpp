#pragma once

// Fixture trees for the bundle, bucket and catalog code, made from short
// descriptions: bundle directories and *.tar.zst bundles whose manifests
// list matching sizes and digests, a bucket served over the test HTTP
// server with the storage service's listing pages, and an image-server
// catalog tree (served over HTTP or laid out as a medium). Failures throw
// std::runtime_error: these run in tests and in the fixture program.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/json_formats.hpp"

namespace brannix::test {

class HttpServer;

// One bundle.
struct BundleSpec {
  std::string name = "brannixos";
  std::string version = "2025.01";
  std::string channel = "stable";
  std::string description = "BrannixOS test bundle";
  std::optional<std::uint64_t> build_number = 42;
  std::string timestamp = "2025-01-31T14:05:09Z";
  std::optional<std::uint32_t> schema = 1;  // none: the key is left out
  std::vector<SourceStamp> sourcestamps = {{"os", "https://git.example/os", "main", "0123456789abcdef"}};
  // Boards with u-boot/{board}/u-boot-rockchip.bin, boot-menu/{board}/... and
  // recovery/{board}/....
  std::vector<std::string> uboot_boards = {"generic"};
  std::vector<std::string> bootmenu_boards = {"generic"};
  std::vector<std::string> recovery_boards = {"generic"};
  // File names below profile-packs/ (packs, the /home seed, anything).
  std::vector<std::string> packs = {"minimal_42_stock_pack.zst", "home_42_pack.zst"};
  // More files: relative path -> content.
  std::map<std::string, std::string> extra_files;
  // Files listed with an empty digest / no digest key at all.
  std::vector<std::string> empty_digest;
  std::vector<std::string> no_digest;
};

// The artifact paths a spec produces, in manifest order.
[[nodiscard]] std::vector<std::string> bundle_paths(const BundleSpec& spec);
// The content the fixture writes for a relative path (packs are zstd frames).
[[nodiscard]] std::string artifact_content(std::string_view path);
// The manifest that lists the described bundle's files with their sizes and digests.
[[nodiscard]] std::string bundle_manifest_json(const BundleSpec& spec);

// Writes manifest.json and the artifacts into `dir` (created).
void write_bundle_dir(const std::filesystem::path& dir, const BundleSpec& spec);
// The same tree as one *.tar.zst with bare relative paths, manifest first
// (hand-made archives: TarWriter in tar_writer.hpp).
void write_bundle_archive(const std::filesystem::path& archive, const BundleSpec& spec);

// A bucket: channels in listing order, each with bundle directories.
struct BucketSpec {
  std::string prefix = "bundles";
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, BundleSpec>>>> channels;
  // Objects directly below the prefix (never channels).
  std::vector<std::string> loose_objects;
  std::size_t page_size = 2;  // entries (prefixes and items together) per page
};

struct ServedBucket {
  std::string list_url;  // the --bundle-list-url
  std::string base_url;  // the --bundle-url
};

// The storage service's page token for page `index` (1-based) of a listing;
// it holds "+", "/" and a space so that encoding matters.
[[nodiscard]] std::string page_token(std::string_view listing_prefix, std::size_t index);
// "%XX" for every byte but ASCII letters, digits and "-._~".
[[nodiscard]] std::string fixture_percent_encode(std::string_view text);

// Puts the listing pages of every directory of the bucket (the prefix, each
// channel, each bundle) and every bundle file on the server.
[[nodiscard]] ServedBucket serve_bucket(HttpServer& server, const BucketSpec& spec);
// Serves the tree below `root` as the bucket `bucket`: its files, and the
// listing pages of the files as they are now at
// "/storage/v1/b/{bucket}/o" (the --bundle-list-url; the server's base URL
// is the --bundle-url).
[[nodiscard]] ServedBucket serve_directory_as_bucket(HttpServer& server, const std::filesystem::path& root,
                                                     std::string_view bucket);

// The image server's catalog of custom builds.
struct CatalogBuildSpec {
  std::string dir;  // directory name without the trailing "/"
  std::optional<std::string> mtime;
  std::vector<std::string> types = {"generic"};  // device types with an image
  bool with_bootmenu = false;                    // u-boot builds: a boot-menu image per type
  std::optional<std::uint64_t> number;
  std::vector<std::string> packs;  // rootfs builds: pack file names
};

struct CatalogSpec {
  std::vector<CatalogBuildSpec> uboot;
  std::vector<CatalogBuildSpec> bootmenu;
  std::vector<CatalogBuildSpec> recovery;
  std::vector<CatalogBuildSpec> rootfs;
};

// Lays the tree out below `root` (a served directory or a medium's root).
void write_catalog_tree(const std::filesystem::path& root, const CatalogSpec& spec);

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace brannix::test
