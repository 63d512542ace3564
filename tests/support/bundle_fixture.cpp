/*
 * Builds fixture content for the bundle, bucket and catalog tests from plain specs. Every
 * artifact's bytes come from content_for or artifact_content, which depend only on the spec and
 * the path, so a manifest computed in one place lists the same sizes and digests as the files
 * written or served elsewhere. Bundles go out as a directory, as a *.tar.zst, or as objects on an
 * HttpServer. For served buckets, the object names gathered in an ObjectTree are turned by
 * put_listing_pages into paged storage-style listing responses. write_catalog_tree lays out
 * per-kind and per-build manifests beside the images they list.
 */
#include "support/bundle_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/fetch/fetch.hpp"
#include "support/http_server.hpp"
#include "support/tar_writer.hpp"

namespace brannix::test {
namespace {

using ordered_json = nlohmann::ordered_json;

// Every file entry in both manifest forms carries this one time, so repeated runs give
// byte-identical manifests.
constexpr std::string_view fixture_mtime = "2025-01-31T14:05:09Z";

// A bare file name has no parent to create.
void make_parent(const std::filesystem::path& path) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  make_parent(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or a short write both leave the stream failed; either one is reported by path.
  if (!out)
    throw std::runtime_error("write " + path.string());
}

// ordered_json keeps insertion order, so the keys come out as codebase, repository, branch,
// revision.
ordered_json stamps_json(const std::vector<SourceStamp>& stamps) {
  ordered_json list = ordered_json::array();
  for (const auto& stamp : stamps)
    list.push_back({{"codebase", stamp.codebase},
                    {"repository", stamp.repository},
                    {"branch", stamp.branch},
                    {"revision", stamp.revision}});
  return list;
}

// One build manifest entry, build form.
ordered_json build_file_json(const std::string& path, std::string_view content) {
  // Size and digest are taken over the same bytes that write_catalog_tree writes, so a checker
  // that rereads the file gets matching values.
  return {{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}, {"mtime", fixture_mtime}};
}

// Objects of a bucket in insertion order.
struct ObjectTree {
  // Order matters: list_below keeps it, so listings follow insertion order
  // (serve_directory_as_bucket sorts first).
  std::vector<std::string> names;
};

struct Listing {
  std::vector<std::string> prefixes;  // with trailing "/"
  std::vector<std::string> items;     // full names
};

// Splits the names under the prefix into direct items and first-level subprefixes. For example,
// with prefix "bundles/", the name "bundles/x" is an item and "bundles/stable/a/manifest.json"
// gives the prefix "bundles/stable/". Repeated subprefixes are kept once, in first-seen order.
Listing list_below(const ObjectTree& tree, std::string_view listing_prefix) {
  Listing listing;
  for (const auto& name : tree.names) {
    if (!std::string_view(name).starts_with(listing_prefix))
      continue;
    const std::string_view rest = std::string_view(name).substr(listing_prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      listing.items.push_back(name);
      continue;
    }
    const std::string sub = std::string(listing_prefix) + std::string(rest.substr(0, slash + 1));
    if (std::find(listing.prefixes.begin(), listing.prefixes.end(), sub) == listing.prefixes.end())
      listing.prefixes.push_back(sub);
  }
  return listing;
}

// Page one has no pageToken; later pages add it encoded. For example, prefix "a/" with token "next
// a/+1" ends in prefix=a%2F&...&pageToken=next%20a%2F%2B1.
std::string listing_target(std::string_view list_path, std::string_view listing_prefix, std::string_view token) {
  std::string target = fmt::format("{}?prefix={}&delimiter=%2F&fields=prefixes,items(name),nextPageToken", list_path,
                                   fixture_percent_encode(listing_prefix));
  if (!token.empty())
    target += "&pageToken=" + fixture_percent_encode(token);
  return target;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 context;
  context.update(bytes.data(), bytes.size());
  return std::move(context).finish();
}

std::string artifact_content(std::string_view path) {
  const std::string text = fmt::format("fixture artifact {}\n", path);
  // Paths ending in ".zst" hold a real zstd frame of the text, so pack readers can decompress
  // them.
  if (path.ends_with(".zst"))
    return zstd_compress(text);
  return text;
}

std::vector<std::string> bundle_paths(const BundleSpec& spec) {
  std::vector<std::string> paths;
  // Order is u-boot, boot-menu, recovery, packs, then extra_files in std::map key order; an extra
  // path equal to a generated one is listed twice.
  for (const auto& board : spec.uboot_boards)
    paths.push_back(fmt::format("u-boot/{}/u-boot-rockchip.bin", board));
  for (const auto& board : spec.bootmenu_boards)
    paths.push_back(fmt::format("boot-menu/{}/bootmenu-torvik.itb", board));
  for (const auto& board : spec.recovery_boards)
    paths.push_back(fmt::format("recovery/{}/recovery-torvik.itb", board));
  for (const auto& pack : spec.packs)
    paths.push_back(fmt::format("profile-packs/{}", pack));
  for (const auto& [path, content] : spec.extra_files)
    paths.push_back(path);
  return paths;
}

namespace {

// An extra_files entry overrides the generated content even for a generated path.
std::string content_for(const BundleSpec& spec, const std::string& path) {
  if (const auto it = spec.extra_files.find(path); it != spec.extra_files.end())
    return it->second;
  return artifact_content(path);
}

}  // namespace

std::string bundle_manifest_json(const BundleSpec& spec) {
  ordered_json build = ordered_json::object();
  build["builder"] = "fixture-builder";
  if (spec.build_number)
    build["number"] = *spec.build_number;
  build["url"] = "https://ci.example/builds/fixture";
  build["timestamp"] = spec.timestamp;
  ordered_json files = ordered_json::array();
  for (const auto& path : bundle_paths(spec)) {
    const std::string content = content_for(spec, path);
    ordered_json entry = {{"path", path}, {"size", content.size()}, {"mtime", fixture_mtime}};
    // When a path is in both lists, no_digest wins and the key is left out.
    const bool no_digest = std::find(spec.no_digest.begin(), spec.no_digest.end(), path) != spec.no_digest.end();
    const bool empty = std::find(spec.empty_digest.begin(), spec.empty_digest.end(), path) != spec.empty_digest.end();
    if (!no_digest)
      entry["sha256"] = empty ? std::string() : sha256_hex(content);
    // The item is the first path component, so "u-boot/generic/u-boot-rockchip.bin" gives
    // "u-boot"; a path with no slash is its own item.
    entry["item"] = path.substr(0, path.find('/'));
    files.push_back(std::move(entry));
  }
  ordered_json manifest = ordered_json::object();
  if (spec.schema)
    manifest["schema"] = *spec.schema;
  manifest["bundle"] = {{"name", spec.name},
                        {"version", spec.version},
                        {"channel", spec.channel},
                        {"description", spec.description},
                        {"archive", spec.name + "-" + spec.version + ".tar.zst"},
                        {"build", build}};
  manifest["sourcestamps"] = stamps_json(spec.sourcestamps);
  manifest["files"] = files;
  return manifest.dump(2) + "\n";
}

// Artifact paths may hold subdirectories; write_file creates each parent.
void write_bundle_dir(const std::filesystem::path& dir, const BundleSpec& spec) {
  std::filesystem::create_directories(dir);
  write_file(dir / "manifest.json", bundle_manifest_json(spec));
  for (const auto& path : bundle_paths(spec))
    write_file(dir / path, content_for(spec, path));
}

void write_bundle_archive(const std::filesystem::path& archive, const BundleSpec& spec) {
  TarWriter tar;
  // The manifest is added before the artifacts so it is the archive's first member.
  tar.file("manifest.json", bundle_manifest_json(spec));
  for (const auto& path : bundle_paths(spec))
    tar.file(path, content_for(spec, path));
  make_parent(archive);
  write_tar_zst(archive, tar.finish());
}

std::string fixture_percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // The c < 0x80 check keeps locale letters above ASCII from passing unencoded.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble, then the low one: "/" (0x2F) becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string page_token(std::string_view listing_prefix, std::size_t index) {
  // For example, page 1 of "bundles/" gives "next bundles/+1".
  return fmt::format("next {}+{}", listing_prefix, index);
}

namespace {

// The listing pages of every directory that holds an object (and of its
// ancestors) at the listing endpoint `list_path`: prefixes first, then
// items, `page_size` entries a page, joined by page tokens.
void put_listing_pages(HttpServer& server, std::string_view list_path, const ObjectTree& tree, std::size_t page_size) {
  // Collects every slash-ended prefix of each name. For example, "bundles/stable/a/manifest.json"
  // gives "bundles/", "bundles/stable/" and "bundles/stable/a/". A name with no slash adds no
  // directory, and the empty root prefix gets no pages.
  std::vector<std::string> dirs;
  for (const auto& name : tree.names) {
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string dir = name.substr(0, slash + 1);
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
        dirs.push_back(dir);
    }
  }
  // A page size of zero would divide by zero below; it is clamped to one.
  page_size = std::max<std::size_t>(page_size, 1);
  for (const auto& dir : dirs) {
    const Listing listing = list_below(tree, dir);
    std::vector<std::pair<bool, std::string>> entries;
    for (const auto& prefix : listing.prefixes)
      entries.emplace_back(true, prefix);
    for (const auto& item : listing.items)
      entries.emplace_back(false, item);
    // Rounds up: 5 entries at 2 a page make (5+1)/2 = 3 pages.
    const std::size_t pages = std::max<std::size_t>(1, (entries.size() + page_size - 1) / page_size);
    for (std::size_t page = 0; page < pages; ++page) {
      ordered_json body = {{"kind", "storage#objects"}};
      ordered_json prefixes = ordered_json::array();
      ordered_json items = ordered_json::array();
      // Prefixes come before items in `entries`, so a page at the boundary can hold both.
      for (std::size_t i = page * page_size; i < std::min(entries.size(), (page + 1) * page_size); ++i) {
        if (entries[i].first)
          prefixes.push_back(entries[i].second);
        else
          items.push_back({{"name", entries[i].second}, {"bucket", "fixture-bucket"}});
      }
      if (!prefixes.empty())
        body["prefixes"] = prefixes;
      if (!items.empty())
        body["items"] = items;
      // Each page but the last names the token of the next one; page 0 is put with no token,
      // matching a first request.
      if (page + 1 < pages)
        body["nextPageToken"] = page_token(dir, page + 1);
      const std::string token = page == 0 ? std::string() : page_token(dir, page);
      server.put(listing_target(list_path, dir, token), body.dump());
    }
  }
}

}  // namespace

