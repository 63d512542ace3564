/*
 * Runs the installer's UFS work as jobs that report only through ControllerUpdates. Start-up
 * discovery stores the board and the storage targets, checks the preselected target, and then
 * checks each UFS endpoint that has no block device. A check reads the device's provisioning
 * against the loaded scheme, logs its status lines, and stores the report with an optional prompt.
 * A mismatch is then prompted, only reported, or reprovisioned without asking under the
 * reprovision option. add_ufs_jobs wires run_reprovision and the rescan into the Controller's
 * jobs, and the Controller's own methods start the check and the question as jobs.
 */
#include "core/controller/ufs.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/board/board.hpp"
#include "core/menu/model/labels.hpp"
#include "core/provision/provisioning.hpp"
#include "core/provision/scheme.hpp"
#include "core/storage/storage.hpp"
#include "core/ufs/device.hpp"

namespace brannix {

namespace {

std::string unreadable_line(std::string_view name, std::string_view error) {
  return fmt::format("warning: cannot read {}'s UFS provisioning: {}", name, error);
}

// Takes the lines by value so that each one can be moved into the log instead of copied.
void log_lines(ControllerUpdates& updates, std::vector<std::string> lines) {
  for (std::string& line : lines)
    updates.log(std::move(line));
}

}  // namespace

void run_startup_discovery(ControllerUpdates& updates) {
  updates.log("discovering board identity…");
  BoardInfo board = BoardInfo::detect();
  updates.log(fmt::format("board: {} ({}, id={})", board.model, board.soc, board.id));
  updates.store_board(std::move(board));

  updates.log("enumerating boot-ROM capable storage…");
  // Only devices of at least min_target_size (4 GiB) are listed as targets.
  std::vector<StorageDevice> devices = enumerate_block_devices(min_target_size);
  for (const StorageDevice& device : devices)
    updates.log(
        fmt::format("  found {} — boot-capable: {}", target_summary(device), device.kind.is_boot_rom_capable()));
  // store_targets preselects the first non-removable boot-ROM capable device when nothing is
  // selected, so the snapshot read next can already hold a selection.
  updates.store_targets(std::move(devices));

  // report_only is true here, so start-up never stores a prompt; with the reprovision option set,
  // a mismatch is still reprovisioned without asking.
  if (const auto selected = updates.snapshot().selected_target)
    updates.controller().check_target_ufs(*selected, true);

  // With the UFS check off, this pass is skipped; check_target_ufs above has already returned
  // early for the same reason.
  if (!updates.options().ufs_check)
    return;
  // A device with a block device is checked only as a target.
  for (const UfsEndpoint& endpoint : list_ufs_endpoints()) {
    UfsDevice device = UfsDevice::from_endpoint(endpoint);
    if (device.block_device)
      continue;
    updates.log(fmt::format("{} has no logical units — it must be provisioned before it can hold an installation",
                            device.label()));
    // report_only is false, so a mismatch here gets a prompt or an unasked reprovisioning; with no
    // block device, store_ufs_check stores it whatever the selection is.
    updates.request_ufs_check(std::move(device), false);
  }
}

ReprovisionPrompt build_reprovision_prompt(const UfsProvisioning& report) {
  ReprovisionPrompt prompt;
  prompt.device = report.device;
  prompt.title = report.has_units() ? "Reprovision UFS?" : "Provision UFS?";
  prompt.lines = report.confirmation_text();
  return prompt;
}

void run_ufs_check(ControllerUpdates& updates, const UfsDevice& device, bool report_only) {
  const LoadedScheme loaded = load_ufs_scheme(updates.options());
  Result<UfsProvisioning> report = device.read_provisioning(loaded.scheme, loaded.source);
  if (!report) {
    updates.log(unreadable_line(device.label(), report.error()));
    return;
  }
  log_lines(updates, report->status_lines());
  // Example: on a mismatch with the option off and report_only false, a prompt is built; with the
  // option on, unasked is true and no prompt is built; with report_only alone, neither happens and
  // only a hint is logged.
  const bool mismatch = !report->matches();
  const bool unasked = mismatch && updates.options().reprovision_ufs;
  std::optional<ReprovisionPrompt> prompt;
  if (mismatch && !report_only && !unasked)
    prompt = build_reprovision_prompt(*report);
  // The person may have picked another target while the check ran: its
  // result, and so any reprovisioning, is then not about their choice.
  if (!updates.store_ufs_check(std::move(*report), device.block_device, std::move(prompt))) {
    // Only the unasked case logs here; a dropped prompt or report needs no message.
    if (unasked)
      updates.log(fmt::format("{}: no longer the selected target — not reprovisioned", device.label()));
    return;
  }
  if (!mismatch)
    return;
  if (unasked) {
    updates.log(fmt::format("{}: --reprovision-ufs given, reprovisioning without asking", device.label()));
    updates.reprovision_unasked(device);
    return;
  }
  // Reached only on a mismatch with the option off; in asking mode the stored prompt takes the
  // place of this hint.
  if (report_only)
    updates.log(fmt::format(
        "{} is not provisioned for BrannixOS; reprovision it from the target-device menu, or pick another target",
        device.label()));
}

// Unlike run_ufs_check, stores without checking the selected target; a mismatch stores a prompt
// without logging status lines.
void run_reprovision_question(ControllerUpdates& updates, const UfsDevice& device) {
  const std::string label = device.label();
  const LoadedScheme loaded = load_ufs_scheme(updates.options());
  Result<UfsProvisioning> report = device.read_provisioning(loaded.scheme, loaded.source);
  if (!report) {
    updates.log(unreadable_line(label, report.error()));
    return;
  }
  if (!report->matches()) {
    ReprovisionPrompt prompt = build_reprovision_prompt(*report);
    updates.store_ufs_prompt(std::move(*report), std::move(prompt));
    return;
  }
  log_lines(updates, report->status_lines());
  updates.log(fmt::format("{}: already matches the Brannix scheme", label));
  updates.store_ufs_status(std::move(*report));
}

Result<void> reprovision_ufs(ControllerUpdates& updates, const UfsDevice& device, const Scheme& scheme,
                             std::string_view source, const WaitClock& clock) {
  // The log lambda holds updates by reference, and stop() gives the job's own stop when one was
  // handed in, else the Controller's.
  const ReprovisionContext context{
      .log = [&updates](std::string line) { updates.log(std::move(line)); },
      .dry_run = updates.options().dry_run,
      .clock = clock,
      .stop = &updates.stop(),
  };
  return reprovision_ufs(context, device, scheme, source);
}

Result<void> run_reprovision(ControllerUpdates& updates, const UfsDevice& device, const WaitClock& clock) {
  const LoadedScheme loaded = load_ufs_scheme(updates.options());
  // The built-in scheme may stand in for a status, but erasing a device by
  // a scheme the user did not ask for is not what they meant.
  if (const auto& failure = loaded.file_failure)
    return fail(fmt::format("the ufs scheme {} cannot be used: {} — refusing to reprovision with the built-in scheme",
                            failure->path, failure->cause));
  // Reached only when the scheme file loaded, or when no file failure was reported.
  return reprovision_ufs(updates, device, loaded.scheme, loaded.source, clock);
}

void rescan_after_reprovisioning(ControllerUpdates& updates, const UfsDevice& device) {
  std::vector<StorageDevice> devices = enumerate_block_devices(min_target_size);
  for (const StorageDevice& found : devices)
    updates.log(fmt::format("  found {}", target_summary(found)));
  const auto selected = updates.snapshot().selected_target;
  // The selection is kept only if its path is among the rescanned devices; otherwise
  // store_rescanned_targets replaces it with the preselection, which may be empty.
  const bool kept =
      selected && std::ranges::any_of(devices, [&](const StorageDevice& found) { return found.path == *selected; });
  updates.store_rescanned_targets(std::move(devices), !kept);
  if (const auto target = updates.snapshot().selected_target)
    updates.log(fmt::format("target device: {}", *target));
  // Calls run_ufs_check directly rather than request_ufs_check, so it runs even with the UFS check
  // option off, on a reopened handle to the reprovisioned device.
  run_ufs_check(updates, device.reopen(), true);
}

void add_ufs_jobs(ControllerJobs& jobs, WaitClock clock) {
  // The clock is moved into the lambda, so every reprovision job started from these jobs uses this
  // copy.
  jobs.reprovision = [clock = std::move(clock)](ControllerUpdates& updates, const UfsDevice& device) {
    return run_reprovision(updates, device, clock);
  };
  jobs.rescan = rescan_after_reprovisioning;
}

void Controller::check_target_ufs(const std::string& path, bool report_only) {
  if (!options_.ufs_check)
    return;
  const InstallerState state = snapshot();
  const bool listed_ufs = std::ranges::any_of(state.targets, [&](const StorageDevice& target) {
    return target.path == path && target.kind == StorageKind::Ufs;
  });
  // A path that is not a listed UFS target is ignored without a log line.
  if (!listed_ufs)
    return;
  Result<UfsDevice> device = UfsDevice::open(path);
  if (!device) {
    log(unreadable_line(path, device.error()));
    return;
  }
  request_ufs_check(std::move(*device), report_only);
}

void Controller::request_ufs_check(UfsDevice device, bool report_only) {
  // Checked again here because ControllerUpdates::request_ufs_check reaches this method directly,
  // without check_target_ufs.
  if (!options_.ufs_check)
    return;
  start_job([device = std::move(device), report_only](ControllerUpdates& updates) {
    run_ufs_check(updates, device, report_only);
  });
}

void Controller::ask_reprovision(UfsDevice device) {
  // Unlike the check, the question has no UFS check option guard.
  start_job([device = std::move(device)](ControllerUpdates& updates) { run_reprovision_question(updates, device); });
}

}  // namespace brannix
