// The bundle loaders, the catalog query and the selection loaders against a
// bucket and an image server on the test HTTP server, bundles on local
// paths, and a medium listed in a fixture mount table.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "core/base/host_paths.hpp"
#include "core/controller/controller.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using test::BucketSpec;
using test::BundleSpec;
using test::CatalogBuildSpec;
using test::CatalogSpec;

// These tests run the real catalog jobs from add_catalog_jobs against fixtures. A temporary host
// root holds a mount table and a sys/block tree and is put in force through ScopedHostRoot. One
// HttpServer serves a catalog tree, and another serves a bucket of update bundles. LoaderTest
// builds Options that point at those servers, creates a Controller with those jobs and stores a
// board. It then calls query_catalog, or single loads through test::updates, which finish before
// they return. The checks read snapshot() for log lines, build lists, selections and catalog load
// states. Calls such as request_load and select_ run on job threads, so those tests wait with
// StateRecorder or wait_for_jobs before reading.
constexpr std::uint64_t gib_sectors = (1ull << 30) / 512;

// Model and SoC are fixed; only the id varies, and it is the id that the device-type log lines
// name.
BoardInfo board_with_id(std::string id) {
  BoardInfo board;
  board.model = "Test Board";
  board.soc = "rockchip,rk3576";
  board.id = std::move(id);
  return board;
}

// The same board list goes to u-boot, boot menu and recovery; by default it is just "generic".
BundleSpec bundle_spec(std::string version, std::vector<std::string> boards = {"generic"}) {
  BundleSpec spec;
  spec.version = std::move(version);
  spec.uboot_boards = boards;
  spec.bootmenu_boards = boards;
  spec.recovery_boards = boards;
  return spec;
}

// Two u-boot builds, the newer u=bbbb2222 (March) and the older u=aaaa1111 (February), one build
// each of boot menu and recovery, and one rootfs build numbered 77. Of its three packs, the tests
// expect two profiles.
CatalogSpec catalog_spec() {
  CatalogSpec spec;
  spec.uboot = {
      CatalogBuildSpec{"u=aaaa1111", "2025-02-01T00:00:00Z", {"generic", "brannix-one"}, true, 3, {}},
      CatalogBuildSpec{"u=bbbb2222", "2025-03-01T00:00:00Z", {"generic", "brannix-one"}, false, 4, {}},
  };
  spec.bootmenu = {CatalogBuildSpec{"bootmenu=cccc3333", "2025-01-05T00:00:00Z", {"generic"}, false, 7, {}}};
  spec.recovery = {CatalogBuildSpec{"recovery=dddd4444", "2025-01-06T00:00:00Z", {"generic"}, false, 8, {}}};
  spec.rootfs = {CatalogBuildSpec{"r__linux-mainline=6.12.3",
                                  "2025-01-02T00:00:00Z",
                                  {},
                                  false,
                                  77,
                                  {"minimal_5_stock_pack.zst", "desktop_5_stock_pack.zst", "home_5_pack.zst"}}};
  return spec;
}

// A host root without media: an empty mount table and no block devices.
class LoaderTest : public ::testing::Test {
 protected:
  // Every test starts from an empty mount table and an empty sys/block, so no medium exists unless
  // the test adds one.
  void SetUp() override {
    host.write("proc/mounts", "");
    std::filesystem::create_directories(host.path() / "sys/block");
    // The host root is set only after its files exist, and it lives in an optional so that SetUp
    // can create it.
    scoped.emplace(host.str());
    // The catalog tree is written before the server serves that directory.
    test::write_catalog_tree(catalog_root.path(), catalog_spec());
    image_server.serve_directory(catalog_root.path());
  }

  // Automount is off so queries use only media already in the mount table. The cache lies inside
  // this test's scratch directory.
  Options options_for(const test::ServedBucket& bucket) const {
    Options options = Options::defaults();
    options.server = image_server.url("");
    options.bundle_list_url = bucket.list_url;
    // The bundle base URL gets a trailing slash so that record paths can be appended to it.
    options.bundle_url = bucket.base_url + "/";
    options.automount = false;
    options.cache_dir = (scratch.path() / "cache").string();
    return options;
  }

  // The network bound limits all network sources together; the trickling test passes 1 s.
  std::shared_ptr<Controller> controller_for(Options options,
                                            std::chrono::milliseconds network_bound = catalog_network_bound) const {
    ControllerJobs jobs;
    add_catalog_jobs(jobs, network_bound);
    return Controller::create(std::move(options), std::move(jobs));
  }

  // A controller for the board "generic" whose catalog query mounts the
  // media, with an empty bucket.
  std::shared_ptr<Controller> automounting_controller() {
    // An empty bucket: only media and the image server can offer anything.
    Options options = options_for(test::serve_bucket(bucket_server, BucketSpec{}));
    options.automount = true;
    auto controller = controller_for(options);
    test::updates(*controller).store_board(board_with_id("generic"));
    return controller;
  }

  // Members are constructed in declaration order and destroyed in reverse, so both servers stop
  // before the temporary directories go.
  test::TempDir host{"brannix-loaders-host"};
  test::TempDir scratch{"brannix-loaders"};
  test::TempDir catalog_root{"brannix-loaders-catalog"};
  std::optional<ScopedHostRoot> scoped;
  test::HttpServer image_server;
  test::HttpServer bucket_server;
};