ServedBucket serve_bucket(HttpServer& server, const BucketSpec& spec) {
  // The bucket name here matches the "bucket" field written into each listed item.
  const std::string list_path = "/storage/v1/b/fixture-bucket/o";
  const std::string files_path = "/files";
  ObjectTree tree;
  for (const auto& object : spec.loose_objects)
    tree.names.push_back(fmt::format("{}/{}", spec.prefix, object));
  for (const auto& [channel, bundles] : spec.channels) {
    for (const auto& [dir, bundle] : bundles) {
      const std::string base = fmt::format("{}/{}/{}/", spec.prefix, channel, dir);
      tree.names.push_back(base + "manifest.json");
      // Files are served at "/files/" plus the object name, so base_url joined with an object name
      // finds its bytes.
      server.put(fmt::format("{}/{}manifest.json", files_path, base), bundle_manifest_json(bundle));
      for (const auto& path : bundle_paths(bundle)) {
        tree.names.push_back(base + path);
        server.put(fmt::format("{}/{}{}", files_path, base, path), content_for(bundle, path));
      }
    }
  }
  put_listing_pages(server, list_path, tree, spec.page_size);
  return ServedBucket{server.url(list_path), server.url(files_path)};
}

ServedBucket serve_directory_as_bucket(HttpServer& server, const std::filesystem::path& root, std::string_view bucket) {
  ObjectTree tree;
  // The error_code overloads stop the loop at the first failure, which is then thrown after the
  // loop.
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                         error),
       end;
       !error && it != end; it.increment(error)) {
    // A dangling link or a file that went since it was listed is none.
    std::error_code type_error;
    // directory_entry::is_regular_file follows symlinks, so a link to a file is listed as one.
    if (it->is_regular_file(type_error))
      tree.names.push_back(std::filesystem::relative(it->path(), root).generic_string());
  }
  if (error)
    throw std::runtime_error(fmt::format("list {}: {}", root.string(), error.message()));
  // Directory iteration order is unspecified, so the names are sorted to make listings repeatable.
  std::sort(tree.names.begin(), tree.names.end());
  const std::string list_path = fmt::format("/storage/v1/b/{}/o", fixture_percent_encode(bucket));
  // The service's own page size.
  put_listing_pages(server, list_path, tree, 1000);
  // Objects are served from root under the server's bare base URL, so an object name is its path
  // relative to root.
  server.serve_directory(root);
  return ServedBucket{server.url(list_path), server.url()};
}

