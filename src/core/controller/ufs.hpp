#pragma once

// Start-up discovery and the UFS work that reports through the Controller:
// the UFS check of a device, the reprovision question, the reprovisioning
// run and the rescan after it. The Controller's own operations for them
// (check_target_ufs, request_ufs_check, ask_reprovision) start these on
// worker threads.

#include <string_view>

#include "core/base/result.hpp"
#include "core/controller/updates.hpp"
#include "core/provision/reprovision.hpp"

namespace brannix {

// Smallest device offered as an install target: 4 GiB.
inline constexpr std::uint64_t min_target_size = 4294967296;

// The first half of the start-up worker: board, storage targets, the
// preselected target's UFS check and the UFS devices without logical units.
// The catalog query runs after it.
void run_startup_discovery(ControllerUpdates& updates);

// The UFS check of one device: logs its status, stores the report (and, in
// asking mode, a prompt on a mismatch), and reports or reprovisions a
// mismatch. Runs on the calling thread.
void run_ufs_check(ControllerUpdates& updates, const UfsDevice& device, bool report_only);

// The reprovision question of the provisioning row: a prompt on a mismatch,
// "already matches" otherwise. Runs on the calling thread.
void run_reprovision_question(ControllerUpdates& updates, const UfsDevice& device);

// "Reprovision UFS?" when the device has an enabled LU, else "Provision UFS?".
[[nodiscard]] ReprovisionPrompt build_reprovision_prompt(const UfsProvisioning& report);

// reprovision_ufs through the Controller's log and its dry-run option.
[[nodiscard]] Result<void> reprovision_ufs(ControllerUpdates& updates, const UfsDevice& device, const Scheme& scheme,
                                           std::string_view source, const WaitClock& clock = system_wait_clock());

// The reprovision job's work: loads the scheme (refusing a --ufs-scheme file
// that could not be used) and reprovisions the device.
[[nodiscard]] Result<void> run_reprovision(ControllerUpdates& updates, const UfsDevice& device,
                                           const WaitClock& clock = system_wait_clock());

// After a successful reprovisioning: the targets again, then the device's
// report-only check (also with --no-ufs-check).
void rescan_after_reprovisioning(ControllerUpdates& updates, const UfsDevice& device);

// Fills the reprovision and rescan jobs of `jobs` with the ones above.
void add_ufs_jobs(ControllerJobs& jobs, WaitClock clock = system_wait_clock());

}  // namespace brannix