TEST_F(LoaderTest, QueryGathersEverySourceInOrderAndEndsReady) {
  BucketSpec bucket;
  bucket.channels = {
      {"dev", {{"rel-9", bundle_spec("2025.09")}}},
      {"stable", {{"rel-1", bundle_spec("2025.01")}, {"rel-2", bundle_spec("2025.02")}}},
  };
  // With one entry per page, listing two channels takes two pages joined by a token.
  bucket.page_size = 1;  // every listing takes several pages and tokens
  const auto served = test::serve_bucket(bucket_server, bucket);
  const auto local = scratch.path() / "local-bundle";
  test::write_bundle_dir(local, bundle_spec("2024.12"));

  Options options = options_for(served);
  // The named local bundle is found first, giving the first log line.
  options.bundles = {local.string()};
  auto controller = controller_for(options);
  // "nanopi-m5" is neither among the server's device types nor in the bundle's boards, so both
  // fall back to generic.
  test::updates(*controller).store_board(board_with_id("nanopi-m5"));

  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();

  // The lines follow the query's order: local bundles, channels, server device types, catalog, the
  // chosen snapshot's profiles, the stable listing, and the preselected bundle. The dev channel is
  // never listed.
  EXPECT_EQ(state.log, (std::vector<std::string>{
                           "1 local bundle(s) found",
                           "update channels: dev, stable",
                           "server supports device type(s): brannix-one, generic",
                           "device type 'nanopi-m5' not offered by server; using the generic U-Boot",
                           "querying image catalog…",
                           "catalog: 2 u-boot, 1 boot menu, 1 recovery, 1 snapshot build(s)",
                           "loading profiles for rootfs ml:6.12.3…",
                           "2 profile(s) available",
                           "stable: 2 bundle(s)",
                           "reading bundle rel-2…",
                           "bundle stable 2025.02: 1 profile(s), u-boot for generic",
                           "device type 'nanopi-m5' not shipped by this bundle; using the generic U-Boot",
                       }));
  EXPECT_EQ(state.phase, InstallerPhase::ready());

  // Newest first, the newest of each kind selected and loaded.
  ASSERT_EQ(state.uboot_builds.size(), 2u);
  EXPECT_EQ(state.uboot_builds[0].name, "u=bbbb2222/");
  // u=bbbb2222 (2025-03-01) is newer than u=aaaa1111 (2025-02-01), so it comes first and is
  // chosen.
  EXPECT_EQ(state.selected_uboot, "u=bbbb2222/");
  EXPECT_TRUE(state.uboot_builds[0].loaded);
  EXPECT_FALSE(state.uboot_builds[1].loaded);
  EXPECT_EQ(state.selected_bootmenu, "bootmenu=cccc3333/");
  EXPECT_TRUE(state.bootmenu_builds.at(0).loaded);
  EXPECT_TRUE(state.recovery_builds.at(0).loaded);
  ASSERT_EQ(state.snapshot_builds.size(), 1u);
  EXPECT_TRUE(state.snapshot_builds[0].profiles_loaded);
  // The query's loads do not include the rootfs details; a request does.
  EXPECT_FALSE(state.snapshot_builds[0].details);

  // The bundle flow: the catalog's lists, the preselected bundle read but
  // not chosen, and the device types of that bundle.
  EXPECT_EQ(state.catalog->channels, (std::vector<std::string>{"dev", "stable"}));
  EXPECT_EQ(state.catalog->channels_state, LoadState::loaded());
  EXPECT_EQ(state.catalog->local_bundles.size(), 1u);
  EXPECT_EQ(state.catalog->channel_bundles.count("dev"), 0u);
  // rel-2, the newest stable bundle, was read as a preselection, yet nothing is chosen.
  EXPECT_FALSE(state.selected_bundle);
  ASSERT_TRUE(state.bundle);
  EXPECT_EQ(state.bundle->bundle.source, "stable/rel-2");
  EXPECT_EQ(state.device_types, (std::vector<std::string>{"generic"}));
  EXPECT_FALSE(state.is_selection_complete());  // no target yet
  // A target is the one piece of the selection still missing.
  test::updates(*controller).store_target_choice("/dev/mmcblk0");
  EXPECT_TRUE(controller->snapshot().is_selection_complete());
}

TEST_F(LoaderTest, DevelopmentChannelAloneReadsNoBundleAndCustomFlowTakesServerTypes) {
  BucketSpec bucket;
  // Only the dev channel exists.
  bucket.channels = {{"dev", {{"rel-9", bundle_spec("2025.09")}}}};
  const auto served = test::serve_bucket(bucket_server, bucket);

  auto bundle_flow = controller_for(options_for(served));
  test::updates(*bundle_flow).store_board(board_with_id("brannix-one"));
  ASSERT_TRUE(bundle_flow->query_catalog());
  InstallerState state = bundle_flow->snapshot();
  // No bundle is read: the query takes no preselection from the dev channel, and the device types
  // stay empty.
  EXPECT_FALSE(state.bundle);
  EXPECT_FALSE(test::log_has(state, "reading bundle rel-9…"));
  EXPECT_TRUE(state.device_types.empty());
  EXPECT_FALSE(test::log_has(state, "device type 'brannix-one' not offered by server; using the generic U-Boot"));

  Options custom = options_for(served);
  // The custom flow takes its device types from the image server, in the order brannix-one,
  // generic.
  custom.custom = true;
  auto custom_flow = controller_for(custom);
  test::updates(*custom_flow).store_board(board_with_id("brannix-one"));
  ASSERT_TRUE(custom_flow->query_catalog());
  state = custom_flow->snapshot();
  EXPECT_EQ(state.device_types, (std::vector<std::string>{"brannix-one", "generic"}));
  // The custom flow lists no channel bundles.
  EXPECT_FALSE(test::log_has(state, "dev: 1 bundle(s)"));
  EXPECT_EQ(state.phase, InstallerPhase::ready());
}

