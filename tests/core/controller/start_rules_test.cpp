// What may start now: the rule book as a table of every request in every
// operation state, and a real Controller brought into each state, which
// answers every request as the rule book says.

#include "core/controller/start_rules.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test::start_rules {
namespace {

using namespace std::chrono_literals;
using Kind = StartVerdict::Kind;
using State = OperationState;
using Request = StartRequest;

StartVerdict start() {
  return {Kind::Start, {}};
}
StartVerdict ignore() {
  return {Kind::Ignore, {}};
}
StartVerdict wait(std::string line) {
  return {Kind::Wait, std::move(line)};
}
StartVerdict refuse(std::string line) {
  return {Kind::Refuse, std::move(line)};
}

// A change of the choice called `name`: refused while an install runs and
// once the installer closes, the target also while a reprovisioning runs.
std::vector<StartVerdict> change_row(const std::string& name, bool read_by_the_reprovisioning) {
  return {
      start(),
      start(),
      start(),
      refuse(fmt::format("cannot change {} while an install runs", name)),
      read_by_the_reprovisioning ? refuse(fmt::format("cannot change {} while a reprovisioning runs", name)) : start(),
      refuse(fmt::format("cannot change {}: the installer is closing", name))};
}

// What the requests need beyond the operation state, all there: the table
// below is the operation state's part of the rule book.
constexpr StartFacts everything_there{.selection_complete = true, .install_done = true, .dry_run = false};

// Columns in the order of operation_states: Discovering, Idle, Querying,
// Installing, Provisioning, Closing.
const std::map<Request, std::vector<StartVerdict>>& rule_table() {
  static const std::map<Request, std::vector<StartVerdict>> table = [] {
    const std::string incomplete = "cannot start install: incomplete selection";
    const std::string busy = "cannot reprovision while another operation is running";
    const std::string query_busy = "cannot refresh the catalog while an install or reprovisioning runs";
    const std::string query_closing = "cannot refresh the catalog: the installer is closing";
    return std::map<Request, std::vector<StartVerdict>>{
        {Request::Install,
         {refuse(incomplete), start(), refuse("cannot start install while the catalog query runs"), refuse(incomplete),
          refuse(incomplete), refuse("cannot start install: the installer is closing")}},
        {Request::Reprovision,
         {wait("reprovisioning starts when discovery has ended"), start(),
          wait("reprovisioning starts when the catalog query has ended"), refuse(busy), refuse(busy),
          refuse("cannot reprovision: the installer is closing")}},
        {Request::Query, {start(), start(), ignore(), refuse(query_busy), refuse(query_busy), refuse(query_closing)}},
        {Request::Refresh,
         {ignore(), start(), ignore(), refuse(query_busy), refuse(query_busy), refuse(query_closing)}},
        {Request::Reboot,
         {start(), start(), start(), start(), start(), refuse("cannot reboot: the installer is closing")}},
        {Request::ChangeTarget, change_row("the target", true)},
        {Request::ChangeUboot, change_row("the u-boot build", false)},
        {Request::ChangeBootMenu, change_row("the boot menu build", false)},
        {Request::ChangeRecovery, change_row("the recovery build", false)},
        {Request::ChangeSnapshot, change_row("the snapshot build", false)},
        {Request::ChangeBundle, change_row("the bundle", false)},
        {Request::ChangeProfiles, change_row("the profiles", false)},
        {Request::ChangeFetchMode, change_row("the fetch mode", false)},
    };
  }();
  return table;
}

}  // namespace
}  // namespace brannix::test::start_rules

// Beside the type, where a failed comparison finds it.
namespace brannix {
void PrintTo(const StartVerdict& verdict, std::ostream* out) {
  static constexpr const char* kinds[] = {"Start", "Wait", "Ignore", "Refuse"};
  *out << kinds[static_cast<int>(verdict.kind)];
  if (!verdict.line.empty())
    *out << " \"" << verdict.line << "\"";
}
}  // namespace brannix

namespace brannix::test::start_rules {
namespace {

TEST(StartRules, EveryRequestInEveryState) {
  ASSERT_EQ(rule_table().size(), std::size(start_requests));
  for (const Request request : start_requests) {
    const std::vector<StartVerdict>& row = rule_table().at(request);
    ASSERT_EQ(row.size(), std::size(operation_states));
    for (std::size_t column = 0; column < row.size(); ++column) {
      const State state = operation_states[column];
      SCOPED_TRACE(fmt::format("{} while {}", request_name(request), state_name(state)));
      EXPECT_EQ(may_start(request, state, everything_there), row[column]);
    }
  }
}

// What a request needs beyond the state: without it, it is refused in
// every state where it would start, with the rule book's own line; the
// installer's closing is said first.
TEST(StartRules, WhatARequestNeedsBeyondTheState) {
  struct Case {
    std::string name;
    Request request;
    StartFacts facts;
    std::vector<StartVerdict> row;  // the columns as in the table
  };
  const std::string incomplete = "cannot start install: incomplete selection";
  const std::string no_install = "cannot reboot: no install has completed";
  const std::string dry_run = "cannot reboot: a dry run installs nothing";
  const std::string closing = "cannot reboot: the installer is closing";
  const std::vector<Case> cases = {
      {"install with an incomplete selection",
       Request::Install,
       {.selection_complete = false, .install_done = true},
       {refuse(incomplete), refuse(incomplete), refuse("cannot start install while the catalog query runs"),
        refuse(incomplete), refuse(incomplete), refuse("cannot start install: the installer is closing")}},
      {"reboot without a completed install",
       Request::Reboot,
       {.selection_complete = true, .install_done = false},
       {refuse(no_install), refuse(no_install), refuse(no_install), refuse(no_install), refuse(no_install),
        refuse(closing)}},
      {"reboot in a dry run",
       Request::Reboot,
       {.selection_complete = true, .install_done = false, .dry_run = true},
       {refuse(dry_run), refuse(dry_run), refuse(dry_run), refuse(dry_run), refuse(dry_run), refuse(closing)}},
  };
  for (const Case& row : cases) {
    for (std::size_t column = 0; column < row.row.size(); ++column) {
      SCOPED_TRACE(fmt::format("{} while {}", row.name, state_name(operation_states[column])));
      EXPECT_EQ(may_start(row.request, operation_states[column], row.facts), row.row[column]);
    }
  }
}

// A Controller in one operation state: what brings it there holds at the
// gate until the test opens it.
struct StateRig {
  Gate gate;
  std::atomic<bool> query_holds = false;
  std::shared_ptr<Controller> controller;

