#include "support/controller_install.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>

#include "core/bundle/open.hpp"
#include "support/controller_updates.hpp"

namespace brannix::test {

namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  ControllerInstall outcome;
  bool ended = false;
};

// The board every fixture install runs on.
constexpr std::string_view fixture_board = "generic";

bool is_end(const InstallerPhase& phase) {
  return phase.kind == InstallerPhase::Kind::Done || phase.kind == InstallerPhase::Kind::Failed;
}

}  // namespace

Result<ControllerInstall> install_selection(const decltype(ControllerJobs::install)& install, const Options& options,
                                            const StorageDevice& target, const SourceChoice& source,
                                            const std::vector<std::string>& extras, std::chrono::seconds timeout,
                                            const StateWatch& watch) {
  BoardInfo board;
  board.id = fixture_board;

  ControllerJobs jobs;
  jobs.install = [install](ControllerUpdates& controller, const InstallerState& state) {
    auto result = install(controller, state);
    // The worker is detached and may still be unwinding when the test
    // process exits after finish_operations: its thread-local crypto state
    // (the digests of staging) is released here, before the end is
    // reported, so nothing of it is left for the leak checker.
    OPENSSL_thread_stop();
    return result;
  };
  auto controller = Controller::create(options, jobs);
  // Shared with the listener: the worker notifies until it has ended.
  const auto seen = std::make_shared<Seen>();
  controller->subscribe([seen, watch](InstallerState state) {
    if (watch)
      watch(state);
    std::lock_guard lock(seen->mutex);
    if (state.phase.kind == InstallerPhase::Kind::Installing)
      seen->outcome.progress.push_back(state.progress);
    // Later copies still count: the worker logs after it has set the end.
    seen->ended = seen->ended || (is_end(state.phase) && !seen->outcome.progress.empty());
    seen->outcome.last = std::move(state);
    seen->changed.notify_all();
  });
  test::updates(*controller).store_board(board);
  test::updates(*controller).store_targets({target});
  test::updates(*controller).store_target_choice(target.path);
  test::updates(*controller).store_fetch_mode(options.fetch);
  source(*controller);
  for (const auto& extra : extras)
    test::updates(*controller).store_extra_profile(extra, true);
  test::updates(*controller).mark_ready();
  controller->start_install();

  bool ended = false;
  {
    std::unique_lock lock(seen->mutex);
    ended = seen->changed.wait_for(lock, timeout, [&] { return seen->ended; });
  }
  controller->finish_operations([](std::string_view) {});
  std::lock_guard lock(seen->mutex);
  if (!ended)
    return fail("the install did not end; last phase message: " + seen->outcome.last.phase.message);
  return seen->outcome;
}

Result<ControllerInstall> install_bundle(const decltype(ControllerJobs::install)& install, const Options& options,
                                         const StorageDevice& target, const LocalBundle& bundle,
                                         const std::vector<std::string>& extras, std::chrono::seconds timeout,
                                         const StateWatch& watch) {
  auto opened = TRY(open_bundle(bundle, fixture_board));
  auto choose = [&bundle, &opened](Controller& controller) {
    test::updates(controller).store_bundle_choice(bundle.source);
    test::updates(controller).store_opened_bundle(std::move(opened), bundle.source);
    test::updates(controller).store_all_profiles(false);
  };
  return install_selection(install, options, target, choose, extras, timeout, watch);
}

}  // namespace brannix::test
