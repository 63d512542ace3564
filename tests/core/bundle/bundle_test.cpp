/*
 * Checks local bundles: display names, unpack directories, path joining, sorting and
 * de-duplication. It covers building a LocalBundle from a directory or a .tar.zst archive, and
 * discovery across named paths and removable media. It also covers refusal lines for named paths,
 * special files, and opening or unpacking. Fixtures write bundle directories and zstd-compressed
 * tar archives into temporary directories from a BundleSpec. discover_local_bundles returns the
 * bundles found plus refused_paths, which only caller-named paths fill. Opening reads an archive
 * in place; only unpack writes into the cache.
 */
#include "core/bundle/bundle.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/bundle/open.hpp"
#include "support/blocked_open.hpp"
#include "support/bundle_fixture.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using test::BundleSpec;

// Leaves all but version and build number at the fixture's defaults, so the names in results come
// from the manifest's version.
BundleSpec release(std::string version, std::optional<std::uint64_t> number = std::nullopt) {
  BundleSpec spec;
  spec.version = std::move(version);
  spec.build_number = number;
  return spec;
}

TEST(BundleNames, DisplayName) {
  Manifest manifest;
  manifest.bundle.version = "2025.01";
  EXPECT_EQ(bundle_display_name(manifest, "/x/y"), "2025.01");
  // With a build number, the name becomes version-number, "2025.01-7".
  manifest.bundle.build.number = 7;
  EXPECT_EQ(bundle_display_name(manifest, "/x/y"), "2025.01-7");
  // An empty version falls back to the path's last component, with trailing slashes dropped and
  // the .tar.zst suffix kept.
  manifest.bundle.version = "";
  EXPECT_EQ(bundle_display_name(manifest, "/media/sd/rel-1.tar.zst"), "rel-1.tar.zst");
  EXPECT_EQ(bundle_display_name(manifest, "/media/sd/rel-2//"), "rel-2");
  EXPECT_EQ(bundle_display_name(manifest, "plain"), "plain");
}

TEST(BundleNames, UnpackDirAndJoin) {
  // The unpack directory is the cache joined with the archive's file name less its .tar.zst
  // suffix.
  EXPECT_EQ(archive_unpack_dir("/run/brannixos-cache", "/media/sd/rel-1.tar.zst"), "/run/brannixos-cache/rel-1");
  // Both suffixes are stripped and the cache's trailing slashes dropped, so "a.tar.zst.tar.zst"
  // unpacks to /cache/a.
  EXPECT_EQ(archive_unpack_dir("/cache//", "a.tar.zst.tar.zst"), "/cache/a");
  LocalBundle bundle;
  bundle.location = BundleLocation::dir("/b//");
  // join trims the location's trailing slashes and the part's leading slash, leaving exactly one
  // slash between them. An empty part leaves just the trailing slash.
  EXPECT_EQ(bundle.join("/manifest.json"), "/b/manifest.json");
  EXPECT_EQ(bundle.join(""), "/b/");
  bundle.location = BundleLocation::remote("https://h/x/");
  EXPECT_EQ(bundle.join("u-boot/a"), "https://h/x/u-boot/a");
}

TEST(BundleNames, SortsByNameDescendingThenSource) {
  auto make = [](std::string name, std::string source) {
    LocalBundle bundle;
    bundle.name = std::move(name);
    bundle.source = std::move(source);
    return bundle;
  };
  std::vector<LocalBundle> bundles = {make("2025.01", "/b"), make("2025.02", "/z"), make("2025.01", "/a"),
                                      make("2025.01", "/b")};
  // Bundles sort by name descending, and ties sort by source ascending. The repeated ("2025.01",
  // "/b") row is kept once.
  sort_and_dedupe_bundles(bundles);
  std::vector<std::string> sources;
  for (const auto& bundle : bundles)
    sources.push_back(bundle.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"/z", "/a", "/b"}));
}

