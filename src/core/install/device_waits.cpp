/*
 * Waits and checks that run between the device steps: each starts by ending at a requested stop,
 * returns at once in dry-run, and sleeps between polls only through sleep_unless_stopped, so a
 * stop also ends it mid-wait. Polls run against steady-clock deadlines: wait_until_released
 * retries an exclusive open and only warns when time runs out, while wait_for_node and
 * wait_for_partition fail at their deadline. wait_for_partition first waits for the node, then
 * compares the kernel's start and size for the node's device number with the new table's.
 * refuse_unless_released makes no wait; it is the strict check after a wait.
 */
#include "core/install/device_waits.hpp"

#include <sys/sysmacros.h>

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

// 10 s at 200 ms polls is about 50 retries; the warning text spells out "10 s", so the two change
// together.
constexpr auto release_timeout = std::chrono::seconds(10);
constexpr auto release_poll = std::chrono::milliseconds(200);
// Used for two separate deadlines, so a partition wait can last about 20 s after the settle.
constexpr auto node_timeout = std::chrono::seconds(10);
constexpr auto node_poll = std::chrono::milliseconds(100);

// Why the device cannot be opened exclusively now; nothing when it can.
std::optional<std::string> exclusive_open_error(std::string_view path) {
  // A refusal becomes the system's error text, ready for the log.
  if (const auto refusal = exclusive_open_refusal(path))
    return os_error_text(*refusal);
  return std::nullopt;
}

// What the kernel has at a partition node, as a message shows it.
struct KernelView {
  std::optional<dev_t> number;
  std::optional<SectorRange> range;

  // An empty range never equals a wanted one, so an unknown node is never taken as the new
  // partition.
  [[nodiscard]] bool is(const SectorRange& wanted) const { return range == wanted; }

  [[nodiscard]] std::string text() const {
    // The most precise view wins: the range, else the bare device number, else no block device at
    // all.
    if (range)
      return fmt::format("start {}, {} sectors", range->start, range->sectors);
    if (number)
      return fmt::format("the kernel has no partition {}:{}", major(*number), minor(*number));
    return "not a block device";
  }
};

KernelView kernel_view(std::string_view path) {
  KernelView view;
  view.number = block_device_number(path);
  // Without a device number there is nothing to look up.
  if (view.number)
    view.range = partition_sectors(*view.number);
  return view;
}

std::string compared(const KernelView& kernel, const SectorRange& wanted) {
  return fmt::format("{}; the new table has start {}, {} sectors", kernel.text(), wanted.start, wanted.sectors);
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
    // Checked before sleeping, and a timeout returns success: the caller's refuse_unless_released
    // is what stops the install.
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
    // Keeps the latest reason for the final warning.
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
  // All causes of the first device are joined, e.g. two holders of one disk become "… is still in
  // use: A; B"; later devices are left out.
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
  // A node that is already there skips the settle.
  if (path_exists(path))
    return {};
  udevadm_settle(context);
  const auto deadline = Clock::now() + node_timeout;
  for (;;) {
    // Checked before the deadline, so a node that shows up at the last poll still counts.
    if (path_exists(path))
      return {};
    if (Clock::now() >= deadline)
      return fail(fmt::format("timed out waiting for {} to appear", path));
    TRY_VOID(sleep_unless_stopped(context.stop, node_poll));
  }
}

Result<void> wait_for_partition(const InstallContext& context, const NewPartition& partition) {
  TRY_VOID(wait_for_node(context, partition.path));
  // In dry-run wait_for_node returned without a node, so there is nothing to compare.
  if (context.dry_run())
    return {};
  // The node may still be the old table's partition of that number: when
  // the kernel did not re-read the table (partprobe missing, refused or
  // answering without effect) every write through it lands in the old
  // layout. Its device number tells where the kernel has it.
  const auto deadline = Clock::now() + node_timeout;
  // The deadline starts only once the node exists.
  KernelView kernel = kernel_view(partition.path);
  if (kernel.is(partition.range))
    return {};
  context.log(fmt::format("{} is not yet the new table's partition ({}) — waiting for the kernel to take the new table…",
                          partition.path, compared(kernel, partition.range)));
  for (;;) {
    if (Clock::now() >= deadline) {
      // Added only when partprobe reported a failure.
      const std::string why =
          partition.partprobe_failure ? fmt::format(" ({})", *partition.partprobe_failure) : std::string();
      // A node with a range is some other partition; one without a range matches none.
      return fail(fmt::format("{} is {} ({}): the kernel did not take the new table{}; reboot the board and install "
                              "again",
                              partition.path, kernel.range ? "still the old partition" : "not the new partition",
                              compared(kernel, partition.range), why));
    }
    TRY_VOID(sleep_unless_stopped(context.stop, node_poll));
    kernel = kernel_view(partition.path);
    if (kernel.is(partition.range))
      return {};
  }
}

}  // namespace brannix
