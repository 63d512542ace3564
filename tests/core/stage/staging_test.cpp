// Everything an install reads, made available before the target is
// touched: the artifact list, the free-space rule, the archive unpack and
// verify-first staging from local files and from a misbehaving server.

#include "core/stage/staging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/base/install_lock.hpp"
#include "core/base/process.hpp"
#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "core/catalog/catalog.hpp"
#include "core/install/progress.hpp"
#include "core/menu/texts.hpp"
#include "options.hpp"
#include "support/blocked_open.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/mount_namespace.hpp"
#include "support/processes.hpp"
#include "support/recording_sink.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Everything one staging or unpack call needs: options set from the constructor's arguments, a
// sink that records each logged line, and a progress meter. context() bundles the options and the
// sink into an InstallContext each time it is called.
struct Stage {
  Stage(bool dry_run, std::string cache_dir, bool keep_cache = false) {
    options.dry_run = dry_run;
    options.cache_dir = std::move(cache_dir);
    options.keep_cache = keep_cache;
  }
  Options options;
  test::RecordingSink sink;
  Progress progress{1u << 30};
  [[nodiscard]] InstallContext context() { return InstallContext{options, sink}; }
};

// The clearing of what an earlier run left looks for other live
// installers first, and a test of this program beside this one would be
// one: such a test runs its body in a re-run, the first process of a PID
// namespace of its own (in_private_mount_namespace there).
void rerun_in_own_pid_namespace() {
  // GTEST_SKIP leaves only this helper, so callers write "return rerun_in_own_pid_namespace()".
  // The outer process then never runs the test body, which runs only in the re-run, where
  // in_private_mount_namespace holds.
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::rerun_in_private_mount_namespace();
}

// A body of any size that needs no file: byte i is seed plus i modulo 23, so seed 'a' cycles
// through 'a' to 'w'. Two bodies of one size with different seeds differ at every byte, so the
// good and bad bodies of one length have different digests.
std::string body_of(std::size_t size, char seed = 'a') {
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < size; ++i)
    body.push_back(static_cast<char>(seed + i % 23));
  return body;
}

// A local artifact whose staged name is the source's own file name, whose origin is the source's
// folder and whose size is the body's length. The digest is taken from the body argument, not from
// the file, so a test can publish the digest of another body; with digest false none is published.
Artifact local_artifact(std::string label, const fs::path& path, std::string_view body, bool digest = true) {
  return Artifact{std::move(label),
                  path.string(),
                  path.filename().string(),
                  digest ? std::optional<std::string>(test::sha256_hex(body)) : std::nullopt,
                  Origin::local(path.parent_path().string()),
                  body.size()};
}

bool contains(const Strings& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// The list follows the install's order: u-boot, boot menu, recovery, /home seed, then profile
// packs. U-boot is staged as u-boot-rockchip.bin whatever its URL; every other staged name is the
// last component of its location.
TEST(BuildArtifactList, EveryFileInTheInstallsOrderWithItsStagedName) {
  UbootBuild uboot;
  uboot.image_url = "https://images.example/u-boot/7/board.bin";
  uboot.sha256 = "ab";
  uboot.size = 7;
  uboot.origin = Origin::server();
  const ImageRef menu{"/media/sdb1/torvik-bootmenu/1/bootmenu-torvik.itb", "cd", Origin::media("sdb1", "/media/sdb1"),
                      11};
  const ImageRef recovery{"recovery-torvik.itb", std::nullopt, Origin::local("."), 0};
  SnapshotBuild snapshot;
  snapshot.home_seed = ImageRef{"https://images.example/rootfs/42/home_42_pack.zst", "ef", Origin::server(), 13};
  const ImageRef desktop_full{"https://x/desktop_42_stock_pack.zst", std::nullopt, Origin::server(), 1};
  const ImageRef minimal_full{"https://x/minimal_42_stock_pack.zst", std::nullopt, Origin::server(), 2};
  const ImageRef second_minimal{"https://x/Minimal_41_stock_pack.zst", std::nullopt, Origin::server(), 3};
  const ImageRef desktop_inc{"https://x/desktop_42_stock_inc_pack.zst", "01", Origin::server(), 4};
  // Of these profiles and the extras, only MiniMal's full pack, labelled "Minimal (full)", and
  // desktop's incremental pack make entries. Desktop's full pack, the second minimal of version
  // 41, the repeated desktop and dev with only a full pack add none.
  snapshot.profiles = {SnapshotProfile{"desktop", "42", desktop_full, desktop_inc},
                       SnapshotProfile{"MiniMal", "42", minimal_full, std::nullopt},
                       SnapshotProfile{"minimal", "41", second_minimal, std::nullopt}};
  const std::vector<SnapshotProfile> extras = {snapshot.profiles[0],
                                               SnapshotProfile{"dev", "42", desktop_full, std::nullopt}};

  const auto list = build_artifact_list(uboot, menu, recovery, snapshot, extras);
  const std::vector<Artifact> expected = {
      {"u-boot image", uboot.image_url, "u-boot-rockchip.bin", "ab", Origin::server(), 7},
      {"boot menu image", menu.location, "bootmenu-torvik.itb", "cd", menu.origin, 11},
      {"recovery image", "recovery-torvik.itb", "recovery-torvik.itb", std::nullopt, Origin::local("."), 0},
      {"/home seed", snapshot.home_seed->location, "home_42_pack.zst", "ef", Origin::server(), 13},
      {"Minimal (full)", minimal_full.location, "minimal_42_stock_pack.zst", std::nullopt, Origin::server(), 2},
      {"desktop (incremental)", desktop_inc.location, "desktop_42_stock_inc_pack.zst", "01", Origin::server(), 4},
  };
  EXPECT_EQ(list, expected);

  // Without the optional parts only u-boot is left; a Minimal profile
  // without a full pack adds nothing.
  SnapshotBuild bare;
  bare.profiles = {SnapshotProfile{"minimal", "42", std::nullopt, minimal_full}};
  const auto only_uboot = build_artifact_list(uboot, std::nullopt, std::nullopt, bare, {});
  ASSERT_EQ(only_uboot.size(), 1u);
  EXPECT_EQ(only_uboot[0].label, "u-boot image");
}

// A plain sum first: 5 + 0 + 7 = 12, a size of 0 adding nothing. Then 5 + (max − 6) + 7 would be
// max + 6 and wrap round to 5; the sum stops at max instead.
TEST(ArtifactBytes, SizesSumSaturatingAndUnknownSizesAddNothing) {
  std::vector<Artifact> list(3);
  list[0].size = 5;
  list[1].size = 0;
  list[2].size = 7;
  EXPECT_EQ(artifact_bytes(list), 12u);
  list[1].size = std::numeric_limits<std::uint64_t>::max() - 6;
  EXPECT_EQ(artifact_bytes(list), std::numeric_limits<std::uint64_t>::max());
}

TEST(EnsureFreeSpace, PathsThatCannotBeQueried) {
  // The string_view's explicit length of 11 keeps the NUL inside the path, which no C path can
  // carry, so the call has to fail with "bad path". Only the text before the NUL is checked in the
  // message.
  const auto nul = ensure_free_space(std::string_view("/run/ca\0che", 11), 0, "verify before installing");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("bad path /run/ca")) << nul.error();

  // A relative path with no existing parent is queried as it is.
  const auto missing = ensure_free_space("no-such-cache-dir-here", 0, "verify before installing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "statvfs no-such-cache-dir-here: No such file or directory (os error 2)");
}

TEST(EnsureFreeSpace, AHugeNeedSaturatesInsteadOfWrapping) {
  test::TempDir dir;
  // max − 1 plus the 64 MiB headroom would wrap to 64 MiB minus 2 bytes, which a temporary
  // directory could well hold. Instead the need is refused and printed as max − 1.
  const auto refused = ensure_free_space(dir.str(), std::numeric_limits<std::uint64_t>::max() - 1, "unpack it");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("not enough space in " + dir.str() + " to unpack it: need " +
                                          format_size(std::numeric_limits<std::uint64_t>::max() - 1) +
                                          " plus 64.0 MiB headroom"))
      << refused.error();
}