TEST(LocalBundles, FromDirAndArchive) {
  test::TempDir dir("brannix-bundle");
  test::write_bundle_dir(dir / "rel", release("2025.01", 42));
  // Trailing slashes on the path are dropped from location, source and origin. The label is
  // "local", and the name is version-build.
  const auto bundle = LocalBundle::from_dir(dir.str() + "/rel//");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->location, BundleLocation::dir(dir.str() + "/rel"));
  EXPECT_EQ(bundle->source, dir.str() + "/rel");
  EXPECT_EQ(bundle->label, "local");
  EXPECT_EQ(bundle->name, "2025.01-42");
  EXPECT_EQ(bundle->archive, std::nullopt);
  EXPECT_EQ(bundle->origin, Origin::local(dir.str() + "/rel"));

  test::write_bundle_archive(dir / "media/rel-1.tar.zst", release(""));
  // Location and origin point at the unpack directory in the cache, which need not exist yet.
  // Source and archive keep the archive's own path, and the empty version names it by file name.
  const auto archived = LocalBundle::from_archive(dir.str() + "/media/rel-1.tar.zst", dir.str() + "/cache/");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->location, BundleLocation::dir(dir.str() + "/cache/rel-1"));
  EXPECT_EQ(archived->source, dir.str() + "/media/rel-1.tar.zst");
  EXPECT_EQ(archived->name, "rel-1.tar.zst");
  EXPECT_EQ(archived->archive, dir.str() + "/media/rel-1.tar.zst");
  EXPECT_EQ(archived->origin, Origin::local(dir.str() + "/cache/rel-1"));

  // Not bundles: no manifest, a manifest without a name, broken JSON, an
  // archive whose manifest sits in a sub-directory.
  BundleSpec nameless;
  nameless.name = "";
  test::write_bundle_dir(dir / "nameless", nameless);
  dir.write("broken/manifest.json", "{");
  test::TarWriter nested;
  nested.file("top/manifest.json", test::bundle_manifest_json(BundleSpec{}));
  test::write_tar_zst(dir / "nested.tar.zst", nested.finish());
  EXPECT_FALSE(LocalBundle::from_dir(dir.str() + "/missing"));
  EXPECT_FALSE(LocalBundle::from_dir(dir.str() + "/nameless"));
  EXPECT_FALSE(LocalBundle::from_dir(dir.str() + "/broken"));
  // The archive's manifest must sit at its top level, so one under top/ is no bundle.
  EXPECT_FALSE(LocalBundle::from_archive(dir.str() + "/nested.tar.zst", dir.str()));
  // A plain JSON file passed as an archive is no bundle either.
  EXPECT_FALSE(LocalBundle::from_archive(dir.str() + "/rel/manifest.json", dir.str()));
}

TEST(LocalBundles, ArchiveNamedOnlyBySuffixIsNoBundle) {
  // Its unpack directory would be the cache itself or its parent.
  test::TempDir dir("brannix-bundle");
  for (const char* name : {".tar.zst", "..tar.zst", "..tar.zst.tar.zst"}) {
    test::write_bundle_archive(dir / "media" / name, BundleSpec{});
    EXPECT_FALSE(LocalBundle::from_archive((dir / "media" / name).string(), dir.str() + "/cache")) << name;
  }
}