TEST_F(LoaderTest, UnreachableSourcesStillEndTheQuery) {
  Options options = Options::defaults();
  // Nothing listens on port 9 of the loopback address.
  options.server = "http://127.0.0.1:9";
  options.bundle_list_url = "http://127.0.0.1:9/storage/v1/b/x/o";
  options.bundle_url = "http://127.0.0.1:9/";
  options.automount = false;
  options.cache_dir = (scratch.path() / "cache").string();
  auto controller = controller_for(options);
  test::updates(*controller).store_board(board_with_id("rock-4d"));

  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();
  ASSERT_GE(state.log.size(), 4u);
  EXPECT_TRUE(state.log[0].starts_with("listing update channels: ")) << state.log[0];
  // The device-type fallback line comes before the image server's own error line.
  EXPECT_EQ(state.log[1], "could not read the device types the server offers; listing builds for 'rock-4d'");
  EXPECT_TRUE(state.log[2].starts_with("image server: GET http://127.0.0.1:9/u-boot/manifest.json: ")) << state.log[2];
  EXPECT_EQ(state.log[3], "querying image catalog…");
  EXPECT_EQ(state.log[4], "catalog: 0 u-boot, 0 boot menu, 0 recovery, 0 snapshot build(s)");
  EXPECT_EQ(state.log.size(), 5u);
  // The bucket's failure is kept as a Failed state. The local source, with no bundles named, still
  // counts as loaded.
  EXPECT_EQ(state.catalog->channels_state.kind, LoadState::Kind::Failed);
  EXPECT_TRUE(state.catalog->channels.empty());
  EXPECT_EQ(state.catalog->local_state, LoadState::loaded());
  // The phase is ready despite every network failure.
  EXPECT_EQ(state.phase, InstallerPhase::ready());
}

// An image server that cannot be read: the line that builds are listed
// for the board's own type stays, and the next one says why, as the
// bucket's failures do. A server that offers no u-boot build failed at
// nothing and says nothing more.
TEST_F(LoaderTest, AnImageServerThatCannotBeReadSaysWhyAfterTheDeviceTypeLine) {
  test::TempDir certificates{"brannix-loaders-tls"};
  // The client rejects this self-signed certificate.
  test::HttpServer untrusted(test::make_self_signed_certificate(certificates.path()));
  untrusted.serve_directory(catalog_root.path());
  test::HttpServer failing;
  test::Reply error;
  error.status = 500;
  failing.set_default_reply(error);
  test::HttpServer without_manifest;
  // The top manifest lists one build whose own manifest is not served, which gives a 404 on
  // u=1111/manifest.json.
  without_manifest.put("/u-boot/manifest.json", R"({"directories":[{"name":"u=1111/","mtime":"2025-01-01"}]})");
  test::HttpServer not_json;
  not_json.put("/u-boot/manifest.json", "<html>");
  test::HttpServer without_builds;
  // A catalog with no u-boot builds fails at nothing, so no cause line follows.
  without_builds.put("/u-boot/manifest.json", R"({"directories":[]})");

  struct Row {
    const char* name;
    std::string server;
    std::optional<std::string> cause;  // the start of the line after, or none
  };
  const Row rows[] = {
      // Nothing listens on port 9 of the loopback address.
      {"refused", "http://127.0.0.1:9",
       "image server: GET http://127.0.0.1:9/u-boot/manifest.json: Failed to connect to 127.0.0.1 port 9 "},
      {"error status", failing.url(),
       "image server: GET " + failing.url("/u-boot/manifest.json") + ": The requested URL returned error: 500"},
      {"self-signed certificate", untrusted.url(),
       "image server: GET " + untrusted.url("/u-boot/manifest.json") +
           ": SSL certificate problem: self-signed certificate"},
      {"newest build without a manifest", without_manifest.url(),
       "image server: GET " + without_manifest.url("/u-boot/u=1111/manifest.json") +
           ": The requested URL returned error: 404"},
      {"no catalog", not_json.url(), "image server: parse " + not_json.url("/u-boot/manifest.json") + ": "},
      {"no u-boot builds", without_builds.url(), std::nullopt},
  };
  const auto served = test::serve_bucket(bucket_server, BucketSpec{});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options = options_for(served);
    options.server = row.server;
    auto controller = controller_for(options);
    test::updates(*controller).store_board(board_with_id("rock-4d"));
    ASSERT_TRUE(controller->query_catalog());
    const InstallerState state = controller->snapshot();
    const auto& log = state.log;

    // The test finds the fallback line and checks the line right after it.
    const auto line = std::find(log.begin(), log.end(),
                                "could not read the device types the server offers; listing builds for 'rock-4d'");
    ASSERT_NE(line, log.end()) << testing::PrintToString(log);
    ASSERT_NE(line + 1, log.end());
    const std::string& next = *(line + 1);
    if (row.cause) {
      EXPECT_TRUE(next.starts_with(*row.cause)) << next;
    } else {
      EXPECT_EQ(next, "querying image catalog…");
    }
    // Each failing row gives exactly one "image server: " line; the empty catalog gives none.
    const auto causes = std::count_if(log.begin(), log.end(),
                                      [](const std::string& text) { return text.starts_with("image server: "); });
    EXPECT_EQ(causes, row.cause ? 1 : 0) << testing::PrintToString(log);
  }
}