// The exact boundary on a tmpfs of a fixed size, where nothing else
// writes: free space equal to the need plus 64 MiB passes, a byte more of
// need fails, and the message names the directory as passed in.
TEST(EnsureFreeSpace, TheBoundaryIsTheNeedPlusTheHeadroom) {
  if (test::in_private_mount_namespace()) {
    // In the re-run, a fresh 80 MiB tmpfs gives a free space that no other writer changes, so the
    // boundary can be hit to the byte.
    const std::string mount_point = "/run/space";
    fs::create_directories(mount_point);
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=80m"), 0) << strerror(errno);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(mount_point.c_str(), &info), 0);
    // Free space as an unprivileged writer sees it: available blocks times fragment size, widened
    // to 64 bits before the product.
    const std::uint64_t available = std::uint64_t{info.f_bavail} * info.f_frsize;
    // The tmpfs must offer more than the headroom, or the unsigned subtraction below would wrap;
    // 80 MiB against 64 MiB leaves room.
    ASSERT_GT(available, free_space_headroom);
    const std::uint64_t exact = available - free_space_headroom;
    // The last three levels of this cache path do not exist. The checks after the calls show the
    // measuring creates none of them.
    const std::string dir = mount_point + "/not/made/yet";
    EXPECT_TRUE(ensure_free_space(dir, exact, "verify before installing"));
    const auto refused = ensure_free_space(dir, exact + 1, "verify before installing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("not enough space in {} to verify before installing: need {} plus 64.0 MiB headroom, {} "
                          "available — free up space, pass --cache-dir elsewhere, or switch Fetch to 'stream'",
                          dir, format_size(exact + 1), format_size(available)));
    EXPECT_FALSE(fs::exists(mount_point + "/not"));

    // Staging measures the same way before it creates anything.
    Options options;
    options.dry_run = false;
    options.cache_dir = dir;
    test::RecordingSink sink;
    Progress progress(1);
    // The artifact's size of exact + 1 makes staging refuse with the very message the direct check
    // gave. It does so before it makes the cache or logs a single line.
    Artifact big{"/home seed",       "https://127.0.0.1:1/home_42_pack.zst",
                 "home_42_pack.zst", std::nullopt,
                 Origin::server(),   exact + 1};
    const auto staged = stage_artifacts(InstallContext{options, sink}, {big}, progress);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), refused.error());
    EXPECT_FALSE(fs::exists(mount_point + "/not"));
    EXPECT_TRUE(sink.lines().empty());
    return;
  }
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::rerun_in_private_mount_namespace();
}

// The sources folder holds the files local artifacts are read from. The cache sits two levels
// down, at cache/not-yet, so a test can tell the cache that staging makes and removes from its
// parent, which stays.
class LocalStaging : public testing::Test {
 protected:
  test::TempDir work;
  const fs::path sources = work / "sources";
  const fs::path cache = work / "cache" / "not-yet";

  // Writes the body under sources and returns its full path, the location a local artifact is read
  // from.
  fs::path source(std::string_view name, std::string_view body) {
    work.write(fmt::format("sources/{}", name), body);
    return sources / name;
  }
};

TEST_F(LocalStaging, CopiesVerifiesAndRemovesTheCopiesWhenDropped) {
  const std::string uboot = body_of(300000, 'u');
  const std::string pack = body_of(1000, 'p');
  std::vector<Artifact> list = {
      local_artifact("u-boot image", source("board.bin", uboot), uboot),
      local_artifact("Minimal (full)", source("minimal_42_stock_pack.zst", pack), pack, false)};
  // U-boot's staged name differs from its source's name board.bin, so the lookups below must map
  // by location, not by file name.
  list[0].file_name = "u-boot-rockchip.bin";
  // A pack on a medium is read as a file too.
  list[1].origin = Origin::media("sdb1", sources.string());
  Stage stage(false, cache.string());
  {
    auto staged = stage_artifacts(stage.context(), list, stage.progress);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(test::slurp(cache / "u-boot-rockchip.bin"), uboot);
    EXPECT_EQ(test::slurp(cache / "minimal_42_stock_pack.zst"), pack);
    EXPECT_EQ(staged->lookup(list[0].location), (cache / "u-boot-rockchip.bin").string());
    EXPECT_EQ(staged->lookup(list[1].location), (cache / "minimal_42_stock_pack.zst").string());
    EXPECT_EQ(staged->lookup(list[0].location + "x"), std::nullopt);
    EXPECT_EQ(staged->files,
              (std::vector<fs::path>{cache / "u-boot-rockchip.bin", cache / "minimal_42_stock_pack.zst"}));
    EXPECT_FALSE(staged->keep);

    const auto lines = stage.sink.lines();
    // 300000 + 1000 = 301000 bytes, and 301000 / 1024 = 293.945, printed with one decimal as 293.9
    // KiB.
    EXPECT_EQ(lines.front(), fmt::format("verifying 2 artifact(s), 293.9 KiB total, in {}", cache.string()));
    EXPECT_TRUE(contains(lines, "verifying u-boot image"));
    EXPECT_TRUE(contains(lines, "u-boot image: sha256 verified"));
    EXPECT_TRUE(contains(lines, "no sha256 published for Minimal (full); verification skipped"));
    EXPECT_EQ(lines.back(), "all artifacts verified; starting the install");
    // One phase per artifact, weighed by its size.
    EXPECT_EQ(stage.progress.done(), uboot.size());
    EXPECT_EQ(stage.progress.current(), pack.size());

    // A move hands the clean-up over.
    StagedArtifacts moved = std::move(*staged);
  }
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(cache.parent_path()));
  EXPECT_EQ(test::slurp(sources / "board.bin"), uboot);
}

// With keep_cache, the result's keep flag is set and the copy outlives the result.
TEST_F(LocalStaging, KeepCacheLeavesEverything) {
  const std::string body = body_of(5000);
  Stage stage(false, cache.string(), true);
  {
    auto staged = stage_artifacts(stage.context(), {local_artifact("/home seed", source("home.zst", body), body)},
                                  stage.progress);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(staged->keep);
  }
  EXPECT_EQ(test::slurp(cache / "home.zst"), body);
}

TEST_F(LocalStaging, AMismatchEndsStagingAndRemovesWhatWasStaged) {
  const std::string good = body_of(4000, 'g');
  const std::string bad = body_of(4000, 'b');
  std::vector<Artifact> list = {local_artifact("u-boot image", source("u.bin", good), good),
                                local_artifact("boot menu image", source("menu.itb", bad), bad),
                                local_artifact("recovery image", source("rec.itb", good), good)};
  // The boot menu publishes the good body's digest while its file holds the bad one, so the second
  // of three artifacts fails. The error names the got and want digests, the first artifact's
  // verified copy goes with the cache, and the third is never begun.
  list[1].sha256 = test::sha256_hex(good);
  Stage stage(false, cache.string());
  const auto staged = stage_artifacts(stage.context(), list, stage.progress);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), fmt::format("sha256 mismatch for boot menu image: got {}, want {}", test::sha256_hex(bad),
                                        test::sha256_hex(good)));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(contains(stage.sink.lines(), "verifying recovery image"));
}

