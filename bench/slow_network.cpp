// bench/slow_network [TRICKLE_MS [CAP_S]]: how long a slow network holds
// back an install from a local bundle. The catalog query of a Controller
// with the shipped bounds runs against a bucket and an image server (the
// local test server) that answer every request with its headers and then
// one byte every TRICKLE_MS (default 1000), with one local bundle on a
// path; it prints when the local bundle was offered and when the phase
// became Ready (from then on an install may start), against the floor:
// the same query with nothing listening at the network sources' port. A
// query that has not ended after CAP_S seconds (default 600) is reported
// as such, and the server goes, which ends it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/controller/controller.hpp"
#include "options.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

struct Moments {
  std::optional<double> offered;  // seconds until the local bundle was listed
  std::optional<double> ready;    // seconds until the phase was Ready
};

std::string seconds(const std::optional<double>& value, long cap) {
  return value ? fmt::format("after {:.3f} s", *value) : fmt::format("not within {} s", cap);
}

// One query of a fresh Controller with `options`, timed for at most
// `cap`; then `cut` ends what still runs, and the query is waited for.
Moments time_query(Options options, std::chrono::seconds cap, const std::function<void()>& cut) {
  ControllerJobs jobs;
  add_catalog_jobs(jobs);
  auto controller = Controller::create(std::move(options), std::move(jobs));
  const Clock::time_point start = Clock::now();
  std::mutex mutex;
  Moments moments;
  controller->subscribe([&](const InstallerState& state) {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(mutex);
    if (!moments.offered && state.catalog && !state.catalog->local_bundles.empty())
      moments.offered = at;
    if (!moments.ready && state.phase.kind == InstallerPhase::Kind::Ready)
      moments.ready = at;
  });
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread query([&] {
    (void)controller->query_catalog();
    ended.set_value();
  });
  (void)done.wait_for(cap);
  Moments within_cap;
  {
    std::lock_guard lock(mutex);
    within_cap = moments;
  }
  cut();
  query.join();
  return within_cap;
}

}  // namespace

int main(int argc, char** argv) {
  const long trickle_ms = argc > 1 ? std::atol(argv[1]) : 1000;
  const long cap_s = argc > 2 ? std::atol(argv[2]) : 600;
  if (trickle_ms <= 0 || cap_s <= 0) {
    std::fprintf(stderr, "usage: slow_network [TRICKLE_MS [CAP_S]]\n");
    return 2;
  }
  test::TempDir work("brannix-bench-network");
  // No media: an empty mount table and no block devices.
  work.write("host/proc/mounts", "");
  work.mkdir("host/sys/block");
  const ScopedHostRoot host((work / "host").string());
  test::BundleSpec local_spec;
  local_spec.version = "2024.12";
  test::write_bundle_dir(work / "local", local_spec);

  std::optional<test::HttpServer> server(std::in_place);
  test::BucketSpec bucket;
  bucket.channels = {{"stable", {{"rel-1", test::BundleSpec{}}}}};
  const test::ServedBucket served = test::serve_bucket(*server, bucket);
  test::CatalogSpec catalog;
  catalog.uboot = {test::CatalogBuildSpec{"u=aaaa1111", "2025-02-01T00:00:00Z", {"generic"}, false, 3, {}}};
  catalog.rootfs = {test::CatalogBuildSpec{"r=1", "2025-01-02T00:00:00Z", {}, false, 7, {"minimal_5_stock_pack.zst"}}};
  test::write_catalog_tree(work / "images", catalog);
  server->serve_directory(work / "images");
  test::Reply trickle;
  trickle.trickle = std::chrono::milliseconds(trickle_ms);
  server->set_default_reply(trickle);

  Options options = Options::defaults();
  options.server = server->url("");
  options.bundle_list_url = served.list_url;
  options.bundle_url = served.base_url + "/";
  options.bundles = {(work / "local").string()};
  options.automount = false;
  options.cache_dir = (work / "cache").string();

  const Moments trickled = time_query(options, std::chrono::seconds(cap_s), [&] { server.reset(); });
  std::printf("every network source trickling (one byte per %ld ms):\n", trickle_ms);
  std::printf("  local bundle offered %s, installable (Ready) %s\n", seconds(trickled.offered, cap_s).c_str(),
              seconds(trickled.ready, cap_s).c_str());

  // The floor: the same sources refused at once (nothing listens on port 9).
  options.server = "http://127.0.0.1:9";
  options.bundle_list_url = "http://127.0.0.1:9/storage/v1/b/x/o";
  options.bundle_url = "http://127.0.0.1:9/";
  const Moments refused = time_query(options, std::chrono::seconds(cap_s), [] {});
  std::printf("every network source refusing the connection (the floor):\n");
  std::printf("  local bundle offered %s, installable (Ready) %s\n", seconds(refused.offered, cap_s).c_str(),
              seconds(refused.ready, cap_s).c_str());
  if (trickled.ready && refused.ready && *refused.ready > 0)
    std::printf("ratio to the floor: %.0fx\n", *trickled.ready / *refused.ready);
  return 0;
}