// A path named with --bundle that is no bundle is one log line with its
// cause, before the bundles that were found; what is broken on a medium
// stays silent.
TEST_F(LoaderTest, ANamedBundlePathThatIsNoBundleIsLoggedWithItsCause) {
  test::SysBlockTree tree{host.path()};
  // 8 × 2097152 sectors of 512 bytes = 8 GiB, on a USB path.
  tree.add_disk("sdc", "platform/xhci/usb1/1-2/host2/target2:0:0/2:0:0:0", 8 * gib_sectors);
  tree.add_partition("sdc", "sdc1", "1");
  const auto medium = scratch.path() / "medium";
  // The medium holds an empty bundle directory and an archive that is no archive; neither may log
  // anything.
  std::filesystem::create_directories(medium / "bundles/stable/empty");
  scratch.write("medium/broken.tar.zst", "not an archive");
  // The mount table lists sdc1 at the medium directory, so the query reads it without mounting.
  host.write("proc/mounts", fmt::format("/dev/sdc1 {} ext4 ro 0 0\n", medium.string()));
  const auto local = scratch.path() / "local-bundle";
  test::write_bundle_dir(local, bundle_spec("2024.12"));
  scratch.mkdir("empty");
  scratch.write("notes.txt", "not a bundle\n");

  const auto served = test::serve_bucket(bucket_server, BucketSpec{});
  Options options = options_for(served);
  // A path that does not exist, a valid bundle, an empty directory and a plain file. Three
  // failures are logged in the given order, then the count.
  options.bundles = {"/nonexistent", local.string(), (scratch.path() / "empty").string(),
                     (scratch.path() / "notes.txt").string()};
  auto controller = controller_for(options);
  test::updates(*controller).store_board(board_with_id("generic"));
  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();

  const std::string dir = scratch.str();
  ASSERT_GE(state.log.size(), 4u) << testing::PrintToString(state.log);
  EXPECT_EQ(std::vector<std::string>(state.log.begin(), state.log.begin() + 4),
            (std::vector<std::string>{
                "bundle /nonexistent: open /nonexistent/manifest.json: No such file or directory (os error 2)",
                fmt::format("bundle {0}/empty: open {0}/empty/manifest.json: No such file or directory (os error 2)",
                            dir),
                fmt::format("bundle {0}/notes.txt: open {0}/notes.txt/manifest.json: Not a directory (os error 20)",
                            dir),
                "1 local bundle(s) found",
            }));
  const auto named = std::count_if(state.log.begin(), state.log.end(),
                                   [](const std::string& line) { return line.starts_with("bundle /"); });
  // The three "bundle /" lines are the named paths; a line from a candidate on the medium would
  // make more.
  EXPECT_EQ(named, 3) << "the medium's candidates said something: " << testing::PrintToString(state.log);
  ASSERT_EQ(state.catalog->local_bundles.size(), 1u);
  // Only the named directory counts; the medium's candidates add nothing.
  EXPECT_EQ(state.catalog->local_bundles[0].source, local.string());
}

// Every network source trickles its documents (headers, then a byte now
// and then: minutes each): the local bundle is offered before the first
// request, the first source is cut short at the shared bound of the
// network sources, no later one is asked, and the query ends ready. A
// second stands for the minute.
TEST_F(LoaderTest, ATricklingNetworkCannotHoldBackTheLocalBundles) {
  // The servers are optional so the test can destroy them, ending any request still in flight.
  std::optional<test::HttpServer> bucket_host(std::in_place);
  std::optional<test::HttpServer> catalog_host(std::in_place);
  catalog_host->serve_directory(catalog_root.path());
  BucketSpec bucket;
  bucket.channels = {{"stable", {{"rel-1", bundle_spec("2025.01")}}}};
  const auto served = test::serve_bucket(*bucket_host, bucket);
  test::Reply trickle;
  // One byte every 200 ms holds each document for minutes.
  trickle.trickle = std::chrono::milliseconds(200);
  bucket_host->set_default_reply(trickle);
  catalog_host->set_default_reply(trickle);
  const auto local = scratch.path() / "local-bundle";
  test::write_bundle_dir(local, bundle_spec("2024.12"));
  Options options = options_for(served);
  options.server = catalog_host->url("");
  options.bundles = {local.string()};
  // A network bound of 1 s for all network sources together.
  auto controller = controller_for(options, std::chrono::seconds(1));
  test::updates(*controller).store_board(board_with_id("generic"));

  std::mutex mutex;
  std::vector<std::size_t> offered_at_requests;
  // This runs on every request and records how many local bundles the state offered at that
  // moment; the first record must be 1.
  const auto count_offered = [&](const test::Request&) {
    const std::size_t offered = controller->snapshot().catalog->local_bundles.size();
    std::lock_guard lock(mutex);
    offered_at_requests.push_back(offered);
  };
  bucket_host->on_request(count_offered);
  catalog_host->on_request(count_offered);

  std::promise<void> done;
  std::future<void> ended = done.get_future();
  // The query runs on its own thread so the test can bound its wait.
  std::thread query([&] {
    EXPECT_TRUE(controller->query_catalog());
    done.set_value();
  });
  // Unbounded, the query would take many minutes: the servers go after a
  // while, which ends it, so that the test fails instead of hanging.
  const bool in_time = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Destroying the servers after the wait closes their connections, so the join below cannot hang.
  bucket_host.reset();
  catalog_host.reset();
  query.join();
  ASSERT_TRUE(in_time) << "the query did not end within a minute";

  const InstallerState state = controller->snapshot();
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  ASSERT_EQ(state.catalog->local_bundles.size(), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(offered_at_requests.empty());
    EXPECT_EQ(offered_at_requests.front(), 1u) << "a network source was asked before the local bundles were offered";
  }
  const std::string cause = "discovery's network sources took longer than 1 s";
  // Nine lines: local bundles, the listing cut at the bound, then seven lines for what was cut
  // short or not asked.
  ASSERT_EQ(state.log.size(), 9u) << testing::PrintToString(state.log);
  EXPECT_EQ(state.log[0], "1 local bundle(s) found");
  EXPECT_TRUE(state.log[1].starts_with("listing update channels: read " + served.list_url)) << state.log[1];
  EXPECT_TRUE(state.log[1].ends_with(": " + cause)) << state.log[1];
  EXPECT_EQ(std::vector<std::string>(state.log.begin() + 2, state.log.end()),
            (std::vector<std::string>{
                "warning: the bucket's update channels cut short: " + cause,
                "warning: the image server's device types not asked: " + cause,
                "could not read the device types the server offers; listing builds for 'generic'",
                "querying image catalog…",
                "warning: the image server's catalog not asked: " + cause,
                "catalog: 0 u-boot, 0 boot menu, 0 recovery, 0 snapshot build(s)",
                "warning: the bundle preselection not asked: " + cause,
            }));
}