// A body of one size published with another: body is the bytes on disk, published is the size set
// on the artifact, and digest says whether the body's digest is published too.
struct SizeLieCase {
  const char* name;
  std::size_t body;
  std::uint64_t published;
  bool digest;
  std::string error;  // after "stage {location} to {destination}: "
};

TEST_F(LocalStaging, ABodyMustBeOfItsPublishedSize) {
  // Both sides fail, with or without a digest. One byte over, or 3 × staging_chunk against 10, is
  // reported as more than the published size; a body one byte short reports how many bytes it
  // held. Each failed copy is removed from the cache.
  const SizeLieCase cases[] = {
      {"one_byte_more", 1001, 1000, false, "more than its published size of 1000 bytes"},
      {"one_byte_more_with_digest", 1001, 1000, true, "more than its published size of 1000 bytes"},
      {"far_more", 3 * staging_chunk, 10, false, "more than its published size of 10 bytes"},
      {"one_byte_less", 999, 1000, false, "it ended after 999 of its published 1000 bytes"},
      // The digest of what is there does not make up for the size.
      {"one_byte_less_with_digest", 999, 1000, true, "it ended after 999 of its published 1000 bytes"},
  };
  for (const auto& c : cases) {
    const std::string body = body_of(c.body);
    Artifact artifact = local_artifact("/home seed", source(c.name, body), body, c.digest);
    artifact.size = c.published;
    Stage stage(false, cache.string());
    const auto staged = stage_artifacts(stage.context(), {artifact}, stage.progress);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error(), fmt::format("stage {} to {}: {}", artifact.location, (cache / c.name).string(), c.error))
        << c.name;
    EXPECT_FALSE(fs::exists(cache / c.name)) << c.name;
  }
  // A short body with the published body's digest fails on its size,
  // before its digest is reported.
  const std::string body = body_of(999);
  // The digest is that of body_of(1000), whose first 999 bytes equal this file's, so the size is
  // what tells them apart. No "sha256 mismatch" line may be logged, because the size check fails
  // first.
  Artifact artifact = local_artifact("/home seed", source("short", body), body_of(1000));
  artifact.size = 1000;
  Stage stage(false, cache.string());
  const auto staged = stage_artifacts(stage.context(), {artifact}, stage.progress);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), fmt::format("stage {} to {}: it ended after 999 of its published 1000 bytes",
                                        artifact.location, (cache / "short").string()));
  for (const std::string& line : stage.sink.lines())
    EXPECT_FALSE(line.starts_with("sha256 mismatch")) << line;
}

TEST_F(LocalStaging, AFileAlreadyAtItsStagedPathIsVerifiedInPlaceAndKept) {
  const std::string body = body_of(70000);
  // A pack already at its staged name with the right digest is checked where it is and not copied.
  // It is left out of files, so the end of the result leaves it, while the copy of x made beside
  // it goes.
  work.write("cache/not-yet/minimal_42_stock_pack.zst", body);
  const std::string other = body_of(10, 'o');
  struct Case {
    const char* name;
    std::string location;
  };
  // The same file by its name, by another spelling of it and by a link.
  work.symlink((cache / "minimal_42_stock_pack.zst").string(), "sources/link.zst");
  for (const Case& c : {Case{"name", (cache / "minimal_42_stock_pack.zst").string()},
                        Case{"spelling", cache.string() + "/./minimal_42_stock_pack.zst"},
                        Case{"link", (sources / "link.zst").string()}}) {
    Artifact artifact{"Minimal (full)",
                      c.location,
                      "minimal_42_stock_pack.zst",
                      test::sha256_hex(body),
                      Origin::local(cache.string()),
                      body.size()};
    Stage stage(false, cache.string());
    {
      auto staged =
          stage_artifacts(stage.context(), {artifact, local_artifact("x", source("x", other), other)}, stage.progress);
      ASSERT_TRUE(staged) << c.name << ": " << staged.error();
      // Each spelling looks up to the staged path, which is where the install reads it.
      EXPECT_EQ(staged->lookup(c.location), (cache / "minimal_42_stock_pack.zst").string()) << c.name;
      EXPECT_EQ(staged->files, std::vector<fs::path>{cache / "x"}) << c.name;
      EXPECT_TRUE(contains(stage.sink.lines(), "Minimal (full): sha256 verified")) << c.name;
    }
    EXPECT_EQ(test::slurp(cache / "minimal_42_stock_pack.zst"), body) << c.name;
    EXPECT_FALSE(fs::exists(cache / "x")) << c.name;
  }
}

// A link at a staged path that leads to the local source is no copy in
// place: the install would read the link again after the check. It is
// replaced by a verified copy, and the source stays as it was.
TEST_F(LocalStaging, ALinkAtAStagedPathToTheSourceIsNoCopyInPlace) {
  const std::string body = body_of(5000, 'l');
  const fs::path pack = source("minimal_42_stock_pack.zst", body);
  fs::create_directories(cache);
  // The staged path is a link to the source itself. Because a copy replaces it, the copy is listed
  // in files and goes when the result ends, while the source stays a regular file with its body.
  fs::create_symlink(pack, cache / "minimal_42_stock_pack.zst");
  Stage stage(false, cache.string());
  const auto staged =
      stage_artifacts(stage.context(), {local_artifact("Minimal (full)", pack, body)}, stage.progress);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->lookup(pack.string()), (cache / "minimal_42_stock_pack.zst").string());
  EXPECT_EQ(staged->files, std::vector<fs::path>{cache / "minimal_42_stock_pack.zst"});
  EXPECT_EQ(fs::symlink_status(cache / "minimal_42_stock_pack.zst").type(), fs::file_type::regular);
  EXPECT_EQ(test::slurp(cache / "minimal_42_stock_pack.zst"), body);
  EXPECT_EQ(fs::symlink_status(pack).type(), fs::file_type::regular);
  EXPECT_EQ(test::slurp(pack), body);
}

// A --cache-dir the person names is theirs: a link there is taken as
// given, and staging writes into the folder it leads to.
TEST_F(LocalStaging, ACacheDirTheyNameIsTakenAsGivenThroughItsLink) {
  const std::string body = body_of(2000, 'g');
  fs::create_directories(work / "theirs");
  fs::create_symlink(work / "theirs", work / "named");
  // keep is set so the copy stays for the check. The named path is still a link afterwards, and
  // the file lands in the folder it leads to.
  Stage stage(false, (work / "named").string(), true);
  const auto staged = stage_artifacts(stage.context(), {local_artifact("x", source("x.bin", body), body)},
                                      stage.progress);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(fs::symlink_status(work / "named").type(), fs::file_type::symlink);
  EXPECT_EQ(test::slurp(work / "theirs" / "x.bin"), body);
}

