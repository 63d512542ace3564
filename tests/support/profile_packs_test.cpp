// Real profile packs: the fixture program's --real-packs bundle opens like
// any bundle, with Minimal's full pack, the extras' incremental packs and
// the /home seed, each a zstd-compressed Btrfs send stream whose size and
// digest the manifest lists.

#include "support/profile_packs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/archive/zstd_reader.hpp"
#include "core/base/reader.hpp"
#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "support/bundle_fixture.hpp"
#include "support/temp_dir.hpp"

// Declared here so the fixture program can be handed this process's own environment through
// posix_spawn below.
extern char** environ;

namespace brannix {
namespace {

// Runs the fixture program named by BRANNIX_BUNDLE_FIXTURE with `args`, inserting that path as
// argv[0], and returns its exit code. It returns -1 when the spawn or waitpid fails or the program
// ends by a signal. The argv pointers point into `args`' strings, which live until this function
// returns.
int run_fixture(std::vector<std::string> args) {
  args.insert(args.begin(), BRANNIX_BUNDLE_FIXTURE);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first bytes of a pack after decompression.
std::string stream_head(const std::string& path) {
  auto file = open_file(path);
  if (!file)
    return "open: " + file.error();
  auto decoder = ZstdReader::create(std::move(*file));
  if (!decoder)
    return "zstd: " + decoder.error();
  // 13 bytes, the length of the send-stream magic the test compares against, including its
  // terminating NUL.
  std::string head(13, '\0');
  auto n = (*decoder)->read(head.data(), head.size());
  if (!n)
    return "read: " + n.error();
  // A stream shorter than 13 bytes shrinks the head, so the comparison fails rather than matching
  // the padding zeros.
  head.resize(*n);
  return head;
}

TEST(RealPacks, TheFixtureProgramShipsSendStreams) {
  // Skips rather than fails where packs cannot be built, for example when not run as root or a
  // tool is missing.
  if (const auto reason = test::profile_packs_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir dir("brannix-real-packs");
  const std::string out = dir.str() + "/bundle";
  ASSERT_EQ(run_fixture({"--build-number", "7", "--profile", "Minimal", "--profile", "desktop", "--profile", "dev",
                         "--real-packs", out}),
            0);
  const auto local = LocalBundle::from_dir(out);
  ASSERT_TRUE(local);
  const auto opened = open_bundle(*local, "generic");
  ASSERT_TRUE(opened) << opened.error();
  const auto& profiles = opened->snapshot.profiles;
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].name, "Minimal");
  EXPECT_EQ(profiles[0].build, "7");
  // Minimal, the first profile, must carry a full pack and no incremental one; the loop below
  // checks the reverse for every later profile.
  ASSERT_TRUE(profiles[0].full_pack);
  EXPECT_FALSE(profiles[0].incremental_pack);
  for (std::size_t i = 1; i < profiles.size(); ++i) {
    EXPECT_FALSE(profiles[i].full_pack) << profiles[i].name;
    ASSERT_TRUE(profiles[i].incremental_pack) << profiles[i].name;
  }
  ASSERT_TRUE(opened->snapshot.home_seed);

  std::vector<ImageRef> packs = {*profiles[0].full_pack, *profiles[1].incremental_pack, *profiles[2].incremental_pack,
                                 *opened->snapshot.home_seed};
  for (const auto& pack : packs) {
    EXPECT_EQ(stream_head(pack.location), std::string("btrfs-stream\0", 13)) << pack.location;
    // The digest and size the manifest lists must match the very file the bundle points at.
    EXPECT_EQ(pack.sha256, test::sha256_hex(test::slurp(pack.location))) << pack.location;
    EXPECT_EQ(pack.size, std::filesystem::file_size(pack.location)) << pack.location;
  }
  // An incremental pack carries only what differs from Minimal.
  EXPECT_LT(profiles[1].incremental_pack->size * 10, profiles[0].full_pack->size);
}

TEST(RealPacks, BadNamesAreRefusedBeforeAnythingIsBuilt) {
  test::TempDir dir("brannix-real-packs");
  // Each of these names must make build_profile_packs throw.
  for (const char* name : {"", "..", "a/b", "it's"}) {
    test::PacksSpec spec = test::standard_packs({name}, "1");
    EXPECT_THROW((void)test::build_profile_packs(dir.path() / "out", spec), std::runtime_error) << name;
  }
  test::PacksSpec later_parent = test::standard_packs({"minimal", "desktop"}, "1");
  // A root may only name an earlier root as its parent; here index 0 names index 1, so the build
  // must throw.
  later_parent.roots[0].parent = 1;
  EXPECT_THROW((void)test::build_profile_packs(dir.path() / "out", later_parent), std::runtime_error);
  // A refused spec builds nothing, so not even the output directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace brannix