TEST_F(LoaderTest, AMediumAddsItsBuildsAfterTheServersAndItsBundles) {
  // A USB stick listed in the mount table, holding a catalog tree whose
  // u-boot build has the same timestamp as one of the server's, and a
  // bundle directory.
  test::SysBlockTree tree{host.path()};
  tree.add_disk("sdc", "platform/xhci/usb1/1-2/host2/target2:0:0/2:0:0:0", 8 * gib_sectors);
  tree.add_partition("sdc", "sdc1", "1");
  const auto medium = scratch.path() / "medium";
  CatalogSpec on_medium;
  // This build has the same timestamp as u=bbbb2222, which tests the order on a tie.
  on_medium.uboot = {CatalogBuildSpec{"u=eeee5555", "2025-03-01T00:00:00Z", {"generic"}, false, 9, {}}};
  test::write_catalog_tree(medium, on_medium);
  test::write_bundle_dir(medium / "bundles/stable/rel-5", bundle_spec("2025.05"));
  host.write("proc/mounts", fmt::format("/dev/sdc1 {} ext4 ro 0 0\n", medium.string()));

  BucketSpec bucket;
  const auto served = test::serve_bucket(bucket_server, bucket);
  auto controller = controller_for(options_for(served));
  test::updates(*controller).store_board(board_with_id("generic"));
  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();

  ASSERT_EQ(state.uboot_builds.size(), 3u);
  EXPECT_EQ(state.uboot_builds[0].name, "u=bbbb2222/");  // the server's first on equal timestamps
  EXPECT_EQ(state.uboot_builds[0].origin, Origin::server());
  EXPECT_EQ(state.uboot_builds[1].name, "u=eeee5555/");
  EXPECT_EQ(state.uboot_builds[1].origin.kind, OriginKind::Media);
  EXPECT_EQ(state.uboot_builds[2].name, "u=aaaa1111/");
  ASSERT_EQ(state.catalog->local_bundles.size(), 1u);
  // A bundle from the medium is labelled with the device it came from.
  EXPECT_EQ(state.catalog->local_bundles[0].label, "media /dev/sdc1");
  EXPECT_TRUE(test::log_has(state, "1 local bundle(s) found"));
}

// While another installer holds the install lock, the query mounts none of
// the media (what that one installs onto may be one of them) and says so
// once; a query after the holder's end tries them as usual.
TEST_F(LoaderTest, MountsNoMediaWhileAnotherInstallerHoldsTheLock) {
  test::SysBlockTree tree{host.path()};
  // An SD card with two partitions, neither of which the fixture can mount.
  tree.add_disk("mmcblk1", "platform/mmc1/mmc1:aaaa", 8 * gib_sectors);
  tree.set("mmcblk1", "device/type", "SD");
  tree.add_partition("mmcblk1", "mmcblk1p1", "1");
  tree.add_partition("mmcblk1", "mmcblk1p2", "2");
  host.mkdir("run");
  // Another process holds the install lock; its pid appears in the log line.
  test::LockHolder other = test::LockHolder::start((host.path() / "run/brannixos-installer.lock").string());

  auto controller = automounting_controller();
  const std::string line =
      fmt::format("removable media not mounted: another brannixos-installer (pid {}) is installing; wait for it to end",
                  other.pid());
  // The query still ends; it only skips the media.
  ASSERT_TRUE(controller->query_catalog());
  InstallerState state = controller->snapshot();
  EXPECT_EQ(std::ranges::count(state.log, line), 1) << fmt::format("{}", fmt::join(state.log, "\n"));
  // Not one medium was tried: a try makes the media root first.
  EXPECT_FALSE(std::filesystem::exists(host.path() / "run/brannixos-media"));

  // After the holder ends, the count stays 1: the second query adds no such line.
  other.end();
  ASSERT_TRUE(controller->query_catalog());
  state = controller->snapshot();
  EXPECT_EQ(std::ranges::count(state.log, line), 1);
  // The fixture's partitions do not mount; their tries leave the root.
  EXPECT_TRUE(std::filesystem::is_directory(host.path() / "run/brannixos-media"));
}

// Without its share of the instances' lock (its file's place taken by
// what cannot be replaced) the query mounts none of the media and says
// why: a mount without a share would pass for one an ended installer
// left, and another installer would release it under this one's reader.
TEST_F(LoaderTest, MountsNoMediaWithoutItsShareOfTheInstancesLock) {
  test::SysBlockTree tree{host.path()};
  tree.add_disk("mmcblk1", "platform/mmc1/mmc1:aaaa", 8 * gib_sectors);
  tree.set("mmcblk1", "device/type", "SD");
  tree.add_partition("mmcblk1", "mmcblk1p1", "1");
  // A directory stands where the instances' lock file belongs, so creating the file fails with os
  // error 21.
  host.mkdir("run/brannixos-media/.instances");

  auto controller = automounting_controller();
  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();
  EXPECT_EQ(std::ranges::count(state.log, "removable media not mounted: create /run/brannixos-media/.instances: Is "
                                          "a directory (os error 21)"),
            1)
      << fmt::format("{}", fmt::join(state.log, "\n"));
  // Its try left nothing beside the lock's place.
  EXPECT_FALSE(std::filesystem::exists(host.path() / "run/brannixos-media/mmcblk1p1"));
}

