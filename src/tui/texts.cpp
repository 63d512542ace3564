/*
 * Builds each string the terminal frontend draws from a state copy or a menu row. Every piece of
 * outside text goes through replace_control_chars before it is returned. The helpers in the
 * anonymous namespace produce single lines of status_summary_text. That summary reuses
 * progress_bar_text, the same bar install_status_text shows. The log text keeps only the newest
 * tui_log_lines entries.
 */
#include "tui/texts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/board/board.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

namespace {

constexpr std::string_view absent = "—";

// The compatible entry the board table knew; the most specific one when
// none matched.
std::string identifying_compatible(const BoardInfo& board) {
  for (const auto& entry : board.compatible)
    if (board_id_from_compatible({entry}))
      return entry;
  // When no entry is recognised, an empty list shows the dash rather than reading front() of
  // nothing.
  if (board.compatible.empty())
    return std::string(absent);
  return board.compatible.front();
}

std::string source_line(const InstallerState& state) {
  // Order of precedence: a loaded bundle, then the error from loading it, then source_label's
  // text.
  if (state.bundle)
    return fmt::format("{} {} ({})", state.bundle->channel, state.bundle->version,
                       origin_label(state.bundle->bundle.origin));
  if (state.bundle_error)
    return fmt::format("unavailable — {}", *state.bundle_error);
  return source_label(state);
}

template <class Build, class Label>
std::string or_absent(const Build* build, Label label) {
  return build == nullptr ? std::string(absent) : label(*build);
}

// "Minimal" always comes first, and each extra profile follows it in its stored order.
std::string profiles_line(const InstallerState& state) {
  std::string line = "Minimal";
  for (const auto& name : state.extra_profiles)
    line += ", " + name;
  return line;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each pass cleans the text up to the next newline and appends that newline outside
  // replace_control_chars, so line ends survive; "a\nb" becomes clean("a"), "\n", clean("b").
  for (;;) {
    const auto end = text.find('\n');
    out += replace_control_chars(text.substr(0, end));
    if (end == std::string_view::npos)
      return out;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
}

std::string tui_row_label(const MenuItem& item) {
  std::string text;
  // Any other check state gets no box at all, so the label starts the row.
  if (item.check == CheckState::Unchecked)
    text = "[ ] ";
  else if (item.check == CheckState::Checked)
    text = "[x] ";
  text += item.label;
  if (!item.detail.empty())
    text += fmt::format("  ({})", item.detail);
  if (item.submenu)
    text += " ›";
  return replace_control_chars(text);
}

std::string progress_bar_text(float progress) {
  // A NaN is not a progress the Controller makes; it draws as nothing done.
  if (std::isnan(progress))
    progress = 0.0F;
  const float clamped = std::clamp(progress, 0.0F, 1.0F);
  // The cells follow the clamped value: 0.5 fills lround(12.0) = 12 of 24 cells, and 1.3 fills all
  // 24, while the percentage below still reads 130%.
  const auto filled = static_cast<std::size_t>(std::lround(clamped * static_cast<float>(progress_cells)));
  const std::string bar = std::string(filled, '#') + std::string(progress_cells - filled, '-');
  // nearbyint rounds an exact half to the even neighbour.
  const float percent = std::nearbyint(progress * 100.0F);
  return fmt::format("[{}] {:.0f}%", bar, percent);
}

std::string install_status_text(const InstallerState& state) {
  return fmt::format("Phase : {}\n{}", replace_control_chars(status_text(state.phase)),
                     progress_bar_text(state.progress));
}

std::string status_summary_text(const InstallerState& state) {
  const std::string text = fmt::format(
      "Board   : {} ({})\nBoard id: {}\nPhase   : {}\n{}\n\nSource  : {}\nTarget  : {}\nU-Boot  : {}\n"
      "Bootmenu: {}\nRecovery: {}\nSnapshot: {}\nProfiles: {}\nFetch   : {}\nReady   : {}",
      replace_control_chars(state.board.model), replace_control_chars(identifying_compatible(state.board)),
      replace_control_chars(state.board.id), replace_control_chars(status_text(state.phase)),
      progress_bar_text(state.progress), replace_control_chars(source_line(state)),
      replace_control_chars(or_absent(state.target_device(), target_summary)),
      replace_control_chars(or_absent(state.uboot_build(), uboot_build_label)),
      replace_control_chars(bootmenu_label(state).value_or(std::string(absent))),
      replace_control_chars(recovery_label(state).value_or(std::string(absent))),
      replace_control_chars(or_absent(state.snapshot_build(), snapshot_build_label)),
      replace_control_chars(profiles_line(state)), fetch_mode_label(state.fetch),
      state.is_selection_complete() ? "yes" : "no");
  return text;
}

std::string tui_log_text(const InstallerState& state) {
  // With 500 log lines, first is 100, so entries 100 to 499 are shown; with 400 or fewer, first is
  // 0.
  const std::size_t first = state.log.size() > tui_log_lines ? state.log.size() - tui_log_lines : 0;
  std::string text;
  for (std::size_t i = first; i < state.log.size(); ++i) {
    // The newline goes between lines, so the text never ends in an empty row.
    if (i != first)
      text.push_back('\n');
    text += replace_control_chars(state.log[i]);
  }
  return text;
}

}  // namespace brannix
