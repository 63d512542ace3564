/*
 * Runs the brannix-http-serve helper as a child process and checks it from outside. The first line
 * the helper prints is its base URL. It serves a directory tree with injected faults and writes a
 * request log, and with --bucket it also answers the listing calls that the channel and bundle
 * lookups make. Runner owns the child for one test and ends it by closing the child's input.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/bundle/bucket.hpp"
#include "core/fetch/fetch.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace brannix {
namespace {

// brannix-http-serve with its standard input and output on pipes; closing
// its input ends it.
class Runner {
 public:
  explicit Runner(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec. The dup2 actions give the child copies on descriptors 0 and 1,
    // which dup2 leaves without close-on-exec, so only those two reach the child.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), BRANNIX_HTTP_SERVE);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, input_ is the only write end of the child's stdin, so
    // closing it gives the child end of file. A read on output_ returns 0 once the child has
    // exited.
    input_ = in[1];
    output_ = out[0];
  }

  // Closing input first is what ends the child; waitpid then blocks until it exits, so the test
  // never finishes with the server still running.
  ~Runner() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }

  // Reads one byte at a time up to the newline, which is dropped. On end of file or an error it
  // returns what was read so far, possibly an empty string.
  std::string line() {
    std::string out;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n')
      out.push_back(c);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST(HttpServeRunner, ServesATreeWithFaultsAndLogsRequests) {
  test::TempDir dir;
  const std::string body(5000, 'r');
  dir.write("root/boards/x/file.bin", body);
  const std::string log = (dir / "requests.log").string();
  // The 5000-byte body is cut after 1000 bytes, so the client has to resume; the checks below
  // expect one resume and a logged Range request from byte 1000.
  Runner runner({"--root", (dir / "root").string(), "--log", log, "--break-after", "1000", "--faults-first", "1"});
  const std::string base = runner.line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  auto reader = http_get(base + "/boards/x/file.bin");
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  char buffer[700];
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, body);
  // Exactly one resume: after the break the reader picked up where it stopped and got the rest in
  // one go.
  EXPECT_EQ(reader->resumes(), 1);
  EXPECT_EQ(read_location(base + "/boards/x/none").error(),
            "GET " + base + "/boards/x/none: The requested URL returned error: 404");

  const std::string logged = test::slurp(log);
  EXPECT_NE(logged.find("GET /boards/x/file.bin\n"), std::string::npos) << logged;
  // The resumed request asks for the body from the break onward, and the log records its header
  // indented under the request line.
  EXPECT_NE(logged.find("  Range: bytes=1000-\n"), std::string::npos) << logged;
}

// With --bucket the tree is also a bucket: its channels and their bundle
// directories are listed as the installer lists them, and the files are
// read below the base URL.
TEST(HttpServeRunner, ServesATreeAsABucket) {
  test::TempDir dir;
  dir.write("root/bundles/stable/rel-1/manifest.json", R"({"schema":1,"bundle":{"name":"brannixos"}})");
  dir.write("root/bundles/stable/rel-1/u-boot/generic/u-boot-rockchip.bin", "u-boot");
  dir.write("root/bundles/stable/rel-2/manifest.json", "{}");
  dir.write("root/bundles/beta/rel-3/manifest.json", "{}");
  // A plain file among the channels, which must not be listed as one.
  dir.write("root/bundles/loose.txt", "not a channel");
  dir.write("root/u-boot/manifest.json", R"({"directories":[]})");
  // A link to nothing is no object, and no reason not to serve the rest.
  dir.symlink("/nonexistent", "root/bundles/stable/dangling");
  Runner runner({"--root", (dir / "root").string(), "--bucket", "demo"});
  const std::string base = runner.line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  // The listing endpoint for bucket demo, the base URL that files are read below, and bundles as
  // the top directory holding the channels.
  const BucketSource source{base + "/storage/v1/b/demo/o", base, "bundles"};

  const auto channels = list_update_channels(source);
  ASSERT_TRUE(channels) << channels.error();
  // Only directories under bundles count as channels, sorted by name; loose.txt is left out.
  EXPECT_EQ(*channels, (std::vector<std::string>{"beta", "stable"}));
  const auto bundles = list_channel_bundles(source, "stable");
  ASSERT_TRUE(bundles) << bundles.error();
  // Two bundles for stable, the dangling link not among them; the test requires rel-1 to come
  // second, after rel-2.
  ASSERT_EQ(bundles->size(), 2u);
  EXPECT_EQ((*bundles)[1].name, "rel-1");
  EXPECT_EQ((*bundles)[1].location, BundleLocation::remote(base + "/bundles/stable/rel-1/"));
  const auto manifest = (*bundles)[1].load_manifest();
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->bundle.name, "brannixos");
  EXPECT_EQ(read_location((*bundles)[1].join("u-boot/generic/u-boot-rockchip.bin")).value_or(""), "u-boot");
  // The rest of the tree is served as it is.
  EXPECT_EQ(read_location(base + "/u-boot/manifest.json").value_or(""), R"({"directories":[]})");
  // Another bucket's listing is not there.
  EXPECT_FALSE(list_update_channels({base + "/storage/v1/b/other/o", base, "bundles"}));
}

}  // namespace
}  // namespace brannix