// Whatever stands at a staged copy's place (a FIFO, a link to a file
// elsewhere: the cache may be any writable medium) is replaced by a file
// of its own: staging neither blocks on the FIFO nor writes through the
// link, whose target stays as it was.
TEST_F(LocalStaging, AFifoOrALinkAtAStagedPathIsReplacedNotWrittenThrough) {
  const std::string uboot = body_of(3000, 'u');
  const std::string pack = body_of(1000, 'p');
  work.write("precious", "precious contents");
  fs::create_directories(cache);
  // A FIFO at u-boot's staged name: opening it for writing would wait for a reader, which is why
  // the call below is bounded in time.
  ASSERT_EQ(::mkfifo((cache / "u-boot-rockchip.bin").c_str(), 0600), 0) << std::strerror(errno);
  // A link at the pack's staged name, leading to a file outside the cache whose contents must
  // survive.
  fs::create_symlink(work / "precious", cache / "minimal_42_stock_pack.zst");
  std::vector<Artifact> list = {local_artifact("u-boot image", source("board.bin", uboot), uboot),
                                local_artifact("Minimal (full)", source("minimal_42_stock_pack.zst", pack), pack)};
  list[0].file_name = "u-boot-rockchip.bin";
  Stage stage(false, cache.string());
  // Starts as a failure reading "not run", so if the bounded call never assigns it, the ASSERT
  // below fails with that text.
  Result<StagedArtifacts> staged = fail("not run");
  // ends_within must see the staging return within ten seconds; the FIFO's path is handed to it
  // along with the call.
  ASSERT_TRUE(test::ends_within(std::chrono::seconds(10), {cache / "u-boot-rockchip.bin"},
                                [&] { staged = stage_artifacts(stage.context(), list, stage.progress); }))
      << "staging blocked on the FIFO";
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::slurp(work / "precious"), "precious contents");
  // Both staged names end up as regular files, each holding its own body: the FIFO and the link
  // were replaced, not written through.
  for (const auto& [name, body] : {std::pair{"u-boot-rockchip.bin", uboot}, std::pair{"minimal_42_stock_pack.zst", pack}}) {
    EXPECT_EQ(fs::symlink_status(cache / name).type(), fs::file_type::regular) << name;
    EXPECT_EQ(test::slurp(cache / name), body) << name;
  }
}

// What a killed run left under this install's staged names goes before
// anything is measured; every other file stays: another name, a local
// artifact at its own staged path, a directory of such a name, and
// everything in a dry run.
TEST_F(LocalStaging, LeftoversOfAnEarlierRunAreClearedBeforeTheSpaceCheck) {
  // Runs only in the re-run, so no other test of this program beside this one counts as a live
  // installer.
  if (!test::in_private_mount_namespace())
    return rerun_in_own_pid_namespace();
  const std::string body = body_of(1000);
  work.write("cache/not-yet/u-boot-rockchip.bin", "left by a killed run");
  work.write("cache/not-yet/home_42_pack.zst", "left by a killed run");
  work.write("cache/not-yet/minimal_42_stock_pack.zst", body);  // the artifact itself
  work.write("cache/not-yet/other.zst", "not staged by this install");
  // A directory under a staged name is no file left behind, so it stays.
  work.mkdir("cache/not-yet/recovery.img");
  // An archive's unpack that a killed run left, and one that this install
  // reads its artifacts from (a directory bundle that once was an unpack).
  work.write("cache/not-yet/brannixos-2024.12/.brannixos-unpacked", "");
  work.write("cache/not-yet/brannixos-2024.12/profile-packs/big.zst", "left by a killed run");
  work.write("cache/not-yet/kept/.brannixos-unpacked", "");
  work.write("cache/not-yet/kept/boot/menu.img", "this install's");
  // U-boot and recovery are served. The home seed is local in sources, so a file under its name in
  // the cache is a leftover. Minimal is read from the cache at its own staged path, and the boot
  // menu lives inside the kept unpack.
  std::vector<Artifact> list = {
      Artifact{"u-boot image", "https://127.0.0.1:1/board.bin", "u-boot-rockchip.bin", std::nullopt, Origin::server(),
               9},
      local_artifact("/home seed", source("home_42_pack.zst", body), body),
      Artifact{"Minimal (full)", (cache / "minimal_42_stock_pack.zst").string(), "minimal_42_stock_pack.zst",
               test::sha256_hex(body), Origin::local(cache.string()), body.size()},
      Artifact{"recovery image", "https://127.0.0.1:1/recovery.img", "recovery.img", std::nullopt, Origin::server(), 9},
      local_artifact("boot menu", cache / "kept/boot/menu.img", "this install's"),
  };
  // A dry run succeeds, logs nothing and removes nothing.
  Stage dry(true, cache.string());
  EXPECT_TRUE(clear_staged_leftovers(dry.context(), list));
  EXPECT_TRUE(dry.sink.lines().empty());
  EXPECT_TRUE(fs::exists(cache / "u-boot-rockchip.bin"));
  EXPECT_TRUE(fs::exists(cache / "brannixos-2024.12"));

  // Nothing goes while another installer lives: what it staged is its own.
  const std::string refused = test::in_a_child([&] {
    Stage stage(false, cache.string());
    const auto cleared = clear_staged_leftovers(stage.context(), list);
    return cleared ? "cleared" : cleared.error();
  });
  EXPECT_EQ(refused, another_installer_message(std::to_string(::getpid())));
  EXPECT_TRUE(fs::exists(cache / "u-boot-rockchip.bin"));
  EXPECT_TRUE(fs::exists(cache / "brannixos-2024.12"));

  // Now the real clearing logs exactly three lines in this order: the two files under names this
  // run would stage, then the earlier unpack. Minimal at its own path, other.zst, the recovery.img
  // directory and the kept unpack stay.
  Stage stage(false, cache.string());
  EXPECT_TRUE(clear_staged_leftovers(stage.context(), list));
  EXPECT_EQ(stage.sink.lines(),
            (Strings{fmt::format("removing {} left by an earlier attempt", (cache / "u-boot-rockchip.bin").string()),
                     fmt::format("removing {} left by an earlier attempt", (cache / "home_42_pack.zst").string()),
                     fmt::format("removing {} unpacked by an earlier run", (cache / "brannixos-2024.12").string())}));
  EXPECT_FALSE(fs::exists(cache / "brannixos-2024.12"));
  EXPECT_EQ(test::slurp(cache / "kept/boot/menu.img"), "this install's");
  EXPECT_FALSE(fs::exists(cache / "u-boot-rockchip.bin"));
  EXPECT_FALSE(fs::exists(cache / "home_42_pack.zst"));
  EXPECT_EQ(test::slurp(cache / "minimal_42_stock_pack.zst"), body);
  EXPECT_TRUE(fs::exists(cache / "other.zst"));
  EXPECT_TRUE(fs::is_directory(cache / "recovery.img"));
}

// What this install reads from stays however its location spells it (a
// link to the cache, a doubled slash): the place is the same.
TEST_F(LocalStaging, WhatThisInstallReadsFromStaysHoweverItsLocationIsSpelled) {
  if (!test::in_private_mount_namespace())
    return rerun_in_own_pid_namespace();
  const std::string body = body_of(1000);
  work.write("cache/not-yet/kept/.brannixos-unpacked", "");
  work.write("cache/not-yet/kept/boot/menu.img", "this install's");
  work.write("cache/not-yet/also-kept/.brannixos-unpacked", "");
  work.write("cache/not-yet/also-kept/recovery.img", "this install's too");
  work.write("cache/not-yet/minimal_42_stock_pack.zst", body);
  work.write("cache/not-yet/gone/.brannixos-unpacked", "");
  // Here the cache is reached through a link, and the recovery image's location has a doubled
  // slash. Each location must still be matched to the same place, so only gone, an unpack no
  // artifact reads from, is removed.
  fs::create_directory_symlink(cache, work / "cache-link");
  const fs::path through_link = work / "cache-link";
  const std::vector<Artifact> list = {
      local_artifact("boot menu", through_link / "kept/boot/menu.img", "this install's"),
      local_artifact("recovery image", fs::path(cache.string() + "//also-kept/recovery.img"), "this install's too"),
      Artifact{"Minimal (full)", (through_link / "minimal_42_stock_pack.zst").string(), "minimal_42_stock_pack.zst",
               test::sha256_hex(body), Origin::local(through_link.string()), body.size()},
  };
  Stage stage(false, cache.string());
  EXPECT_TRUE(clear_staged_leftovers(stage.context(), list));
  EXPECT_EQ(stage.sink.lines(),
            Strings{fmt::format("removing {} unpacked by an earlier run", (cache / "gone").string())});
  EXPECT_EQ(test::slurp(cache / "kept/boot/menu.img"), "this install's");
  EXPECT_EQ(test::slurp(cache / "also-kept/recovery.img"), "this install's too");
  EXPECT_EQ(test::slurp(cache / "minimal_42_stock_pack.zst"), body);
}

