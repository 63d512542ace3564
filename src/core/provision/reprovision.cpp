/*
 * Carries out the reprovisioning of one UFS device. reprovision_ufs takes the install lock, or
 * only inspects it in a dry run, and reads the device's provisioning. It stops early on a match, a
 * locked descriptor that needs rewriting, or a busy host. A live run then writes the disable
 * descriptors, the index-0 descriptor and bBootLunEn over one BSG handle. apply_configuration, on
 * a second handle, sets fDeviceInit, waits for it to clear, and rescans the SCSI host through
 * sysfs until the units return. Finally the reopened device is read again and must match the
 * scheme.
 */
#include "core/provision/reprovision.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/install_lock.hpp"
#include "core/base/os_error.hpp"
#include "core/base/process.hpp"
#include "core/menu/texts.hpp"
#include "core/provision/provisioning.hpp"
#include "core/provision/scheme.hpp"
#include "core/removable/mount_table.hpp"
#include "core/storage/sysfs.hpp"
#include "core/ufs/bsg.hpp"
#include "core/ufs/device.hpp"

namespace brannix {

namespace {

using namespace std::chrono_literals;

// With a 50 ms step, the 10 s init wait tests the flag about 200 times; the 20 s rescan wait at
// 100 ms also tests about 200 times.
constexpr auto device_init_timeout = 10s;
constexpr auto device_init_poll = 50ms;
constexpr auto rescan_timeout = 20s;
constexpr auto rescan_poll = 100ms;

// Writes `bytes` to a sysfs file; the error is the OS's text alone.
Result<void> write_sysfs_file(const std::string& logical, std::string_view bytes) {
  int fd;
  do {
    // The open is retried while a signal interrupts it; any other failure returns only the OS's
    // error text.
    fd = ::open(host_paths().real(logical).c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(os_error_text(errno));
  Fd file(fd);
  // write may take fewer bytes than asked for, so the rest is written again until the view is
  // empty. A call interrupted by a signal is simply retried.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // sysfs attributes act on close; a failure there is the attribute's.
  if (::close(file.release()) != 0 && errno != EINTR)
    return fail(os_error_text(errno));
  return {};
}

// Polls `done` at once and then every `step` until it holds or the
// deadline has passed.
template <class Test>
Result<bool> poll_until(const WaitClock& clock, std::chrono::milliseconds timeout, std::chrono::milliseconds step,
                        Test&& done) {
  // The deadline is fixed before the first test, so time spent inside done() counts against the
  // timeout. A test that fails after the deadline returns false rather than sleeping again. An
  // error from done() ends the wait with that error.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    if (TRY(done()))
      return true;
    if (clock.now() >= deadline)
      return false;
    clock.sleep(step);
  }
}

// The block devices of every LU of the device's host, the device's own
// first: reprovisioning erases all of them.
std::vector<std::string> host_block_devices(const UfsDevice& device) {
  // The device's own disk comes first, and a disk already listed is not added again. An LU with no
  // block device is left out.
  std::vector<std::string> disks;
  if (device.block_device)
    disks.push_back(*device.block_device);
  for (const std::string& unit : host_logical_units(device.host)) {
    auto disk = logical_unit_block_device(unit);
    if (disk && std::ranges::find(disks, *disk) == disks.end())
      disks.push_back(std::move(*disk));
  }
  return disks;
}

// The first disk with any in-use reason stops the check, and its reasons are joined with "; " in
// the message.
Result<void> refuse_busy_host(const UfsDevice& device) {
  for (const std::string& disk : host_block_devices(device)) {
    const std::vector<std::string> reasons = in_use_reasons(disk);
    if (!reasons.empty())
      return fail(fmt::format("{} is in use, refusing to reprovision: {}", disk, fmt::join(reasons, "; ")));
  }
  return {};
}

void log_dump(const ReprovisionContext& context, std::span<const std::uint8_t> bytes, std::string_view prefix) {
  for (const std::string& line : hex_dump_lines(bytes))
    context.log(fmt::format("{}{}", prefix, line));
}

void log_status(const ReprovisionContext& context, const UfsProvisioning& report) {
  for (std::string& line : report.status_lines())
    context.log(std::move(line));
}

void log_dry_run(const ReprovisionContext& context, const UfsProvisioning& report) {
  const ProvisioningPlan& plan = report.plan;
  // The descriptor lines appear only when a rewrite is needed. bBootLunEn is always reported, just
  // as the live path writes it on every run.
  if (report.needs_rewrite()) {
    context.log("[dry-run] would write the configuration descriptor:");
    log_dump(context, plan.descriptor.bytes, "[dry-run]   ");
    for (const auto& [index, blank] : plan.disable)
      context.log(fmt::format("[dry-run] would first disable the logical units in descriptor index {}", index));
  }
  context.log(fmt::format("[dry-run] would set bBootLunEn = {}", plan.active_boot_lu));
}

Result<void> write_descriptors(const ReprovisionContext& context, BsgHandle& handle, const ProvisioningPlan& plan) {
  // The blank descriptors of the extra indexes go first and index 0 last. A failure while
  // disabling an index stops before index 0 is touched.
  for (const auto& [index, blank] : plan.disable) {
    context.log(fmt::format("disabling the logical units in descriptor index {}", index));
    TRY_VOID(handle.write_descriptor(ufs_idn::configuration_descriptor, index, blank.bytes));
  }
  const Result<void> written = handle.write_descriptor(ufs_idn::configuration_descriptor, 0, plan.descriptor.bytes);
  // On rejection, the bytes that were sent and the descriptor re-read from the device are both
  // dumped. A failed re-read is only logged, and the original write error is what is returned.
  if (!written) {
    context.log("the configuration descriptor the device rejected:");
    log_dump(context, plan.descriptor.bytes, "  ");
    const auto current = handle.read_descriptor(ufs_idn::configuration_descriptor, 0);
    if (!current) {
      context.log(fmt::format("warning: cannot re-read the descriptor: {}", current.error()));
    } else {
      context.log("the configuration descriptor still in effect:");
      log_dump(context, *current, "  ");
    }
    return written;
  }
  context.log("configuration descriptor written");
  return {};
}

}  // namespace

WaitClock system_wait_clock() {
  return {
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); },
  };
}

