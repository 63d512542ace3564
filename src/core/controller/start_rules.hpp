#pragma once

// What may start now. The Controller keeps one record of what runs and
// asks may_start before every install, reprovisioning, catalog query,
// reboot and change of a choice, with the operation state that record
// gives and what the request needs beyond it (a complete selection, an
// install to reboot into); the answer, with the line a refusal logs, is
// decided here alone. Only the target rule of a reprovisioning asked for
// unconfirmed is the Controller's.

#include <cstdint>
#include <string>
#include <string_view>

namespace brannix {

// What the installer is doing, as far as starting something else goes.
enum class OperationState : std::uint8_t {
  Discovering,   // the start-up worker has not reached its catalog query yet
  Idle,          // nothing runs
  Querying,      // a catalog query (the start-up's or a Refresh) runs
  Installing,    // an install runs
  Provisioning,  // a reprovisioning runs
  Closing,       // nothing starts any more (a stop signal, a reboot, the end of the run)
};

enum class StartRequest : std::uint8_t {
  Install,
  Reprovision,  // confirmed, or asked for by --reprovision-ufs
  Query,        // the start-up's catalog query
  Refresh,      // a frontend's Refresh
  Reboot,
  // The choices an install or a reprovisioning reads.
  ChangeTarget,
  ChangeUboot,
  ChangeBootMenu,
  ChangeRecovery,
  ChangeSnapshot,
  ChangeBundle,
  ChangeProfiles,
  ChangeFetchMode,
};

inline constexpr OperationState operation_states[] = {
    OperationState::Discovering, OperationState::Idle,         OperationState::Querying,
    OperationState::Installing,  OperationState::Provisioning, OperationState::Closing,
};

inline constexpr StartRequest start_requests[] = {
    StartRequest::Install,         StartRequest::Reprovision,    StartRequest::Query,
    StartRequest::Refresh,         StartRequest::Reboot,         StartRequest::ChangeTarget,
    StartRequest::ChangeUboot,     StartRequest::ChangeBootMenu, StartRequest::ChangeRecovery,
    StartRequest::ChangeSnapshot,  StartRequest::ChangeBundle,   StartRequest::ChangeProfiles,
    StartRequest::ChangeFetchMode,
};

struct StartVerdict {
  enum class Kind : std::uint8_t {
    Start,
    Wait,    // starts once the discovery or the query has ended (a reprovisioning)
    Ignore,  // nothing happens, nothing is logged
    Refuse,  // the line is logged, nothing else happens
  };
  Kind kind = Kind::Start;
  // Refuse: the whole line. Wait: what follows "{device}: ".
  std::string line;

  friend bool operator==(const StartVerdict&, const StartVerdict&) = default;
};

// What a request needs beyond the operation state, as the Controller finds
// it in the same locked step.
struct StartFacts {
  bool selection_complete = false;  // Install: InstallerState::is_selection_complete
  bool install_done = false;        // Reboot: a real install completed (InstallerState::can_reboot)
  bool dry_run = false;             // Reboot: a dry run installs nothing
};

[[nodiscard]] StartVerdict may_start(StartRequest request, OperationState state, const StartFacts& facts);

// For test names and messages: "Install", "Idle", …
[[nodiscard]] std::string_view request_name(StartRequest request);
[[nodiscard]] std::string_view state_name(OperationState state);

}  // namespace brannix