// Both sources are named pack.zst, so both would be staged as cache/pack.zst. The second is
// refused rather than written over the first, and the first's copy goes with the cache.
TEST_F(LocalStaging, TwoArtifactsOfOneNameAreRefused) {
  const std::string a = body_of(10, 'a');
  const std::string b = body_of(10, 'b');
  work.write("sources/one/pack.zst", a);
  work.write("sources/two/pack.zst", b);
  Stage stage(false, cache.string());
  const auto staged = stage_artifacts(stage.context(),
                                      {local_artifact("first", sources / "one" / "pack.zst", a),
                                       local_artifact("second", sources / "two" / "pack.zst", b)},
                                      stage.progress);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), fmt::format("stage {} to {}: another artifact is staged under that name",
                                        (sources / "two" / "pack.zst").string(), (cache / "pack.zst").string()));
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(LocalStaging, OpenAndCreateErrorsEndStaging) {
  Artifact missing{"u-boot image", (sources / "gone.bin").string(), "u-boot-rockchip.bin",
                   std::nullopt,   Origin::local(sources.string()), 0};
  Stage stage(false, cache.string());
  const auto opened = stage_artifacts(stage.context(), {missing}, stage.progress);
  ASSERT_FALSE(opened);
  // A missing local source fails at open, with the system's error text and its number.
  EXPECT_EQ(opened.error(), fmt::format("open {}: No such file or directory (os error 2)", missing.location));

  const std::string body = "x";
  Artifact into_dir = local_artifact("recovery image", source("r", body), body);
  // A staged name that is already a directory in the cache fails at create with EISDIR; one Stage
  // serves both calls.
  into_dir.file_name = "sub";
  work.mkdir("cache/not-yet/sub");
  const auto created = stage_artifacts(stage.context(), {into_dir}, stage.progress);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), fmt::format("create {}: Is a directory (os error 21)", (cache / "sub").string()));
}

// A location's last component becomes the staged name; one that names no
// file of its own never writes outside the cache or over it.
TEST_F(LocalStaging, NamesThatAreNoFileNameAreRefusedAtCreation) {
  UbootBuild uboot;
  SnapshotBuild snapshot;
  snapshot.home_seed = ImageRef{"https://x/..", std::nullopt, Origin::server(), 1};
  // Locations ending in "/..", "/" and "/." give the staged names "..", "" and ".".
  const auto list = build_artifact_list(uboot, ImageRef{"https://x/dir/", std::nullopt, Origin::server(), 1},
                                        ImageRef{"https://x/.", std::nullopt, Origin::server(), 1}, snapshot, {});
  // Four entries: the default u-boot, then menu, recovery and home seed, each with its odd name.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].file_name, "");
  EXPECT_EQ(list[2].file_name, ".");
  EXPECT_EQ(list[3].file_name, "..");

  work.mkdir("cache/not-yet");
  const std::string body = "payload";
  // Each of these names, joined to the cache, names a directory, either the cache itself or its
  // parent. So create fails with EISDIR instead of writing there.
  for (const std::string name : {"", ".", ".."}) {
    Artifact artifact = local_artifact("/home seed", source("seed", body), body);
    artifact.file_name = name;
    Stage stage(false, cache.string());
    const auto staged = stage_artifacts(stage.context(), {artifact}, stage.progress);
    ASSERT_FALSE(staged) << name;
    EXPECT_TRUE(staged.error().starts_with("create ")) << staged.error();
    EXPECT_TRUE(staged.error().ends_with(": Is a directory (os error 21)")) << staged.error();
  }
  // Afterwards work/cache holds no entry at all, not even not-yet, so nothing was written beside
  // the cache or above it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path() / "cache"), fs::directory_iterator()), 0);
}

TEST_F(LocalStaging, ADryRunReadsAndCreatesNothing) {
  // Its source does not exist and its size is unknown (0); a dry run never opens it, so this does
  // not fail.
  Artifact unknown{"u-boot image", (sources / "never.bin").string(), "u-boot-rockchip.bin",
                   std::nullopt,   Origin::local(sources.string()),  0};
  Artifact known = unknown;
  known.label = "/home seed";
  known.size = 3u << 20;
  Stage stage(true, cache.string());
  const auto staged = stage_artifacts(stage.context(), {unknown, known}, stage.progress);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(staged->keep);
  EXPECT_TRUE(staged->entries.empty());
  // The header shows 0 + 3 MiB = 3.0 MiB: the unknown size adds nothing to the total.
  EXPECT_EQ(stage.sink.lines(),
            (Strings{fmt::format("[dry-run] would verify 2 artifact(s), 3.0 MiB total, into {}", cache.string()),
                     "[dry-run] verifying u-boot image", "[dry-run] verifying /home seed"}));
  // The unknown-size artifact's phase is weighed as 64 MiB in the progress, and the known one's 3
  // MiB is the current phase.
  EXPECT_EQ(stage.progress.done(), 64u << 20);
  EXPECT_EQ(stage.progress.current(), 3u << 20);
  // Not even the cache's parent is made.
  EXPECT_FALSE(fs::exists(cache.parent_path()));
}

class ServedStaging : public LocalStaging {
 protected:
  test::HttpServer server;

  // Publishes the body at the path on the local server. Returns an artifact with the body's URL,
  // digest and size, and the path's last component as its staged name.
  Artifact served(std::string label, const std::string& path, const std::string& body) {
    server.put(path, body);
    return Artifact{std::move(label),       server.url(path), fs::path(path).filename().string(),
                    test::sha256_hex(body), Origin::server(), body.size()};
  }
};

TEST_F(ServedStaging, DownloadsAreHashedAsTheyArrive) {
  // Three full chunks and 17 bytes more, so the last chunk is partial. A single request shows the
  // digest is taken while the bytes arrive, without downloading them a second time.
  const std::string body = body_of(3 * staging_chunk + 17);
  Stage stage(false, cache.string());
  auto staged =
      stage_artifacts(stage.context(), {served("/home seed", "/rootfs/42/home_42_pack.zst", body)}, stage.progress);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::slurp(cache / "home_42_pack.zst"), body);
  EXPECT_TRUE(contains(stage.sink.lines(), "/home seed: sha256 verified"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServedStaging, ServerFaultsEndStagingAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::string error_start;
  };
  test::Reply error_status;
  error_status.status = 503;
  test::Reply changed;  // the published digest is of another body
  test::Reply longer;
  longer.extra_bytes = 5;
  test::Reply cut;
  // Breaks the body after 1000 bytes, with its range reply set to Unsatisfiable.
  cut.break_after = 1000;
  cut.range = test::RangeReply::Unsatisfiable;
  const std::string body = body_of(64 * 1024);
  const Case cases[] = {
      {"status", error_status, "GET "},
      {"cut_body", cut, "stage "},
      {"longer_than_published", longer, "stage "},
  };
  for (const auto& c : cases) {
    const std::string path = fmt::format("/{}/pack.zst", c.name);
    Artifact artifact = served("Minimal (full)", path, body);
    // The same fault is queued for five requests in a row, so repeated requests to the path meet
    // it too.
    server.script(path, {c.reply, c.reply, c.reply, c.reply, c.reply});
    Stage stage(false, cache.string());
    const auto staged = stage_artifacts(stage.context(), {artifact}, stage.progress);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_TRUE(staged.error().starts_with(c.error_start)) << c.name << ": " << staged.error();
    // A failed download leaves no partial file at the staged name.
    EXPECT_FALSE(fs::exists(cache / "pack.zst")) << c.name;
  }
  Artifact other = served("Minimal (full)", "/changed/pack.zst", body);
  // The server sends the body intact, but the artifact claims the digest of the body plus "!". The
  // mismatch is reported with the digest of what came.
  other.sha256 = test::sha256_hex(body + "!");
  Stage stage(false, cache.string());
  const auto staged = stage_artifacts(stage.context(), {other}, stage.progress);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), fmt::format("sha256 mismatch for Minimal (full): got {}, want {}", test::sha256_hex(body),
                                        test::sha256_hex(body + "!")));
}

