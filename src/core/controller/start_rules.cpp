#include "core/controller/start_rules.hpp"

#include <fmt/format.h>

namespace brannix {

namespace {

using Kind = StartVerdict::Kind;

StartVerdict start() {
  return {Kind::Start, {}};
}

StartVerdict refuse(std::string line) {
  return {Kind::Refuse, std::move(line)};
}

// What a change of the choice is called in its refusal.
std::string_view choice_name(StartRequest request) {
  switch (request) {
    case StartRequest::ChangeTarget:
      return "the target";
    case StartRequest::ChangeUboot:
      return "the u-boot build";
    case StartRequest::ChangeBootMenu:
      return "the boot menu build";
    case StartRequest::ChangeRecovery:
      return "the recovery build";
    case StartRequest::ChangeSnapshot:
      return "the snapshot build";
    case StartRequest::ChangeBundle:
      return "the bundle";
    case StartRequest::ChangeProfiles:
      return "the profiles";
    case StartRequest::ChangeFetchMode:
      return "the fetch mode";
    default:
      return "";
  }
}

// The install reads every choice from the copy its gate took; the
// reprovisioning's rescan and check read the target (a target chosen
// meanwhile would also be checked while the device is rewritten).
StartVerdict change(StartRequest request, OperationState state) {
  switch (state) {
    case OperationState::Installing:
      return refuse(fmt::format("cannot change {} while an install runs", choice_name(request)));
    case OperationState::Provisioning:
      if (request == StartRequest::ChangeTarget)
        return refuse("cannot change the target while a reprovisioning runs");
      return start();
    case OperationState::Closing:
      return refuse(fmt::format("cannot change {}: the installer is closing", choice_name(request)));
    default:
      return start();
  }
}

StartVerdict install(OperationState state, bool selection_complete) {
  switch (state) {
    case OperationState::Idle:
      if (!selection_complete)
        return refuse("cannot start install: incomplete selection");
      return start();
    // The query may still replace the lists and the choice the press was
    // about, and mount media the install would discard.
    case OperationState::Querying:
      return refuse("cannot start install while the catalog query runs");
    case OperationState::Closing:
      return refuse("cannot start install: the installer is closing");
    default:
      // A busy phase: no selection is complete for an install then.
      return refuse("cannot start install: incomplete selection");
  }
}

// A reprovisioning confirmed during the start-up or a query waits for its
// end instead of being refused: the question of a blank device comes
// during the start-up, and its answer must not be lost.
StartVerdict reprovision(OperationState state) {
  switch (state) {
    case OperationState::Idle:
      return start();
    case OperationState::Discovering:
      return {Kind::Wait, "reprovisioning starts when discovery has ended"};
    case OperationState::Querying:
      return {Kind::Wait, "reprovisioning starts when the catalog query has ended"};
    case OperationState::Closing:
      return refuse("cannot reprovision: the installer is closing");
    default:
      return refuse("cannot reprovision while another operation is running");
  }
}

// The query mounts removable media and replaces the lists.
StartVerdict query(StartRequest request, OperationState state) {
  switch (state) {
    case OperationState::Idle:
      return start();
    // The start-up worker's own query ends discovery; a Refresh before it
    // would end discovery early, and the start-up's query is coming.
    case OperationState::Discovering:
      return request == StartRequest::Query ? start() : StartVerdict{Kind::Ignore, {}};
    case OperationState::Querying:
      return {Kind::Ignore, {}};
    case OperationState::Closing:
      return refuse("cannot refresh the catalog: the installer is closing");
    default:
      return refuse("cannot refresh the catalog while an install or reprovisioning runs");
  }
}

StartVerdict reboot(OperationState state, const StartFacts& facts) {
  if (state == OperationState::Closing)
    return refuse("cannot reboot: the installer is closing");
  if (facts.dry_run)
    return refuse("cannot reboot: a dry run installs nothing");
  if (!facts.install_done)
    return refuse("cannot reboot: no install has completed");
  return start();
}

}  // namespace

StartVerdict may_start(StartRequest request, OperationState state, const StartFacts& facts) {
  switch (request) {
    case StartRequest::Install:
      return install(state, facts.selection_complete);
    case StartRequest::Reprovision:
      return reprovision(state);
    case StartRequest::Query:
    case StartRequest::Refresh:
      return query(request, state);
    case StartRequest::Reboot:
      return reboot(state, facts);
    default:
      return change(request, state);
  }
}

std::string_view request_name(StartRequest request) {
  static constexpr std::string_view names[] = {
      "Install",      "Reprovision",    "Query",           "Refresh",        "Reboot",
      "ChangeTarget", "ChangeUboot",    "ChangeBootMenu",  "ChangeRecovery", "ChangeSnapshot",
      "ChangeBundle", "ChangeProfiles", "ChangeFetchMode",
  };
  return names[static_cast<std::size_t>(request)];
}

std::string_view state_name(OperationState state) {
  static constexpr std::string_view names[] = {"Discovering", "Idle",         "Querying",
                                               "Installing",  "Provisioning", "Closing"};
  return names[static_cast<std::size_t>(state)];
}

}  // namespace brannix
