/*
 * Builds the short strings the menus show for builds, bundles, targets, profiles, paths and
 * phases. Text that comes from builds, devices and bundles passes through replace_control_chars,
 * so a label stays on one line. Build labels prefer a build number such as "#42" over the build's
 * own label, and the long form adds the short timestamp and the origin's label. source_label and
 * the image labels read InstallerState to show what the current flow has chosen or resolved.
 */
#include "core/menu/model/labels.hpp"

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/text.hpp"
#include "core/bundle/bucket.hpp"
#include "core/menu/origin.hpp"
#include "core/menu/texts.hpp"

namespace brannix {
namespace {

// Details that are not loaded, and details without a number, both give no number.
std::optional<std::uint64_t> details_number(const std::optional<BuildDetails>& details) {
  if (!details)
    return std::nullopt;
  return details->build.number;
}

// For example, 42 gives "#42"; without a number the build's label is shown instead.
std::string number_or_label(std::optional<std::uint64_t> number, std::string_view label) {
  if (number)
    return fmt::format("#{}", *number);
  return replace_control_chars(label);
}

// For example, short label "#42" with a server origin gives "#42 (<short timestamp>, server)".
std::string long_label(std::string_view short_label, std::string_view timestamp, const Origin& origin) {
  return fmt::format("{} ({}, {})", short_label, replace_control_chars(short_timestamp(timestamp)),
                     replace_control_chars(origin_label(origin)));
}

}  // namespace

// A number on the snapshot build itself wins over one in its loaded details, so the label can show
// a number before the details arrive.
std::optional<std::uint64_t> snapshot_build_number(const SnapshotBuild& build) {
  if (build.number)
    return build.number;
  return details_number(build.details);
}

std::string uboot_build_short_label(const UbootBuild& build) {
  return number_or_label(details_number(build.details), build.label);
}

std::string image_build_short_label(const ImageBuild& build) {
  return number_or_label(details_number(build.details), build.label);
}

std::string snapshot_build_short_label(const SnapshotBuild& build) {
  return number_or_label(snapshot_build_number(build), build.label);
}

std::string uboot_build_label(const UbootBuild& build) {
  return long_label(uboot_build_short_label(build), build.timestamp, build.origin);
}

std::string image_build_label(const ImageBuild& build) {
  return long_label(image_build_short_label(build), build.timestamp, build.origin);
}

std::string snapshot_build_label(const SnapshotBuild& build) {
  return long_label(snapshot_build_short_label(build), build.timestamp, build.origin);
}

std::string bundle_label(const OpenedBundle& bundle) {
  const std::string channel = replace_control_chars(bundle.channel);
  // Without a build number, the bundle record's name follows the channel instead.
  if (const auto number = snapshot_build_number(bundle.snapshot))
    return fmt::format("{} #{}", channel, *number);
  return fmt::format("{} {}", channel, replace_control_chars(bundle.bundle.name));
}

std::string target_summary(const StorageDevice& device) {
  return fmt::format("{} [{}] {} — {}", replace_control_chars(device.path), device.kind.label(),
                     format_size(device.size), replace_control_chars(device.model));
}

std::string target_label(const StorageDevice& device) {
  // Devices whose kind the boot ROM cannot start from get a leading "! " marker.
  const char* marker = device.kind.is_boot_rom_capable() ? "" : "! ";
  const std::string path = replace_control_chars(device.path);
  // The model is left off when empty, so the label gets no trailing space.
  if (device.model.empty())
    return fmt::format("{}{} [{}]", marker, path, device.kind.label());
  return fmt::format("{}{} [{}] {}", marker, path, device.kind.label(), replace_control_chars(device.model));
}

// The incremental pack's size is shown in preference to the full pack's; "?" when the profile has
// neither.
std::string profile_size_text(const SnapshotProfile& profile) {
  if (profile.incremental_pack)
    return format_size(profile.incremental_pack->size);
  if (profile.full_pack)
    return format_size(profile.full_pack->size);
  return "?";
}

// Only the last path component is shown: a single component is humanized, a deeper one only
// capitalized, so "a/bc" gives "Bc".
std::string crumb_title(std::string_view path) {
  path = trim_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return replace_control_chars(humanize(path));
  return replace_control_chars(capitalize(path.substr(slash + 1)));
}

// The first component is humanized and each later one capitalized, joined by " › ". For example
// "release-candidate/boards" gives "Release candidate › Boards".
std::string breadcrumbs(std::string_view path) {
  path = trim_slashes(path);
  std::string out;
  bool first = true;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (first)
      out += humanize(part);
    else
      out += fmt::format(" › {}", capitalize(part));
    first = false;
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return replace_control_chars(out);
}

std::string build_details_text(const std::optional<BuildDetails>& details) {
  if (!details)
    return "Loading…";
  const BuildMeta& build = details->build;
  const std::string builder = replace_control_chars(build.builder);
  std::string out;
  // The heading uses whichever of number and builder are present; number 7 with no builder gives
  // "Build #7". Each source stamp then adds its own block after a blank line.
  if (build.number && !builder.empty())
    out = fmt::format("Build #{} ({})", *build.number, builder);
  else if (build.number)
    out = fmt::format("Build #{}", *build.number);
  else if (!builder.empty())
    out = fmt::format("Build ({})", builder);
  else
    out = "Build";
  if (!build.timestamp.empty())
    out += fmt::format("\n  {}", replace_control_chars(short_timestamp(build.timestamp)));
  if (!build.url.empty())
    out += fmt::format("\n  {}", replace_control_chars(build.url));
  for (const SourceStamp& stamp : details->sourcestamps)
    out += fmt::format("\n\n{}\n  branch: {}\n  rev: {}\n  {}", replace_control_chars(stamp.codebase),
                       replace_control_chars(stamp.branch), replace_control_chars(stamp.revision),
                       replace_control_chars(stamp.repository));
  return out;
}

std::string_view fetch_mode_label(FetchMode mode) {
  // Every mode other than VerifyFirst is labelled "stream".
  return mode == FetchMode::VerifyFirst ? "verify first" : "stream";
}

std::string status_text(const InstallerPhase& phase) {
  using Kind = InstallerPhase::Kind;
  switch (phase.kind) {
    case Kind::Discovering:
      return "discovering…";
    case Kind::Ready:
      return "ready";
    case Kind::Provisioning:
      return "provisioning…";
    case Kind::Installing:
      return "installing…";
    case Kind::Done:
      return "done";
    case Kind::Failed:
      return fmt::format("failed: {}", replace_control_chars(phase.message));
  }
  // Every case returns, so this is reached only for a phase kind outside the enumerators.
  die("unknown installer phase");
}

std::string source_label(const InstallerState& state) {
  // Checked in order: the custom flow, an opened bundle, a bundle that failed to open, then a
  // selected bundle found among the local records, shown by name with an ellipsis.
  if (state.custom)
    return "custom";
  if (state.bundle)
    return bundle_label(*state.bundle);
  if (state.bundle_error)
    return "unavailable";
  if (state.selected_bundle)
    if (const LocalBundle* record = state.find_bundle(*state.selected_bundle))
      return fmt::format("{}…", replace_control_chars(record->name));
  return "(select)";
}

namespace {

// In the custom flow a chosen build names the image once its manifest is
// loaded; otherwise the image that the flow resolves, by size and origin.
std::optional<std::string> image_label(const InstallerState& state, const std::optional<std::string>& selected,
                                       const ImageBuild* build, const std::optional<ImageRef>& image) {
  // In the custom flow, a chosen build with no loaded image reference gives no label, rather than
  // falling through to the resolved image.
  if (state.custom && selected) {
    if (build == nullptr || !build->image_ref())
      return std::nullopt;
    return image_build_label(*build);
  }
  if (!image)
    return std::nullopt;
  // For example, a 1.5 GiB image from the server gives "1.5 GiB (server)".
  return fmt::format("{} ({})", format_size(image->size), replace_control_chars(origin_label(image->origin)));
}

}  // namespace

// The recovery and boot-menu labels share image_label, each passing its own selection, build and
// resolved image.
std::optional<std::string> recovery_label(const InstallerState& state) {
  return image_label(state, state.selected_recovery, state.recovery_build(), state.recovery_image());
}

std::optional<std::string> bootmenu_label(const InstallerState& state) {
  return image_label(state, state.selected_bootmenu, state.bootmenu_build(), state.bootmenu_image());
}

}  // namespace brannix