TEST(LocalBundles, Discovery) {
  test::TempDir dir("brannix-discovery");
  const std::string root = dir.str();
  test::write_bundle_dir(dir / "paths/a", release("2025.02"));
  test::write_bundle_dir(dir / "paths/b", release("2025.01"));
  test::write_bundle_archive(dir / "paths/a.tar.zst", release("2025.02"));
  BundleSpec newer_schema = release("2024.12");
  newer_schema.schema = 2;
  // A newer schema is still discovered, as the rows below show; only opening rejects it, as
  // OpeningErrors checks.
  test::write_bundle_archive(dir / "paths/future.tar.zst", newer_schema);
  dir.mkdir("paths/empty");

  // A medium: a bundle at its root, bundles two levels below bundles/, one
  // directly in bundles/ (not found), archives at its root.
  const std::string medium = root + "/medium";
  test::write_bundle_dir(dir / "medium", release("2023.01"));
  test::write_bundle_dir(dir / "medium/bundles/stable/rel-5", release("2025.05"));
  test::write_bundle_dir(dir / "medium/bundles/rel-direct", release("2099.01"));
  test::write_bundle_dir(dir / "elsewhere/rel-6", release("2025.06"));
  // A symlinked bundle under bundles/stable is followed, yet its source stays the link's path, not
  // its target.
  dir.symlink(root + "/elsewhere/rel-6", "medium/bundles/stable/linked");
  test::write_bundle_archive(dir / "medium/rel-7.tar.zst", release(""));
  // An archive symlink at the medium's root is listed under the link's path.
  dir.symlink(root + "/paths/future.tar.zst", "medium/link.tar.zst");
  // A directory named like an archive is not taken for one.
  dir.mkdir("medium/dir.tar.zst");

  // The same directory named with and without a trailing slash, and an archive named twice, each
  // give one bundle. The empty directory and the missing path add none.
  const std::vector<std::string> paths = {root + "/paths/a/",        root + "/paths/a",
                                          root + "/paths/b",         root + "/paths/a.tar.zst",
                                          root + "/paths/a.tar.zst", root + "/paths/future.tar.zst",
                                          root + "/paths/empty",     root + "/nowhere"};
  // Each medium pairs a device with its mount point, and its bundles are labelled "media " plus
  // the device.
  const std::vector<RemovableMedium> media = {{"/dev/sdb1", medium + "/"}};
  const auto found = discover_local_bundles(paths, media, root + "/cache").bundles;

  std::vector<std::string> rows;
  for (const auto& bundle : found)
    rows.push_back(fmt::format("{} | {} | {}", bundle.name, bundle.source.substr(root.size()), bundle.label));
  // Names sort descending, so rel-7.tar.zst, named by file because its version is empty, comes
  // first. Ties break on source: /paths/a before /paths/a.tar.zst. rel-direct is absent despite
  // 2099.01, and the medium's root itself is found last at 2023.01.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "rel-7.tar.zst | /medium/rel-7.tar.zst | media /dev/sdb1",
                      "2025.06 | /medium/bundles/stable/linked | media /dev/sdb1",
                      "2025.05 | /medium/bundles/stable/rel-5 | media /dev/sdb1",
                      "2025.02 | /paths/a | local",
                      "2025.02 | /paths/a.tar.zst | local",
                      "2025.01 | /paths/b | local",
                      "2024.12 | /medium/link.tar.zst | media /dev/sdb1",
                      "2024.12 | /paths/future.tar.zst | local",
                      "2023.01 | /medium | media /dev/sdb1",
                  }));
  // Media bundles keep a local origin.
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(found[2].origin, Origin::local(medium + "/bundles/stable/rel-5"));
  // A medium whose mount point does not exist yields no bundles rather than an error.
  EXPECT_TRUE(discover_local_bundles({}, {{"/dev/sdc1", root + "/no-medium"}}, root + "/cache").bundles.empty());
}