void write_catalog_tree(const std::filesystem::path& root, const CatalogSpec& spec) {
  struct Kind {
    std::string_view dir;
    const std::vector<CatalogBuildSpec>* builds;
    std::string_view image;
  };
  const Kind kinds[] = {
      {"u-boot", &spec.uboot, "u-boot-rockchip.bin"},
      {"torvik-bootmenu", &spec.bootmenu, "bootmenu-torvik.itb"},
      {"torvik-recovery", &spec.recovery, "recovery-torvik.itb"},
      {"rootfs", &spec.rootfs, ""},
  };
  for (const auto& kind : kinds) {
    // A kind with no builds gets neither a directory nor a top-level manifest.
    if (kind.builds->empty())
      continue;
    const std::filesystem::path kind_dir = root / kind.dir;
    ordered_json directories = ordered_json::array();
    for (const auto& build : *kind.builds) {
      // The "mtime" key is present only when the build gives one.
      ordered_json entry = {{"name", build.dir + "/"}};
      if (build.mtime)
        entry["mtime"] = *build.mtime;
      directories.push_back(std::move(entry));

      const std::filesystem::path build_dir = kind_dir / build.dir;
      ordered_json files = ordered_json::array();
      // Packs are addressed by the last component of their listed path.
      auto add = [&](const std::string& relative) {
        const std::string content = artifact_content(fmt::format("{}/{}/{}", kind.dir, build.dir, relative));
        // Rootfs packs are stored by their file name alone but listed under their full relative
        // path; content is always derived from the full kind/build/relative path.
        const auto stored =
            kind.image.empty() ? std::filesystem::path(relative).filename() : std::filesystem::path(relative);
        write_file(build_dir / stored, content);
        files.push_back(build_file_json(relative, content));
      };
      if (kind.image.empty()) {
        for (const auto& pack : build.packs)
          add(pack);
      } else {
        for (const auto& type : build.types) {
          add(fmt::format("{}/{}", type, kind.image));
          if (build.with_bootmenu)
            add(fmt::format("{}/bootmenu-torvik.itb", type));
        }
      }
      ordered_json meta = {{"builder", fmt::format("{}-builder", kind.dir)}};
      if (build.number)
        meta["number"] = *build.number;
      meta["url"] = fmt::format("https://ci.example/{}/{}", kind.dir, build.dir);
      // With no mtime, the build manifest's timestamp is an empty string, while the directory
      // entry omits the key.
      meta["timestamp"] = build.mtime.value_or("");
      ordered_json manifest = {
          {"build", meta},
          {"sourcestamps", stamps_json({{std::string(kind.dir), "https://git.example/x", "main", build.dir}})},
          {"files", files}};
      // Unlike bundle_manifest_json, these manifests have no trailing newline.
      write_file(build_dir / "manifest.json", manifest.dump(2));
    }
    write_file(kind_dir / "manifest.json", ordered_json{{"directories", directories}}.dump(2));
  }
}

}  // namespace brannix::test