TEST_F(LoaderTest, ManifestLoadFailuresLeaveTheBuildUnloaded) {
  // The newest u-boot build's manifest is gone; the profile listing of the
  // snapshot build is not JSON.
  std::filesystem::remove(catalog_root.path() / "u-boot/u=bbbb2222/manifest.json");
  catalog_root.write("rootfs/r__linux-mainline=6.12.3/manifest.json", "{not json");
  const auto served = test::serve_bucket(bucket_server, BucketSpec{});
  auto controller = controller_for(options_for(served));
  test::updates(*controller).store_board(board_with_id("generic"));
  ASSERT_TRUE(controller->query_catalog());
  const InstallerState state = controller->snapshot();

  // Index 0 is u=bbbb2222, whose manifest was removed.
  EXPECT_FALSE(state.uboot_builds.at(0).loaded);
  EXPECT_FALSE(state.snapshot_builds.at(0).profiles_loaded);
  const auto has_prefix = [&](std::string_view prefix) {
    return std::any_of(state.log.begin(), state.log.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_TRUE(has_prefix("u-boot manifest: ")) << testing::PrintToString(state.log);
  EXPECT_TRUE(has_prefix("failed to load profiles: ")) << testing::PrintToString(state.log);
  EXPECT_FALSE(state.is_selection_complete());
  EXPECT_EQ(state.phase, InstallerPhase::ready());
}

// The three manifests of custom-build choices: one that cannot be read is
// one log line naming its kind and leaves the build unloaded; a later load
// stores it; a loaded build is never fetched again; an unknown name does
// nothing.
TEST_F(LoaderTest, EachBuildManifestLoadsOnceAndFailsUnderItsName) {
  struct Row {
    std::string folder;  // below the catalog root
    std::string name;
    std::string prefix;
    // For each row: the LoadRequest factory and a check of that build's loaded flag.
    LoadRequest (*request)(std::string);
    bool (*loaded)(const InstallerState&);
  };
  const Row rows[] = {
      {"u-boot", "u=bbbb2222/", "u-boot manifest: ", LoadRequest::uboot_manifest,
       [](const InstallerState& state) { return state.uboot_builds.at(0).loaded; }},
      {"torvik-bootmenu", "bootmenu=cccc3333/", "boot menu manifest: ", LoadRequest::bootmenu_manifest,
       [](const InstallerState& state) { return state.bootmenu_builds.at(0).loaded; }},
      {"torvik-recovery", "recovery=dddd4444/", "recovery manifest: ", LoadRequest::recovery_manifest,
       [](const InstallerState& state) { return state.recovery_builds.at(0).loaded; }},
  };
  // Names end in "/", so the path reads, for example, u-boot/u=bbbb2222/manifest.json.
  const auto manifest = [](const Row& row) { return row.folder + "/" + row.name + "manifest.json"; };
  std::vector<std::string> kept;
  for (const Row& row : rows) {
    // The contents are kept to restore later; removing the file makes the query's load fail.
    kept.push_back(test::slurp(catalog_root.path() / manifest(row)));
    std::filesystem::remove(catalog_root.path() / manifest(row));
  }
  const auto served = test::serve_bucket(bucket_server, BucketSpec{});
  auto controller = controller_for(options_for(served));
  test::updates(*controller).store_board(board_with_id("generic"));
  ASSERT_TRUE(controller->query_catalog());

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    InstallerState state = controller->snapshot();
    ASSERT_FALSE(row.loaded(state));
    const auto failures = std::count_if(state.log.begin(), state.log.end(),
                                        [&](const std::string& line) { return line.starts_with(row.prefix); });
    EXPECT_EQ(failures, 1) << testing::PrintToString(state.log);

    const std::size_t lines = state.log.size();
    const std::size_t requests = image_server.requests().size();
    // A name that is not listed adds no log line and makes no request.
    test::updates(*controller).run_load(row.request("nothing=0000/"));
    EXPECT_EQ(controller->snapshot().log.size(), lines);
    EXPECT_EQ(image_server.requests().size(), requests) << "an unknown build fetches nothing";

    // With the manifest restored, the load stores the build and logs nothing.
    catalog_root.write(manifest(row), kept[i]);
    test::updates(*controller).run_load(row.request(row.name));
    state = controller->snapshot();
    EXPECT_TRUE(row.loaded(state));
    EXPECT_EQ(state.log.size(), lines) << "a load that works logs nothing";
    const std::size_t after_load = image_server.requests().size();
    EXPECT_GT(after_load, requests);
    // Asking again for a loaded build sends no request.
    test::updates(*controller).run_load(row.request(row.name));
    EXPECT_EQ(image_server.requests().size(), after_load) << "a loaded build is not fetched again";
  }
}

TEST_F(LoaderTest, LoadRequestsRunTheirLoaderOncePerQuery) {
  BucketSpec bucket;
  bucket.channels = {{"stable", {{"rel-1", bundle_spec("2025.01")}}}};
  const auto served = test::serve_bucket(bucket_server, bucket);
  auto controller = controller_for(options_for(served));
  test::StateRecorder recorder(*controller);

  // An empty prefix lists the bucket's top level, which holds just "stable".
  controller->request_load(LoadRequest::bucket_prefix(""));
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& state) {
    const auto found = state.catalog->prefix_listings.find("");
    return found != state.catalog->prefix_listings.end() && found->second.state == LoadState::loaded();
  }));
  InstallerState state = controller->snapshot();
  EXPECT_EQ(state.catalog->prefix_listings.at("").names, (std::vector<std::string>{"stable"}));
  EXPECT_TRUE(state.log.empty()) << "a prefix listing logs nothing";

  // A listing that fails is stored as failed with its message, and the
  // same request is not made again.
  controller->request_load(LoadRequest::channel_bundles("missing"));
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& state) {
    const auto found = state.catalog->channel_bundles.find("missing");
    return found != state.catalog->channel_bundles.end() && found->second.state.kind == LoadState::Kind::Failed;
  }));
  // Requests are counted after the failure; repeating either request must add none.
  const std::size_t requests = bucket_server.requests().size();
  controller->request_load(LoadRequest::channel_bundles("missing"));
  controller->request_load(LoadRequest::bucket_prefix(""));
  // Waiting lets any loader started by these requests end before the count.
  test::wait_for_jobs(controller);
  EXPECT_EQ(bucket_server.requests().size(), requests);
}