// A path the person named with --bundle that is no bundle says why, once
// per path, in the order given; what was looked at on a medium stays
// silent, however broken.
TEST(LocalBundles, ANamedPathThatIsNoBundleSaysWhy) {
  test::TempDir dir("brannix-discovery");
  const std::string root = dir.str();
  dir.write("notes.txt", "just some text\n");
  dir.write("text.tar.zst", "just some text\n");
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  dir.write("noise.tar.zst", noise);
  // Cut inside the manifest, the archive's first member.
  test::write_bundle_archive(dir / "whole.tar.zst", release("2025.01"));
  // Forty bytes keep the start of a frame but not its end, which zstd reports as input ending
  // inside a frame.
  dir.write("cut.tar.zst", test::slurp(dir / "whole.tar.zst").substr(0, 40));
  dir.mkdir("empty");
  BundleSpec nameless = release("2025.01");
  nameless.name = "";
  test::write_bundle_dir(dir / "nameless", nameless);
  test::write_bundle_archive(dir / "nameless.tar.zst", nameless);
  dir.write("broken/manifest.json", "{");
  test::TarWriter nested;
  nested.file("top/manifest.json", test::bundle_manifest_json(BundleSpec{}));
  test::write_tar_zst(dir / "nested.tar.zst", nested.finish());
  // An archive named only by its suffix is refused with its own line.
  test::write_bundle_archive(dir / ".tar.zst", release("2025.01"));
  test::write_bundle_dir(dir / "good", release("2025.01"));

  struct Case {
    std::string path;
    std::string line;  // the whole line, or its start when `prefix_only`
    bool prefix_only = false;
  };
  const std::string text_tar = root + "/text.tar.zst";
  // Each line starts "bundle <path>:" and then gives the first failure. A directory without a
  // manifest reports the open error with its errno. A regular file named as a bundle gets "Not a
  // directory". Text passed as .tar.zst fails in zstd.
  const std::vector<Case> cases = {
      {"/nonexistent", "bundle /nonexistent: open /nonexistent/manifest.json: No such file or directory (os error 2)"},
      {root + "/notes.txt",
       fmt::format("bundle {0}/notes.txt: open {0}/notes.txt/manifest.json: Not a directory (os error 20)", root)},
      {root + "/empty/",
       fmt::format("bundle {0}/empty/: open {0}/empty/manifest.json: No such file or directory (os error 2)", root)},
      {root + "/nameless", fmt::format("bundle {0}/nameless: {0}/nameless/manifest.json: the bundle has no name", root)},
      {root + "/broken", fmt::format("bundle {0}/broken: parse {0}/broken/manifest.json: ", root), true},
      {text_tar, fmt::format("bundle {0}: read {0}: zstd: Unknown frame descriptor", text_tar)},
      {root + "/noise.tar.zst",
       fmt::format("bundle {0}/noise.tar.zst: read {0}/noise.tar.zst: zstd: Unknown frame descriptor", root)},
      {root + "/cut.tar.zst",
       fmt::format("bundle {0}/cut.tar.zst: read {0}/cut.tar.zst: zstd: input ends inside a frame", root)},
      {root + "/nameless.tar.zst",
       fmt::format("bundle {0}/nameless.tar.zst: manifest in {0}/nameless.tar.zst: the bundle has no name", root)},
      {root + "/nested.tar.zst",
       fmt::format("bundle {0}/nested.tar.zst: {0}/nested.tar.zst: no manifest.json in the archive", root)},
      {root + "/.tar.zst",
       fmt::format("bundle {0}/.tar.zst: {0}/.tar.zst: the archive's name leaves no directory to unpack it into", root)},
  };
  for (const Case& row : cases) {
    // Any failure below names the path being tried.
    SCOPED_TRACE(row.path);
    const LocalDiscovery found = discover_local_bundles({row.path}, {}, root + "/cache");
    EXPECT_TRUE(found.bundles.empty());
    // Each path alone gives no bundle and exactly one refusal line.
    ASSERT_EQ(found.refused_paths.size(), 1u);
    if (row.prefix_only) {
      EXPECT_TRUE(found.refused_paths[0].starts_with(row.line)) << found.refused_paths[0];
      EXPECT_GT(found.refused_paths[0].size(), row.line.size()) << "no cause after the path";
    } else {
      EXPECT_EQ(found.refused_paths[0], row.line);
    }
  }

  // Together: a bundle among them is still offered, a path named twice
  // says so once, and the lines keep the order the paths were given in.
  const LocalDiscovery together =
      discover_local_bundles({root + "/empty", "/nonexistent", root + "/good", "/nonexistent"}, {}, root + "/cache");
  ASSERT_EQ(together.bundles.size(), 1u);
  EXPECT_EQ(together.bundles[0].source, root + "/good");
  EXPECT_EQ(together.refused_paths,
            (std::vector<std::string>{
                fmt::format("bundle {0}/empty: open {0}/empty/manifest.json: No such file or directory (os error 2)",
                            root),
                "bundle /nonexistent: open /nonexistent/manifest.json: No such file or directory (os error 2)",
            }));

  // The same broken things on a medium: nothing to say.
  test::TempDir medium_dir("brannix-medium");
  const std::string medium = medium_dir.str();
  // The .keep file makes empty a directory with no manifest, just like the named one above.
  medium_dir.write("bundles/stable/empty/.keep", "");
  medium_dir.write("bundles/stable/broken/manifest.json", "{");
  medium_dir.write("noise.tar.zst", noise);
  medium_dir.write("cut.tar.zst", test::slurp(dir / "cut.tar.zst"));
  // Only a medium is searched here, and nothing is named.
  const LocalDiscovery on_media = discover_local_bundles({}, {{"/dev/sdb1", medium}}, root + "/cache");
  EXPECT_TRUE(on_media.bundles.empty());
  EXPECT_TRUE(on_media.refused_paths.empty()) << testing::PrintToString(on_media.refused_paths);
}

