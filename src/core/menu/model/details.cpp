// The details pane of a row.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

// Outside texts joined by the separator, each one made safe to draw on its
// own so that none can add a line.
std::string join_shown(const std::vector<std::string>& texts, std::string_view separator) {
  std::vector<std::string> shown;
  shown.reserve(texts.size());
  for (const std::string& text : texts)
    shown.push_back(replace_control_chars(text));
  // Each text is cleaned before joining, so a separator such as "\n" is the only line break in the
  // result.
  return fmt::format("{}", fmt::join(shown, separator));
}

// Looks the build up by name on every call instead of holding a pointer, so a build no longer in
// the list shows "(gone)".
template <class Build>
std::string build_body(const std::vector<Build>& builds, const std::string& name) {
  const auto found = std::find_if(builds.begin(), builds.end(), [&](const Build& b) { return b.name == name; });
  if (found == builds.end())
    return "(gone)";
  return build_details_text(found->details);
}

std::string bundle_body(const InstallerState& state) {
  if (!state.bundle)
    return "(not loaded)";
  const OpenedBundle& bundle = *state.bundle;
  // Channel, version and description each pass replace_control_chars, so they cannot add lines to
  // the pane. The board list is left out when it is empty.
  std::string out = fmt::format("{} {}\n{}", replace_control_chars(bundle.channel),
                                replace_control_chars(bundle.version), replace_control_chars(bundle.description));
  if (!bundle.device_types.empty())
    out += fmt::format("\nboards: {}", join_shown(bundle.device_types, ", "));
  out += fmt::format("\n\n{}", build_details_text(bundle.snapshot.details));
  return out;
}

std::string ufs_body(const InstallerState& state, const std::string& label) {
  // The report is shown only when it belongs to the device the row names, compared by label. A
  // report of another device reads as "(not probed)".
  if (!state.ufs_status || state.ufs_status->device.label() != label)
    return "(not probed)";
  return join_shown(state.ufs_status->status_lines(), "\n");
}

}  // namespace

// Each details kind maps to a title and a body, built from the current state on every call.
DetailsText details_text(const InstallerState& state, const DetailsRef& details) {
  using Kind = DetailsRef::Kind;
  switch (details.kind) {
    case Kind::Uboot:
      return {"U-Boot details", build_body(state.uboot_builds, details.name)};
    case Kind::BootMenu:
      return {"Boot menu details", build_body(state.bootmenu_builds, details.name)};
    case Kind::Recovery:
      return {"Recovery details", build_body(state.recovery_builds, details.name)};
    case Kind::Snapshot:
      return {"Snapshot details", build_body(state.snapshot_builds, details.name)};
    case Kind::Bundle:
      return {"Bundle details", bundle_body(state)};
    case Kind::Ufs:
      return {"UFS provisioning", ufs_body(state, details.name)};
  }
  // Reached only for a kind outside the enumerators, giving an empty title and body.
  return {};
}

}  // namespace brannix