TEST(UseStagedCopy, PointsAtTheCopyAndKeepsDigestAndSize) {
  StagedArtifacts staged("/run/cache", true);
  staged.entries = {{"https://x/u-boot.bin", "/run/cache/u-boot-rockchip.bin"},
                    {"/media/sdb1/home_42_pack.zst", "/run/cache/home_42_pack.zst"},
                    {"https://x/minimal_42_stock_pack.zst", "/run/cache/minimal_42_stock_pack.zst"}};
  UbootBuild uboot;
  uboot.image_url = "https://x/u-boot.bin";
  uboot.sha256 = "aa";
  uboot.size = 9;
  std::optional<ImageRef> menu = ImageRef{"https://x/not-staged.itb", "bb", Origin::server(), 3};
  std::optional<ImageRef> recovery;
  SnapshotBuild snapshot;
  snapshot.home_seed = ImageRef{"/media/sdb1/home_42_pack.zst", "cc", Origin::media("sdb1", "/media/sdb1"), 5};
  // The incremental pack's location is the u-boot URL, so it is switched to u-boot's copy: the
  // match is by location alone.
  snapshot.profiles = {SnapshotProfile{"minimal", "42",
                                       ImageRef{"https://x/minimal_42_stock_pack.zst", "dd", Origin::server(), 6},
                                       ImageRef{"https://x/u-boot.bin", std::nullopt, Origin::server(), 0}}};
  use_staged_copies(staged, uboot, menu, recovery, snapshot);

  // A staged reference gets the copy's path and a local origin of the cache directory, and keeps
  // its digest and size. The menu, whose URL was not staged, and the empty recovery stay as they
  // were.
  EXPECT_EQ(uboot.image_url, "/run/cache/u-boot-rockchip.bin");
  EXPECT_EQ(uboot.origin, Origin::local("/run/cache"));
  EXPECT_EQ(uboot.sha256, "aa");
  EXPECT_EQ(uboot.size, 9u);
  EXPECT_EQ(menu, (ImageRef{"https://x/not-staged.itb", "bb", Origin::server(), 3}));
  EXPECT_EQ(recovery, std::nullopt);
  EXPECT_EQ(snapshot.home_seed, (ImageRef{"/run/cache/home_42_pack.zst", "cc", Origin::local("/run/cache"), 5}));
  EXPECT_EQ(snapshot.profiles[0].full_pack,
            (ImageRef{"/run/cache/minimal_42_stock_pack.zst", "dd", Origin::local("/run/cache"), 6}));
  EXPECT_EQ(snapshot.profiles[0].incremental_pack,
            (ImageRef{"/run/cache/u-boot-rockchip.bin", std::nullopt, Origin::local("/run/cache"), 0}));
}

class Unpacking : public testing::Test {
 protected:
  test::TempDir work;
  const fs::path cache = work / "cache";
  const fs::path archive = work / "media" / "brannixos-2025.01.tar.zst";

  // Writes a fixture bundle archive named brannixos-2025.01.tar.zst and opens it against the
  // cache.
  LocalBundle archive_bundle() {
    fs::create_directories(archive.parent_path());
    test::write_bundle_archive(archive, test::BundleSpec{});
    auto bundle = LocalBundle::from_archive(archive.string(), cache.string());
    // A throw, because an ASSERT cannot return from a function that returns a value.
    if (!bundle)
      throw std::runtime_error("the fixture archive does not open");
    return *bundle;
  }
};

