// The fixture program makes bundles that the bundle code reads.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "core/catalog/catalog.hpp"
#include "support/temp_dir.hpp"

// Handed to posix_spawn so that the fixture program runs with the test's own environment.
extern char** environ;

namespace brannix {
namespace {

// Runs the program in `cwd` when given, as the demo script does from its
// own directory.
int run_fixture(std::vector<std::string> args, const std::string& cwd = {}) {
  // The fixture's path becomes argv[0] and is also the path posix_spawn runs, so callers pass only
  // the arguments.
  args.insert(args.begin(), BRANNIX_BUNDLE_FIXTURE);
  // The pointers point into the strings of `args`, which stays alive until the spawn returns; the
  // trailing nullptr ends the list, as exec requires.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so a test sees only the exit status.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Without a `cwd`, the child runs in the test's working directory.
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The actions are released whether or not the spawn worked; nothing reads them after posix_spawn
  // returns.
  posix_spawn_file_actions_destroy(&actions);
  // -1 lies outside the 0 to 255 range of exit statuses, so a failed spawn or wait cannot pass for
  // any exit code a test expects.
  if (spawned != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  // A child that died from a signal also gives -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FixtureProgram, MakesBundlesTheInstallerOpens) {
  test::TempDir dir("brannix-fixture");
  ASSERT_EQ(run_fixture({"--version", "2025.04", "--build-number", "7", "--board", "brannix-one", "--board", "generic",
                         "--profile", "minimal", "--profile", "desktop", dir.str() + "/demo.tar.zst"}),
            0);
  // The archive is unpacked into the cache directory inside the same temporary directory, so all
  // of it is removed with `dir`.
  const auto archived = LocalBundle::from_archive(dir.str() + "/demo.tar.zst", dir.str() + "/cache");
  ASSERT_TRUE(archived);
  // The bundle's name joins the version and the build number: "2025.04" and "7" give "2025.04-7".
  EXPECT_EQ(archived->name, "2025.04-7");
  const auto opened = open_bundle(*archived, "brannix-one");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->uboot_board, "brannix-one");
  EXPECT_TRUE(opened->bootmenu && opened->recovery && opened->snapshot.home_seed);
  ASSERT_EQ(opened->snapshot.profiles.size(), 2u);
  EXPECT_EQ(opened->snapshot.profiles[0].build, "7");
  // What an install takes: Minimal's full pack, the extra's incremental one.
  EXPECT_TRUE(opened->snapshot.profiles[0].full_pack);
  EXPECT_TRUE(opened->snapshot.profiles[1].incremental_pack);

  // With only an output path and no options, the program makes a directory bundle from its
  // defaults, which the rock-4d board must be able to open.
  ASSERT_EQ(run_fixture({dir.str() + "/demo-dir"}), 0);
  const auto directory = LocalBundle::from_dir(dir.str() + "/demo-dir");
  ASSERT_TRUE(directory);
  EXPECT_TRUE(open_bundle(*directory, "rock-4d"));

  // Bare names, written into the working directory.
  ASSERT_EQ(run_fixture({"--version", "2025.05", "bare.tar.zst"}, dir.str()), 0);
  const auto bare = LocalBundle::from_archive(dir.str() + "/bare.tar.zst", dir.str() + "/cache");
  ASSERT_TRUE(bare);
  // No --build-number was given, and the name ends in 42; that is the build number the test
  // expects the program to pick by default.
  EXPECT_EQ(bare->name, "2025.05-42");
  ASSERT_EQ(run_fixture({"bare-dir"}, dir.str()), 0);
  EXPECT_TRUE(LocalBundle::from_dir(dir.str() + "/bare-dir"));

  // A build number that is not a number, and a run with no output path at all, must both end with
  // exit status 2.
  EXPECT_EQ(run_fixture({"--build-number", "x", dir.str() + "/bad"}), 2);
  EXPECT_EQ(run_fixture({}), 2);
}

// --catalog: an image server's tree that the catalog code lists and
// resolves for the boards given, with the profiles' packs.
TEST(FixtureProgram, MakesACatalogOfCustomBuilds) {
  test::TempDir dir("brannix-fixture");
  ASSERT_EQ(run_fixture({"--catalog", "--build-number", "7", "--board", "brannix-one", "--profile", "minimal",
                         "--profile", "desktop", dir.str() + "/catalog"}),
            0);
  // The catalog is read as if from media: a device path together with the directory holding the
  // tree.
  const auto source = CatalogSource::media("/dev/sdz1", dir.str() + "/catalog");
  const auto types = read_server_device_types(source);
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(*types, (std::vector<std::string>{"brannix-one"}));
  const auto uboot = list_uboot_builds(source, "brannix-one", 100);
  ASSERT_EQ(uboot.size(), 1u);
  const auto resolved = resolve_uboot_build(uboot[0]);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->bootmenu);
  // Each tuple gives the image kind, its file name and the word that picks the resolver below, so
  // that one loop checks both the bootmenu and the recovery trees.
  for (const auto& [kind, file, word] : {std::tuple{"torvik-bootmenu", "bootmenu-torvik.itb", "bootmenu"},
                                         std::tuple{"torvik-recovery", "recovery-torvik.itb", "recovery"}}) {
    const auto builds = list_image_builds(source, kind, file, word, "brannix-one", 100);
    ASSERT_EQ(builds.size(), 1u) << kind;
    const auto image = word == std::string("bootmenu") ? resolve_bootmenu_build(builds[0])
                                                        : resolve_recovery_build(builds[0]);
    EXPECT_TRUE(image) << image.error();
  }
  const auto snapshots = list_snapshot_builds(source, 100);
  ASSERT_EQ(snapshots.size(), 1u);
  const auto packs = load_snapshot_packs(snapshots[0]);
  ASSERT_TRUE(packs) << packs.error();
  // The snapshot's number is the one passed with --build-number.
  EXPECT_EQ(packs->number, 7u);
  ASSERT_EQ(packs->profiles.size(), 2u);
  EXPECT_EQ(packs->profiles[0].name, "minimal");
  EXPECT_TRUE(packs->profiles[0].full_pack);
  EXPECT_TRUE(packs->profiles[1].incremental_pack);
  EXPECT_TRUE(packs->home_seed);

  // --catalog together with --real-packs is refused with exit status 2.
  EXPECT_EQ(run_fixture({"--catalog", "--real-packs", dir.str() + "/both"}), 2);
}

}  // namespace
}  // namespace brannix