Result<void> rescan_host(std::uint32_t host) {
  // The well-known LUs are not in the list, so they stay.
  for (const std::string& unit : host_logical_units(host))
    (void)write_sysfs_file(unit + "/delete", "1\n");
  // '- - -' asks the host to scan every channel, target and LUN. Only a failed scan write fails
  // the rescan, since the delete writes above ignore their errors.
  const Result<void> scanned = write_sysfs_file(fmt::format("/sys/class/scsi_host/host{}/scan", host), "- - -\n");
  if (!scanned)
    return fail(fmt::format("rescan host{}: {}", host, scanned.error()));
  return {};
}

Result<void> apply_configuration(std::uint32_t host, const std::optional<std::string>& block_device, BsgHandle& handle,
                                 const WaitClock& clock) {
  // The wait succeeds once fDeviceInit reads false. A failed read of the flag aborts the wait at
  // once instead of being retried.
  TRY_VOID(handle.set_flag(ufs_idn::device_init, true));
  const bool initialised = TRY(poll_until(clock, device_init_timeout, device_init_poll, [&]() -> Result<bool> {
    const Result<bool> set = handle.read_flag(ufs_idn::device_init);
    if (!set)
      return fail(fmt::format("reading fDeviceInit: {}", set.error()));
    return !*set;
  }));
  if (!initialised)
    return fail("device did not finish initialising");

  TRY_VOID(rescan_host(host));

  // When the block device is known, only that path's return counts. Otherwise any LU of the host
  // with a block device ends the wait.
  const bool back = TRY(poll_until(clock, rescan_timeout, rescan_poll, [&]() -> Result<bool> {
    if (block_device)
      return path_exists(*block_device);
    for (const std::string& unit : host_logical_units(host))
      if (logical_unit_block_device(unit))
        return true;
    return false;
  }));
  if (back)
    return {};
  if (block_device)
    return fail(
        fmt::format("{} did not come back after the rescan; its logical units may have been renamed", *block_device));
  return fail(fmt::format("host{} still has no logical units after the rescan", host));
}

Result<void> reprovision_ufs(const ReprovisionContext& context, const UfsDevice& device, const Scheme& scheme,
                             std::string_view source) {
  // For the whole run: no install writes the device's units meanwhile. A
  // dry run, which writes nothing, only looks.
  const InstallLock lock = TRY(context.dry_run ? look_at_install_lock() : take_install_lock());
  for (const std::string& warning : lock.warnings())
    context.log(warning);
  const std::string label = device.label();
  // A device that already matches ends the run here, before the lock and busy-host checks.
  const UfsProvisioning report = TRY(device.read_provisioning(scheme, source));
  log_status(context, report);
  if (report.matches()) {
    context.log(fmt::format("{}: already provisioned, nothing to do", label));
    return {};
  }
  const bool rewrite = report.needs_rewrite();
  // A locked descriptor blocks only a run that must rewrite it. A mismatch that needs no rewrite
  // still goes on to the bBootLunEn write.
  if (rewrite && report.locked)
    return fail(fmt::format(
        "{}: the configuration descriptor is locked (bConfigDescrLock), so the device cannot be reprovisioned", label));
  TRY_VOID(refuse_busy_host(device));
  // This is the last stop check before anything is written. Past it, the writes and the apply step
  // run to the end.
  TRY_VOID(end_work_if_stopped(context.stop));

  context.log(fmt::format("{}: reprovisioning to the Brannix UFS scheme", label));
  for (const std::string& note : report.plan.notes)
    context.log(fmt::format("  {}", note));

  if (context.dry_run) {
    log_dry_run(context, report);
    return {};
  }

  {
    // This handle is closed at the end of the block, before apply_configuration works on a freshly
    // opened one.
    BsgHandle handle = TRY(BsgHandle::open(device.bsg_path));
    if (rewrite)
      TRY_VOID(write_descriptors(context, handle, report.plan));
    TRY_VOID(handle.write_attribute(ufs_idn::boot_lun_en, report.plan.active_boot_lu));
    context.log(fmt::format("active boot LU set to {}", boot_lu_name(report.plan.active_boot_lu)));
  }
  context.log("applying the new configuration (fDeviceInit) and rescanning");
  {
    BsgHandle handle = TRY(BsgHandle::open(device.bsg_path));
    TRY_VOID(apply_configuration(device.host, device.block_device, handle, context.clock));
  }

  // The check reads a reopened device afresh. If it does not match, the run fails even though
  // every write succeeded.
  const UfsDevice reopened = device.reopen();
  const UfsProvisioning after = TRY(reopened.read_provisioning(scheme, source));
  log_status(context, after);
  if (!after.matches())
    return fail(
        fmt::format("{}: the configuration descriptor was written but does not read back as the scheme; "
                    "reboot the board and check it before installing",
                    label));
  context.log(fmt::format("{}: provisioning complete", label));
  return {};
}

}  // namespace brannix