// A directory bundle has no archive, so its size counts as 0. The step logs nothing and adds no
// progress.
TEST_F(Unpacking, ADirectoryBundleHasNoUnpackPhase) {
  test::write_bundle_dir(work / "dir", test::BundleSpec{});
  const auto bundle = LocalBundle::from_dir((work / "dir").string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(archive_size(*bundle), 0u);
  Stage stage(false, cache.string());
  EXPECT_TRUE(unpack_bundle_step(stage.context(), *bundle, stage.progress));
  EXPECT_TRUE(stage.sink.lines().empty());
  EXPECT_EQ(stage.progress.current(), 0u);
}

TEST_F(Unpacking, UnpacksIntoAFreshDirectory) {
  if (!test::in_private_mount_namespace())
    return rerun_in_own_pid_namespace();
  const LocalBundle bundle = archive_bundle();
  const std::uint64_t size = fs::file_size(archive);
  EXPECT_EQ(archive_size(bundle), size);
  const fs::path dir = cache / "brannixos-2025.01";
  // The unpack folder is the archive's name without .tar.zst, inside the cache.
  ASSERT_EQ(bundle.location.path, dir.string());

  // A dry run logs what it would do, moves the progress by the whole archive size and makes no
  // cache.
  Stage dry(true, cache.string());
  ASSERT_TRUE(unpack_bundle_step(dry.context(), bundle, dry.progress));
  EXPECT_EQ(dry.sink.lines(),
            (Strings{"unpacking " + archive.string(), fmt::format("[dry-run] would unpack {} (~{}) into {}/",
                                                                  archive.string(), format_size(size), dir.string())}));
  EXPECT_EQ(dry.progress.current(), size);
  EXPECT_FALSE(fs::exists(cache));

  // Kept, as with --keep-cache, so that the next unpack finds it.
  for (int run = 0; run < 2; ++run) {
    Stage stage(false, cache.string(), true);
    const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
    ASSERT_TRUE(unpacked) << run;
    const auto lines = stage.sink.lines();
    EXPECT_EQ(lines.front(), "unpacking " + archive.string());
    EXPECT_TRUE(lines.back().starts_with("unpacked ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" into " + dir.string() + "/")) << lines.back();
    EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    // A file an earlier run left (a layout override) is gone after the next unpack.
    EXPECT_FALSE(fs::exists(dir / "brannixos" / "brannix-one" / "btrfs-layout.toml")) << run;
    work.write("cache/brannixos-2025.01/brannixos/brannix-one/btrfs-layout.toml", "label = \"stale\"\n");
  }
}

// An earlier unpack of the archive is the installer's own: it goes before
// the free space is measured, so a cache that holds one unpack is enough.
TEST_F(Unpacking, AnEarlierUnpackDoesNotCountAgainstTheSpace) {
  if (test::in_private_mount_namespace()) {
    const fs::path small = "/run/small-cache";
    fs::create_directories(small);
    // An 80 MiB tmpfs with 40 MiB already taken by an earlier unpack. If that unpack counted, only
    // about 40 MiB would be free, below the 64 MiB headroom alone; cleared first, the fresh unpack
    // fits.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=80m"), 0) << strerror(errno);
    fs::create_directories(archive.parent_path());
    test::write_bundle_archive(archive, test::BundleSpec{});
    auto bundle = LocalBundle::from_archive(archive.string(), small.string());
    ASSERT_TRUE(bundle);
    // The earlier unpack, marked as the installer's, takes half the cache.
    const fs::path dir = bundle->location.path;
    fs::create_directories(dir);
    // The temporary ofstream creates the marker as an empty file and closes it at once.
    std::ofstream(dir / ".brannixos-unpacked");
    std::ofstream(dir / "big.bin") << std::string(40u << 20, 'x');
    Stage stage(false, small.string());
    const auto unpacked = unpack_bundle_step(stage.context(), *bundle, stage.progress);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    return;
  }
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::rerun_in_private_mount_namespace();
}

TEST_F(Unpacking, ADirectoryTheInstallerDidNotMakeIsNeverCleared) {
  const LocalBundle bundle = archive_bundle();
  // Without the marker the folder is not the installer's, so the unpack refuses and the file in it
  // stays.
  work.write("cache/brannixos-2025.01/precious.txt", "mine");
  Stage stage(false, cache.string());
  const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), fmt::format("{} already holds files the installer did not unpack; remove them or pass "
                                          "--cache-dir elsewhere",
                                          bundle.location.path));
  EXPECT_EQ(test::slurp(cache / "brannixos-2025.01" / "precious.txt"), "mine");
}

TEST_F(Unpacking, AFailedUnpackLeavesNoDirectory) {
  LocalBundle bundle = archive_bundle();
  // Cut the archive inside its compressed stream.
  const std::string whole = test::slurp(archive);
  work.write("media/brannixos-2025.01.tar.zst", whole.substr(0, whole.size() / 2));
  Stage stage(false, cache.string());
  const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
  ASSERT_FALSE(unpacked);
  EXPECT_FALSE(fs::exists(bundle.location.path));
  // The cache the unpack made goes with it.
  EXPECT_FALSE(fs::exists(cache));
}

// The unpack is staging of the install that made it: it goes when the
// install ends, and so does a cache directory the unpack made, unless the
// cache is kept; a cache that was there stays with what else it holds.
TEST_F(Unpacking, TheUnpackGoesWithTheInstallUnlessTheCacheIsKept) {
  const LocalBundle bundle = archive_bundle();
  const fs::path dir = bundle.location.path;
  struct Case {
    const char* name;
    bool keep;
    bool cache_there;
  };
  for (const Case& c : {Case{"made", false, false}, Case{"kept", true, false}, Case{"there before", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each round starts with no cache.
    fs::remove_all(cache);
    if (c.cache_there)
      work.write("cache/notes.txt", "mine");
    {
      Stage stage(false, cache.string(), c.keep);
      // The unpacked result ends at the closing brace. After that, the unpack folder remains only
      // with keep, and the cache remains only with keep or when it held notes.txt before.
      const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
      ASSERT_TRUE(unpacked);
      EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    }
    EXPECT_EQ(fs::exists(dir / "manifest.json"), c.keep);
    EXPECT_EQ(fs::exists(cache), c.keep || c.cache_there);
    if (c.cache_there) {
      EXPECT_EQ(test::slurp(cache / "notes.txt"), "mine");
    }
  }
}

// Before an unpack, every unpack the installer made in the cache goes,
// whatever archive it came from: only one needs the room. A directory it
// did not make stays, and so does one behind a link; a dry run removes
// nothing.
TEST_F(Unpacking, EarlierUnpacksOfOtherArchivesGoFirst) {
  if (!test::in_private_mount_namespace())
    return rerun_in_own_pid_namespace();
  const LocalBundle bundle = archive_bundle();
  work.write("cache/brannixos-2024.12/.brannixos-unpacked", "");
  work.write("cache/brannixos-2024.12/profile-packs/big.zst", std::string(1u << 20, 'x'));
  work.write("cache/notes/today.txt", "mine");
  work.write("elsewhere/unpacked/.brannixos-unpacked", "");
  work.write("elsewhere/unpacked/file", "f");
  // A link in the cache to a marked unpack elsewhere: the link and the files behind it must
  // survive.
  fs::create_directory_symlink(work / "elsewhere/unpacked", cache / "linked");

  Stage dry(true, cache.string());
  ASSERT_TRUE(unpack_bundle_step(dry.context(), bundle, dry.progress));
  EXPECT_TRUE(fs::exists(cache / "brannixos-2024.12/profile-packs/big.zst"));

  // None goes while another installer lives, and nothing is unpacked.
  const std::string refused = test::in_a_child([&] {
    Stage stage(false, cache.string());
    const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
    return unpacked ? "unpacked" : unpacked.error();
  });
  EXPECT_EQ(refused, another_installer_message(std::to_string(::getpid())));
  EXPECT_TRUE(fs::exists(cache / "brannixos-2024.12/profile-packs/big.zst"));
  EXPECT_FALSE(fs::exists(fs::path(bundle.location.path) / "manifest.json"));

  // Only the marked folder of the other archive goes. Notes, which has no marker, and the link
  // both stay, and the new unpack is made.
  Stage stage(false, cache.string());
  const auto unpacked = unpack_bundle_step(stage.context(), bundle, stage.progress);
  ASSERT_TRUE(unpacked);
  EXPECT_FALSE(fs::exists(cache / "brannixos-2024.12"));
  EXPECT_TRUE(contains(stage.sink.lines(),
                       fmt::format("removing {} unpacked by an earlier run", (cache / "brannixos-2024.12").string())));
  EXPECT_EQ(test::slurp(cache / "notes/today.txt"), "mine");
  EXPECT_EQ(test::slurp(work / "elsewhere/unpacked/file"), "f");
  EXPECT_TRUE(fs::is_symlink(cache / "linked"));
  EXPECT_TRUE(fs::exists(fs::path(bundle.location.path) / "manifest.json"));
}

// Archives changed after they were made, or cut short after their
// manifest: each is listed from its manifest alone, and its unpack fails
// with its line and leaves nothing in the cache.
TEST_F(Unpacking, ArchivesThatHoldAFileTwiceOrAreCutAreListedAndRefused) {
  const test::BundleSpec spec;
  const std::string manifest = test::bundle_manifest_json(spec);
  const std::string layout = "brannixos/brannix-one/btrfs-layout.toml";
  const std::string artifact = test::bundle_paths(spec).front();
  // The message for a duplicate entry: the archive's path, then the entry's path.
  const std::string twice = "{}: {} occurs twice; the archive was changed after it was made";
  struct Case {
    const char* name;
    // Entries after the manifest and the artifacts.
    std::function<void(test::TarWriter&)> more;
    std::string error;  // "{}" for the archive's path
    std::string path;   // the path it names after the archive's
    bool cut = false;   // the copy ends after the manifest's entry
  };
  const std::vector<Case> cases = {
      {"the manifest twice", [&](test::TarWriter& tar) { tar.file("manifest.json", manifest); }, twice,
       "manifest.json"},
      {"the layout twice",
       [&](test::TarWriter& tar) {
         tar.file(layout, "label = \"ONE\"\n");
         tar.file(layout, "label = \"TWO\"\n");
       },
       twice, layout},
      {"an artifact twice", [&](test::TarWriter& tar) { tar.file(artifact, "changed"); }, twice, artifact},
      {"a link under the manifest's name", [&](test::TarWriter& tar) { tar.symlink("manifest.json", artifact); }, twice,
       "manifest.json"},
      {"a link under the layout's name", [&](test::TarWriter& tar) { tar.symlink(layout, "../../manifest.json"); },
       "{}: {} is not a regular file", layout},
      // The archive layer's own line for a stream that stops early.
      {"cut after the manifest", [](test::TarWriter&) {}, "read {}: zstd: input ends inside a frame", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TarWriter tar;
    tar.file("manifest.json", manifest);
    // The entry count after the manifest marks where the cut copy ends, so the manifest's entry
    // survives whole.
    const std::size_t after_manifest = tar.entries().size();
    for (const auto& path : test::bundle_paths(spec))
      tar.file(path, test::artifact_content(path));
    c.more(tar);
    fs::create_directories(archive.parent_path());
    if (c.cut)
      work.write("media/brannixos-2025.01.tar.zst", test::zstd_cut_after(tar.finish(), after_manifest));
    else
      test::write_tar_zst(archive, tar.finish());

    // Listing reads only the manifest, so every case lists and opens.
    const auto listed = LocalBundle::from_archive(archive.string(), cache.string());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "2025.01-42");
    EXPECT_TRUE(open_bundle(*listed, "generic"));
    Stage stage(false, cache.string());
    const auto unpacked = unpack_bundle_step(stage.context(), *listed, stage.progress);
    ASSERT_FALSE(unpacked);
    // fmt ignores an argument the format string does not use, so the cut case's empty path drops
    // out of its one-placeholder message.
    EXPECT_EQ(unpacked.error(), fmt::format(fmt::runtime(c.error), archive.string(), c.path));
    EXPECT_FALSE(fs::exists(cache));
  }
}

// Counts the progress reports of an unpack and asks for the stop at the
// second one, as the signal thread would while the archive unpacks.
class StoppingSink final : public InstallSink {
 public:
  explicit StoppingSink(Stop& stop) : stop_(stop) {}
  void log(std::string) override {}
  // The second progress report requests the stop with SIGTERM. Later reports are counted in
  // after_the_stop, to show how far the unpack went after the stop.
  void set_progress(float) override {
    if (++reports == 2)
      stop_.request(SIGTERM);
    else if (reports > 2)
      ++after_the_stop;
  }
  int reports = 0;
  int after_the_stop = 0;

 private:
  Stop& stop_;
};

// A stop ends a long unpack at the next chunk, and what it wrote goes.
TEST_F(Unpacking, AnInterruptionEndsTheUnpackAtTheNextChunk) {
  fs::create_directories(archive.parent_path());
  test::BundleSpec spec;
  // Bytes that do not compress, so that the archive's size (the phase's
  // total) grows with every chunk unpacked.
  spec.extra_files["big.bin"] = test::incompressible_bytes(8u << 20);
  test::write_bundle_archive(archive, spec);
  auto bundle = LocalBundle::from_archive(archive.string(), cache.string());
  ASSERT_TRUE(bundle);
  Options options;
  options.dry_run = false;
  options.cache_dir = cache.string();
  Stop stop;
  StoppingSink sink(stop);
  Progress progress{1u << 30};
  // The context's stop is the same Stop the sink requests.
  const auto unpacked = unpack_bundle_step(InstallContext{options, sink, &stop}, *bundle, progress);
  ASSERT_FALSE(unpacked);
  // 15 is SIGTERM's number on Linux.
  EXPECT_EQ(unpacked.error(), "interrupted by signal 15");
  EXPECT_GE(sink.reports, 2);
  // At most one more report after the stop: the unpack ends at the next chunk.
  EXPECT_LE(sink.after_the_stop, 1);
  // The partial unpack and the cache made for it are both removed.
  EXPECT_FALSE(fs::exists(bundle->location.path));
  // No empty cache directory is left behind either.
  EXPECT_FALSE(fs::exists(cache));
}

// --- the installer's own cache under /run ---

// In a private mount namespace, over an empty tmpfs /run: the default
// cache, and /run/elsewhere, someone else's folder that holds a file of a
// staged name.
void on_an_empty_run(const std::function<void()>& body) {
  if (test::in_private_mount_namespace()) {
    // A tmpfs over /run inside the re-run's private mount namespace, so the default cache starts
    // absent and the machine's /run is not touched.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "size=128m"), 0) << strerror(errno);
    fs::create_directories("/run/elsewhere");
    // A file under a staged name in someone else's folder; it must still read keep-me at the end.
    std::ofstream("/run/elsewhere/u-boot-rockchip.bin") << "keep-me";
    body();
    return;
  }
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::rerun_in_private_mount_namespace();
}

// The default cache is a link to a folder elsewhere: the clearing of an
// earlier attempt's copies removes nothing there, and staging writes into
// a real /run/brannixos-cache made in the link's place.
TEST_F(LocalStaging, TheDefaultCacheThatIsALinkIsReplacedAndWhatItLedToIsUntouched) {
  on_an_empty_run([&] {
    // Unlike a --cache-dir the person names, a link at the default cache is not written through.
    fs::create_symlink("/run/elsewhere", default_cache_dir);
    const std::string uboot = body_of(3000, 'u');
    std::vector<Artifact> list = {local_artifact("u-boot image", source("board.bin", uboot), uboot)};
    list[0].file_name = "u-boot-rockchip.bin";
    Stage stage(false, std::string(default_cache_dir));
    // The clearing finds no leftover behind the link: keep-me stays and nothing is logged.
    EXPECT_TRUE(clear_staged_leftovers(stage.context(), list));
    EXPECT_EQ(stage.sink.lines(), Strings{});
    EXPECT_EQ(test::slurp("/run/elsewhere/u-boot-rockchip.bin"), "keep-me");

    const auto staged = stage_artifacts(stage.context(), list, stage.progress);
    ASSERT_TRUE(staged) << staged.error();
    // The link was replaced by a real folder that holds the copy, and /run/elsewhere still has
    // only its own file.
    EXPECT_EQ(fs::symlink_status(default_cache_dir).type(), fs::file_type::directory);
    EXPECT_EQ(test::slurp(fs::path(default_cache_dir) / "u-boot-rockchip.bin"), uboot);
    EXPECT_EQ(test::entries_of("/run/elsewhere"), Strings{"u-boot-rockchip.bin"});
    EXPECT_EQ(test::slurp("/run/elsewhere/u-boot-rockchip.bin"), "keep-me");
  });
}

// An archive's unpack folder in the cache, or the default cache itself, is
// a link to a folder elsewhere: the archive is unpacked into a real folder
// made in the link's place, and nothing lands in the folder elsewhere.
TEST_F(Unpacking, ALinkAtTheUnpackFolderOrTheCacheIsReplacedAndNothingUnpacksElsewhere) {
  on_an_empty_run([&] {
    const fs::path own(default_cache_dir);
    for (const bool cache_is_link : {false, true}) {
      SCOPED_TRACE(cache_is_link ? "the cache is a link" : "the unpack folder is a link");
      // remove_all removes a link itself, not what it leads to, so each round starts with no
      // default cache while /run/elsewhere keeps its file.
      fs::remove_all(own);
      fs::create_directories(archive.parent_path());
      test::write_bundle_archive(archive, test::BundleSpec{});
      auto bundle = LocalBundle::from_archive(archive.string(), own.string());
      ASSERT_TRUE(bundle);
      const fs::path dir = bundle->location.path;
      ASSERT_EQ(dir, own / "brannixos-2025.01");
      // The first round links the unpack folder, the second links the cache itself.
      if (cache_is_link) {
        fs::create_symlink("/run/elsewhere", own);
      } else {
        fs::create_directories(own);
        fs::create_symlink("/run/elsewhere", dir);
      }
      Stage stage(false, own.string(), true);
      const auto unpacked = unpack_bundle_step(stage.context(), *bundle, stage.progress);
      ASSERT_TRUE(unpacked) << unpacked.error();
      EXPECT_EQ(fs::symlink_status(own).type(), fs::file_type::directory);
      EXPECT_EQ(fs::symlink_status(dir).type(), fs::file_type::directory);
      EXPECT_TRUE(fs::exists(dir / "manifest.json"));
      // In neither round was anything unpacked into /run/elsewhere.
      EXPECT_EQ(test::entries_of("/run/elsewhere"), Strings{"u-boot-rockchip.bin"});
    }
  });
}

}  // namespace
}  // namespace brannix