// A FIFO or a device where a manifest or an archive should be is no
// bundle: discovery goes past it at once, and reading the manifest of a
// bundle listed before it changed refuses it.
TEST(LocalBundles, SpecialFilesAreNoBundles) {
  test::TempDir dir("brannix-discovery");
  const std::string root = dir.str();
  test::write_bundle_dir(dir / "paths/good", release("2025.01"));
  std::vector<std::filesystem::path> fifos;
  // Each FIFO is recorded so the whole list can be passed to ends_within. Opening a FIFO for
  // reading blocks until a writer appears, so a reader that opened one would hang there.
  const auto make_fifo = [&](std::string_view relative) {
    fifos.push_back(dir / relative);
    std::filesystem::create_directories(fifos.back().parent_path());
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << relative;
  };
  make_fifo("paths/fifo-manifest/manifest.json");
  make_fifo("paths/fifo.tar.zst");
  dir.symlink(root + "/paths/fifo.tar.zst", "paths/to-fifo.tar.zst");
  dir.mkdir("paths/zero-manifest");
  // Reading /dev/zero never ends, so it must be refused like the FIFOs.
  dir.symlink("/dev/zero", "paths/zero-manifest/manifest.json");
  make_fifo("medium/manifest.json");
  make_fifo("medium/bundles/stable/rel-1/manifest.json");
  make_fifo("medium/rel-2.tar.zst");
  const std::vector<std::string> paths = {root + "/paths/fifo-manifest", root + "/paths/fifo.tar.zst",
                                          root + "/paths/to-fifo.tar.zst", root + "/paths/zero-manifest",
                                          root + "/paths/good"};

  std::vector<LocalBundle> found;
  // ends_within bounds discovery to 20 seconds, so a reader that blocked on a FIFO fails here
  // instead of hanging.
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), fifos, [&] {
    found = discover_local_bundles(paths, {{"/dev/sdb1", root + "/medium"}}, root + "/cache").bundles;
  }));
  // Only the good directory is found; the special files yield no bundle and do not stop the paths
  // after them.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, root + "/paths/good");

  std::filesystem::remove(dir / "paths/good/manifest.json");
  // The manifest becomes a FIFO after the bundle was listed, and it joins the list passed to
  // ends_within.
  make_fifo("paths/good/manifest.json");
  Result<OpenedBundle> opened = fail("not read");
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), fifos, [&] { opened = open_bundle(found[0], "generic"); }));
  ASSERT_FALSE(opened);
  // The refusal uses the installer's own wording rather than an OS error.
  EXPECT_EQ(opened.error(), "open " + root + "/paths/good/manifest.json: not a regular file");
}

