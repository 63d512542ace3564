#pragma once

// The texts both frontends show beside the menu: build and bundle labels,
// device summaries, breadcrumbs, build details and the status and source
// lines. Pure functions of a state copy or of the records they are given; texts that come from outside (names, models,
// manifests) have their control characters replaced, so a frontend can
// draw them as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bundle/open.hpp"
#include "core/catalog/catalog.hpp"
#include "core/controller/state.hpp"
#include "core/formats/json_formats.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

// The build number of a snapshot build: its own, else that of its loaded
// details.
[[nodiscard]] std::optional<std::uint64_t> snapshot_build_number(const SnapshotBuild& build);

// "#{number}" when the build's loaded details carry a number, else its label.
[[nodiscard]] std::string uboot_build_short_label(const UbootBuild& build);
[[nodiscard]] std::string image_build_short_label(const ImageBuild& build);
// "#{number}" by `snapshot_build_number`, else the label.
[[nodiscard]] std::string snapshot_build_short_label(const SnapshotBuild& build);

// "{short label} ({short timestamp}, {origin})".
[[nodiscard]] std::string uboot_build_label(const UbootBuild& build);
[[nodiscard]] std::string image_build_label(const ImageBuild& build);
[[nodiscard]] std::string snapshot_build_label(const SnapshotBuild& build);

// "{channel} #{number}", or "{channel} {record name}" without a number.
[[nodiscard]] std::string bundle_label(const OpenedBundle& bundle);

// "{path} [{kind}] {size} — {model}".
[[nodiscard]] std::string target_summary(const StorageDevice& device);

// A target row's label: "{marker}{path} [{kind}] {model}", without the
// model when it is empty; the marker "! " flags a device the boot ROM
// cannot start from.
[[nodiscard]] std::string target_label(const StorageDevice& device);

// The size of the pack an install would receive: the incremental one,
// else the full one; "?" with neither.
[[nodiscard]] std::string profile_size_text(const SnapshotProfile& profile);

// Title of a bucket path: the whole humanized when it is one part, else
// its last part capitalized ("dev/feature-x/" -> "Feature-x").
[[nodiscard]] std::string crumb_title(std::string_view path);
// Every part of a bucket path, the first humanized and the others
// capitalized, joined by " › ".
[[nodiscard]] std::string breadcrumbs(std::string_view path);

// The details pane's text of one build; "Loading…" while they are absent.
[[nodiscard]] std::string build_details_text(const std::optional<BuildDetails>& details);

// The status line of a phase: "discovering…", "ready", "provisioning…",
// "installing…", "done" or "failed: {message}".
[[nodiscard]] std::string status_text(const InstallerPhase& phase);

// "verify first" or "stream".
[[nodiscard]] std::string_view fetch_mode_label(FetchMode mode);

// The chosen source: "custom", the opened bundle's label, "unavailable"
// after a failed read, "{name}…" while the chosen bundle is read, else
// "(select)".
[[nodiscard]] std::string source_label(const InstallerState& state);

// The recovery and boot-menu image an install would write; nothing when
// there is none (or a chosen build's manifest is not loaded yet).
[[nodiscard]] std::optional<std::string> recovery_label(const InstallerState& state);
[[nodiscard]] std::optional<std::string> bootmenu_label(const InstallerState& state);

}  // namespace brannix