  explicit StateRig(State state) {
    controller = Controller::create(Options::defaults(), jobs());
    if (state == State::Discovering)
      return;
    complete_selection(*controller);
    switch (state) {
      case State::Querying:
        query_holds = true;
        controller->refresh_catalog();
        break;
      case State::Installing:
        controller->start_install();
        break;
      case State::Provisioning:
        updates(*controller).request_reprovision(ufs_device("hold", std::nullopt));
        break;
      case State::Closing:
        controller->interrupt(SIGTERM);
        break;
      default:
        break;
    }
  }

  ~StateRig() {
    gate.open();
    wait_for_jobs(controller);
  }

  ControllerJobs jobs() {
    return {.install = [this](ControllerUpdates&, const InstallerState&) -> Result<void> {
              gate.wait();
              return {};
            },
            .reprovision = [this](ControllerUpdates&, const UfsDevice& device) -> Result<void> {
              if (device.bsg_path == "hold")
                gate.wait();
              return {};
            },
            .rescan = [](ControllerUpdates&, const UfsDevice&) {},
            .query_catalog =
                [this](ControllerUpdates&) {
                  if (query_holds.exchange(false))
                    gate.wait();
                }};
  }
};

void ask(Controller& controller, Request request) {
  switch (request) {
    case Request::Install:
      return controller.start_install();
    case Request::Reprovision:
      return updates(controller).request_reprovision(ufs_device("asked", std::nullopt));
    case Request::Query:
      return (void)controller.query_catalog();
    case Request::Refresh:
      return controller.refresh_catalog();
    case Request::Reboot:
      return controller.request_reboot();
    case Request::ChangeTarget:
      return controller.select_target("/dev/sdz");
    case Request::ChangeUboot:
      return controller.select_uboot("u2/");
    case Request::ChangeBootMenu:
      return controller.select_bootmenu("b2/");
    case Request::ChangeRecovery:
      return controller.select_recovery("r2/");
    case Request::ChangeSnapshot:
      return controller.select_snapshot("s2/");
    case Request::ChangeBundle:
      return controller.select_bundle("bundle-2");
    case Request::ChangeProfiles:
      return controller.toggle_profile("desktop", true);
    case Request::ChangeFetchMode:
      return controller.set_fetch_mode(FetchMode::Stream);
  }
}

// The lines the rule book has for `request` in any state.
std::vector<std::string> rule_lines(Request request) {
  std::vector<std::string> lines;
  for (const State state : operation_states)
    if (const StartVerdict verdict = may_start(request, state, everything_there); verdict.kind == Kind::Refuse)
      lines.push_back(verdict.line);
  return lines;
}

// The Controller brought into each state answers each request as the
// table says: a refusal is the rule book's line, a wait its line after the
// device, an ignored request says nothing, and one that starts is refused
// by no rule of the book.
TEST(StartRules, TheControllerAnswersByTheRuleBook) {
  const std::string device = ufs_device("asked", std::nullopt).label();
  for (const State state : operation_states) {
    for (const Request request : start_requests) {
      SCOPED_TRACE(fmt::format("{} while {}", request_name(request), state_name(state)));
      StateRig rig(state);
      const std::size_t before = rig.controller->snapshot().log.size();
      ask(*rig.controller, request);
      // A Refresh that starts runs on a worker; its end says nothing.
      const InstallerState after = rig.controller->snapshot();
      const std::vector<std::string> said(after.log.begin() + static_cast<long>(before), after.log.end());
      const StartVerdict verdict = rule_table().at(request)[static_cast<std::size_t>(state)];
      switch (verdict.kind) {
        case Kind::Refuse:
          EXPECT_EQ(said, std::vector<std::string>{verdict.line});
          break;
        case Kind::Wait:
          EXPECT_EQ(said, std::vector<std::string>{fmt::format("{}: {}", device, verdict.line)});
          break;
        case Kind::Ignore:
          EXPECT_EQ(said, std::vector<std::string>{});
          break;
        case Kind::Start:
          for (const std::string& line : rule_lines(request))
            EXPECT_EQ(std::ranges::count(said, line), 0) << line;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace brannix::test::start_rules