TEST_F(LoaderTest, SnapshotDetailsRequestLoadsProfilesThenRootfsDetails) {
  auto controller = controller_for(options_for(test::serve_bucket(bucket_server, BucketSpec{})));
  SnapshotBuild build;
  build.name = "r__linux-mainline=6.12.3/";
  build.label = "rootfs ml:6.12.3";
  build.url = image_server.url("/rootfs/r__linux-mainline=6.12.3/");
  // The build is stored directly without a query; its URL is the served rootfs directory.
  test::updates(*controller).store_catalog_lists({}, {}, {}, {build});
  test::StateRecorder recorder(*controller);

  controller->request_load(LoadRequest::snapshot_details(build.name));
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& state) {
    return !state.snapshot_builds.empty() && state.snapshot_builds[0].details.has_value();
  }));
  const InstallerState state = controller->snapshot();
  EXPECT_TRUE(state.snapshot_builds[0].profiles_loaded);
  EXPECT_EQ(state.snapshot_builds[0].profiles.size(), 2u);
  // 77 is the build number in catalog_spec.
  EXPECT_EQ(state.snapshot_builds[0].number, 77u);
  // Custom flow off: the extra profiles are not touched.
  EXPECT_TRUE(state.extra_profiles.empty());
}

TEST_F(LoaderTest, SelectionsStartOnlyTheLoadsTheyNeed) {
  auto controller = controller_for(options_for(test::serve_bucket(bucket_server, BucketSpec{})));
  test::updates(*controller).store_board(board_with_id("generic"));
  ASSERT_TRUE(controller->query_catalog());
  test::StateRecorder recorder(*controller);
  const std::size_t requests = image_server.requests().size();

  // Already loaded: the worker stops without fetching; profiles loaded: no
  // worker at all; a name that is not listed: none either.
  controller->select_uboot("u=bbbb2222/");
  controller->select_snapshot("r__linux-mainline=6.12.3/");
  controller->select_snapshot("not-listed/");
  test::wait_for_jobs(controller);
  // None of the three selections sent a request.
  EXPECT_EQ(image_server.requests().size(), requests);

  // The older u-boot build is loaded on choice, and in the custom flow.
  controller->select_uboot("u=aaaa1111/");
  // Index 1 is the older u=aaaa1111.
  ASSERT_TRUE(recorder.wait_for(
      [](const InstallerState& state) { return state.uboot_builds.size() == 2 && state.uboot_builds[1].loaded; }));
  const InstallerState state = controller->snapshot();
  // Choosing a build that is not the newest switches on the custom flow.
  EXPECT_TRUE(state.custom);
  EXPECT_EQ(state.selected_uboot, "u=aaaa1111/");
  EXPECT_TRUE(state.uboot_builds[1].bootmenu) << "this build ships a boot-menu image";
}

TEST_F(LoaderTest, BundleChoiceReadsTheChosenBundleAndAVanishedRecordIsANoOp) {
  BucketSpec bucket;
  // The bundle ships u-boot for rock-4d, so no fallback line is expected.
  bucket.channels = {{"stable", {{"rel-1", bundle_spec("2025.01", {"rock-4d"})}}}};
  const auto served = test::serve_bucket(bucket_server, bucket);
  auto controller = controller_for(options_for(served));
  test::updates(*controller).store_board(board_with_id("rock-4d"));
  // The channel listing runs and ends before the choice.
  test::updates(*controller).load_channel_bundles("stable");
  test::StateRecorder recorder(*controller);

  controller->select_bundle("stable/rel-1");
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& state) { return state.bundle.has_value(); }));
  InstallerState state = controller->snapshot();
  EXPECT_EQ(state.selected_bundle, "stable/rel-1");
  EXPECT_EQ(state.bundle->uboot_board, "rock-4d");
  EXPECT_TRUE(test::log_has(state, "bundle stable 2025.01: 1 profile(s), u-boot for rock-4d"));
  EXPECT_FALSE(test::log_has(state, "device type 'rock-4d' not shipped by this bundle; using the rock-4d U-Boot"));

  const std::size_t lines = state.log.size();
  // rel-404 is not in the listing: no line is logged and the bundle stays rel-1.
  test::updates(*controller).read_bundle("stable/rel-404");
  state = controller->snapshot();
  EXPECT_EQ(state.log.size(), lines);
  EXPECT_EQ(state.bundle->bundle.source, "stable/rel-1");
}