TEST(LocalBundles, ArchiveOpensWithoutUnpackingThenUnpacks) {
  test::TempDir dir("brannix-bundle");
  test::write_bundle_archive(dir / "rel-1.tar.zst", release("2025.01", 3));
  const auto bundle = LocalBundle::from_archive(dir.str() + "/rel-1.tar.zst", dir.str() + "/cache");
  ASSERT_TRUE(bundle);

  // Opening reads the manifest straight from the archive. The cache directory is never created,
  // yet the image URL already points into the unpack directory.
  const auto opened = open_bundle(*bundle, "generic");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
  EXPECT_EQ(opened->uboot.image_url, dir.str() + "/cache/rel-1/u-boot/generic/u-boot-rockchip.bin");
  EXPECT_EQ(opened->snapshot.origin, Origin::local(dir.str() + "/cache/rel-1"));

  std::uint64_t last = 0;
  // The callback receives the running total of bytes written, and the last total reported equals
  // the count returned.
  const auto written = bundle->unpack([&](std::uint64_t total) -> Result<void> {
    last = total;
    return {};
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_GT(*written, 0u);
  EXPECT_EQ(last, *written);
  EXPECT_EQ(test::slurp(dir / "cache/rel-1/u-boot/generic/u-boot-rockchip.bin"),
            test::artifact_content("u-boot/generic/u-boot-rockchip.bin"));
  // The unpacked directory is a bundle directory of its own.
  EXPECT_TRUE(LocalBundle::from_dir(dir.str() + "/cache/rel-1"));

  // A directory bundle has nothing to unpack; an archive bundle with a
  // remote location cannot unpack.
  LocalBundle plain = *bundle;
  // Without an archive, unpack writes nothing and returns 0, even with an empty callback.
  plain.archive.reset();
  EXPECT_EQ(plain.unpack({}).value(), 0u);
  LocalBundle remote = *bundle;
  // An archive bundle whose location is remote has no directory to unpack into, so unpack fails
  // naming the archive.
  remote.location = BundleLocation::remote("https://h/x/");
  EXPECT_EQ(remote.unpack({}).error(), dir.str() + "/rel-1.tar.zst: an archive bundle must unpack to a directory");
}

TEST(LocalBundles, OpeningErrors) {
  test::TempDir dir("brannix-bundle");
  BundleSpec newer = release("2025.09");
  newer.schema = 2;
  test::write_bundle_archive(dir / "future.tar.zst", newer);
  // Listing does not check the schema version, so the bundle is found and opening fails instead.
  const auto future = LocalBundle::from_archive(dir.str() + "/future.tar.zst", dir.str());
  ASSERT_TRUE(future);
  EXPECT_EQ(open_bundle(*future, "generic").error(),
            "bundle 2025.09 declares manifest schema 2, which this installer does not understand");

  // The archive changed after it was listed.
  test::TarWriter broken;
  // A schema given as a string fails parsing, and the error names the archive and the JSON
  // position.
  broken.file("manifest.json", R"({"schema":"1"})");
  test::write_tar_zst(dir / "future.tar.zst", broken.finish());
  EXPECT_EQ(open_bundle(*future, "generic").error(),
            fmt::format("parse manifest in {}/future.tar.zst: invalid type: string \"1\", expected u32 at line 1 "
                        "column 13",
                        dir.str()));
  // Once the archive is gone, opening fails with the open error for its path.
  std::filesystem::remove(dir / "future.tar.zst");
  EXPECT_TRUE(open_bundle(*future, "generic").error().starts_with("open " + dir.str() + "/future.tar.zst: "));

  test::write_bundle_dir(dir / "rel", release("2025.01"));
  const auto local = LocalBundle::from_dir(dir.str() + "/rel");
  ASSERT_TRUE(local);
  // Opening re-reads the manifest from disk rather than using what from_dir saw, so the broken
  // rewrite fails to parse.
  dir.write("rel/manifest.json", "[");
  EXPECT_TRUE(open_bundle(*local, "generic").error().starts_with("parse " + dir.str() + "/rel/manifest.json: "));
}

}  // namespace
}  // namespace brannix
