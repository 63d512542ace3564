/*
 * Turns menu screens, actions, load requests and rows into short one-line strings, so tests can
 * compare a whole screen as a vector of text. Each kind name comes from a table indexed by the
 * enum value cast to int, so each table must list one name per value in the enum's declaration
 * order. describe of a view calls describe of each row, which in turn uses describe_action and the
 * screen and request forms.
 */
#include "core/menu/menu_fixtures.hpp"

namespace brannix::test {
namespace {

constexpr const char* screen_names[] = {
    "Main",           "Source",         "ChannelBundles", "BucketPrefix", "LocalBundles", "Custom", "UbootBuilds",
    "BootMenuBuilds", "RecoveryBuilds", "SnapshotBuilds", "TargetDevice", "Profiles",     "Fetch"};
constexpr const char* action_names[] = {"Navigate",       "SelectTarget",   "SelectUboot",  "SelectBootMenu",
                                        "SelectRecovery", "SelectSnapshot", "SelectBundle", "SetFetchMode",
                                        "ToggleProfile",  "SetAllProfiles", "StartInstall", "ProvisionUfs"};
constexpr const char* request_names[] = {"UpdateChannels",   "ChannelBundles",   "BucketPrefix",
                                         "LocalBundles",     "Bundle",           "UbootManifest",
                                         "BootMenuManifest", "RecoveryManifest", "SnapshotDetails"};
constexpr const char* details_names[] = {"Uboot", "BootMenu", "Recovery", "Snapshot", "Bundle", "Ufs"};

// The output is the kind name followed by the one field that kind uses. Navigate nests the
// screen's own description, StartInstall prints its name alone, and every kind not listed prints
// action.text.
std::string describe_action(const MenuAction& action) {
  using Kind = MenuAction::Kind;
  const std::string name = action_names[static_cast<int>(action.kind)];
  switch (action.kind) {
    case Kind::Navigate:
      return fmt::format("{} {}", name, describe(action.screen));
    case Kind::SetFetchMode:
      return fmt::format("{} {}", name, action.fetch == FetchMode::VerifyFirst ? "VerifyFirst" : "Stream");
    case Kind::ToggleProfile:
      return fmt::format("{} {} {}", name, action.text, action.on ? "on" : "off");
    case Kind::SetAllProfiles:
      return fmt::format("{} {}", name, action.on ? "on" : "off");
    case Kind::StartInstall:
      return name;
    case Kind::ProvisionUfs:
      return fmt::format("{} {}", name, action.device.bsg_path);
    default:
      return fmt::format("{} {}", name, action.text);
  }
}

}  // namespace

// Yields the bare name when the path is empty, otherwise "Name(path)".
std::string describe(const MenuScreen& screen) {
  const std::string name = screen_names[static_cast<int>(screen.kind)];
  return screen.path.empty() ? name : fmt::format("{}({})", name, screen.path);
}

// Yields the bare name when there is no payload, otherwise the name and payload separated by a
// space.
std::string describe(const LoadRequest& request) {
  const std::string name = request_names[static_cast<int>(request.kind)];
  return request.payload.empty() ? name : fmt::format("{} {}", name, request.payload);
}

// Each flag starts with its own space, and the detail gets a leading space only when it is
// non-empty. For example, a row labelled "Source" with no detail, the submenu flag and a Navigate
// to the Source screen gives "Source | | submenu | Navigate Source", and a row without an action
// shows "-" in the last field.
std::string describe(const MenuItem& row) {
  std::string flags;
  if (row.check == CheckState::Unchecked)
    flags += " [ ]";
  if (row.check == CheckState::Checked)
    flags += " [x]";
  if (row.source_mark == SourceMark::Remote)
    flags += " remote";
  if (row.source_mark == SourceMark::Local)
    flags += " local";
  if (row.submenu)
    flags += " submenu";
  if (row.muted)
    flags += " muted";
  if (row.current)
    flags += " current";
  std::string out = fmt::format("{} |{}{} |{} | {}", row.label, row.detail.empty() ? "" : " ", row.detail, flags,
                                row.action ? describe_action(*row.action) : std::string("-"));
  if (row.details)
    out += fmt::format(" | details {}{}{}", details_names[static_cast<int>(row.details->kind)],
                       row.details->name.empty() ? "" : " ", row.details->name);
  if (row.load)
    out += fmt::format(" | load {}", describe(*row.load));
  return out;
}

// Yields one string per row, in the view's row order.
std::vector<std::string> describe(const ScreenView& view) {
  std::vector<std::string> rows;
  for (const MenuItem& row : view.rows)
    rows.push_back(describe(row));
  return rows;
}

}  // namespace brannix::test