TEST_F(LoaderTest, AFailedBundleReadIsStoredAsTheBundleError) {
  BucketSpec bucket;
  BundleSpec broken = bundle_spec("2025.01");
  // Schema 2 is what makes this bundle's read fail here.
  broken.schema = 2;
  bucket.channels = {{"stable", {{"rel-1", broken}}}};
  const auto served = test::serve_bucket(bucket_server, bucket);
  auto controller = controller_for(options_for(served));
  test::updates(*controller).load_channel_bundles("stable");
  test::updates(*controller).store_bundle_choice("stable/rel-1");

  test::updates(*controller).read_bundle("stable/rel-1");
  const InstallerState state = controller->snapshot();
  EXPECT_FALSE(state.bundle);
  ASSERT_TRUE(state.bundle_error);
  // The error is stored and logged after the record name.
  EXPECT_TRUE(test::log_has(state, fmt::format("bundle rel-1: {}", *state.bundle_error)));
}

// Refresh runs the catalog query again, which loads the chosen snapshot
// build's or the preselected bundle's profiles anew: what the person
// unticked stays unticked, and a profile the build no longer has goes.
TEST_F(LoaderTest, RefreshKeepsTheProfileChoiceOfTheSameBuildOrBundle) {
  struct Row {
    const char* name;
    bool custom;
    bool gaming_stays;  // the refreshed build or bundle still has "gaming"
    std::vector<std::string> after;
  };
  const Row rows[] = {
      {"custom flow", true, true, {"gaming"}},
      {"custom flow, a profile gone", true, false, {}},
      {"preselected bundle", false, true, {"gaming"}},
      {"preselected bundle, a profile gone", false, false, {}},
  };
  // serve rewrites the catalog tree and the bucket, with or without the gaming pack.
  auto serve = [&](bool gaming) {
    CatalogSpec catalog = catalog_spec();
    catalog.rootfs[0].packs = {"minimal_5_stock_pack.zst", "desktop_5_stock_pack.zst", "home_5_pack.zst"};
    BundleSpec bundle = bundle_spec("2025.01");
    bundle.packs = {"minimal_42_stock_pack.zst", "desktop_42_stock_pack.zst", "home_42_pack.zst"};
    if (gaming) {
      catalog.rootfs[0].packs.push_back("gaming_5_stock_pack.zst");
      bundle.packs.push_back("gaming_42_stock_pack.zst");
    }
    test::write_catalog_tree(catalog_root.path(), catalog);
    BucketSpec bucket;
    bucket.channels = {{"stable", {{"rel-1", bundle}}}};
    return test::serve_bucket(bucket_server, bucket);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options = options_for(serve(true));
    options.custom = row.custom;
    auto controller = controller_for(options);
    test::updates(*controller).store_board(board_with_id("generic"));
    ASSERT_TRUE(controller->query_catalog());
    ASSERT_EQ(controller->snapshot().extra_profiles, (std::vector<std::string>{"desktop", "gaming"}))
        << "the first load chooses every extra profile";

    // Unticking desktop before the refresh; then the sources change.
    controller->toggle_profile("desktop", false);
    (void)serve(row.gaming_stays);
    ASSERT_TRUE(controller->query_catalog());
    const InstallerState state = controller->snapshot();
    // desktop stays unticked; gaming stays only if it is still offered.
    EXPECT_EQ(state.extra_profiles, row.after);
    EXPECT_EQ(state.custom, row.custom);
    ASSERT_NE(state.snapshot_build(), nullptr);
    // 3 profiles with gaming and 2 without, which proves the refresh loaded them anew.
    EXPECT_EQ(state.snapshot_build()->profiles.size(), row.gaming_stays ? 3u : 2u) << "the profiles were loaded again";
  }
}

// A bundle read stores its result only for the choice of that very record:
// a read of one bundle that ends while another is chosen is dropped, also
// when the other was chosen before the read began.
TEST_F(LoaderTest, ABundleReadIsStoredOnlyForTheChoiceOfItsRecord) {
  BucketSpec bucket;
  BundleSpec broken = bundle_spec("2025.03");
  broken.schema = 2;
  bucket.channels = {
      {"stable", {{"rel-1", bundle_spec("2025.01")}, {"rel-2", bundle_spec("2025.02")}, {"rel-3", broken}}}};
  const auto served = test::serve_bucket(bucket_server, bucket);
  // rel-1 is valid and rel-3 is broken; both reads are dropped while rel-2 is chosen.
  for (const char* read : {"stable/rel-1", "stable/rel-3"}) {
    SCOPED_TRACE(read);
    auto controller = controller_for(options_for(served));
    test::updates(*controller).store_board(board_with_id("generic"));
    test::updates(*controller).load_channel_bundles("stable");
    // The choice is made before the read begins.
    test::updates(*controller).store_bundle_choice("stable/rel-2");

    test::updates(*controller).read_bundle(read);
    InstallerState state = controller->snapshot();
    EXPECT_FALSE(state.bundle);
    // Neither a result nor an error is stored.
    EXPECT_FALSE(state.bundle_error);
    EXPECT_TRUE(
        test::log_has(state, fmt::format("bundle read for {} dropped — the bundle choice changed meanwhile", read)))
        << testing::PrintToString(state.log);

    // The chosen record's own read is stored.
    test::updates(*controller).read_bundle("stable/rel-2");
    state = controller->snapshot();
    ASSERT_TRUE(state.bundle);
    EXPECT_EQ(state.bundle->bundle.source, "stable/rel-2");
  }
}

}  // namespace
}  // namespace brannix
