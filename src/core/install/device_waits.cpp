#include "core/install/device_waits.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/base/process.hpp"
#include "core/install/command.hpp"
#include "core/storage/storage.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto release_timeout = std::chrono::seconds(10);
constexpr auto release_poll = std::chrono::milliseconds(200);
constexpr auto node_timeout = std::chrono::seconds(10);
constexpr auto node_poll = std::chrono::milliseconds(100);

// Why the device cannot be opened exclusively now; nothing when it can.
std::optional<std::string> exclusive_open_error(std::string_view path) {
  if (const auto refusal = exclusive_open_refusal(path))
    return os_error_text(*refusal);
  return std::nullopt;
}

}  // namespace

Result<void> wait_until_released(const InstallContext& context, std::string_view path) {
  TRY_VOID(context.end_work_if_stopped());
  if (context.dry_run())
    return {};
  const auto deadline = Clock::now() + release_timeout;
  auto error = exclusive_open_error(path);
  if (!error)
    return {};
  context.log(fmt::format("{} is still claimed ({}) — waiting for it to be released…", path, *error));
  for (;;) {
    if (Clock::now() >= deadline) {
      context.log(
          fmt::format("warning: {} is still claimed after 10 s ({}); a mount from an earlier attempt may "
                      "not have been fully released yet",
                      path, *error));
      return {};
    }
    TRY_VOID(sleep_unless_stopped(context.stop, release_poll));
    auto next = exclusive_open_error(path);
    if (!next) {
      context.log(fmt::format("{} released", path));
      return {};
    }
    error = std::move(next);
  }
}

Result<void> refuse_unless_released(const InstallContext& context, std::string_view disk, const OwnDeviceMounts& own) {
  TRY_VOID(context.end_work_if_stopped());
  if (context.dry_run())
    return {};
  const std::vector<DiskUse> uses = disk_uses(disk, own);
  if (uses.empty())
    return {};
  // The first device in use, with everything that holds it.
  const std::string& device = uses.front().device;
  std::vector<std::string> causes;
  for (const DiskUse& use : uses)
    if (use.device == device)
      causes.push_back(use.cause());
  return fail(fmt::format("{} is still in use: {}", device, fmt::join(causes, "; ")));
}

void udevadm_settle(const InstallContext& context) {
  (void)run_command(context, Command{"udevadm", {"settle"}, {}});
}

Result<void> wait_for_node(const InstallContext& context, std::string_view path) {
  TRY_VOID(context.end_work_if_stopped());
  if (context.dry_run())
    return {};
  if (path_exists(path))
    return {};
  udevadm_settle(context);
  const auto deadline = Clock::now() + node_timeout;
  for (;;) {
    if (path_exists(path))
      return {};
    if (Clock::now() >= deadline)
      return fail(fmt::format("timed out waiting for {} to appear", path));
    TRY_VOID(sleep_unless_stopped(context.stop, node_poll));
  }
}

}  // namespace brannix
