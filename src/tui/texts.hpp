#pragma once

// The texts the terminal frontend draws, as pure functions of a state copy
// or a menu row. Every text that can carry outside bytes comes out with
// control characters and invalid UTF-8 replaced, so a view can show it as
// it is.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/controller/state.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {

// Lines of the log the Details panel shows; older ones are left out.
inline constexpr std::size_t tui_log_lines = 400;

// The bar is always this many cells wide.
inline constexpr std::size_t progress_cells = 24;

// A multi-line outside text made safe to draw: each line as
// replace_control_chars makes it, line ends kept.
[[nodiscard]] std::string terminal_text(std::string_view text);

// "[x] " / "[ ] " by the check box, the label, "  ({detail})" when there is
// a detail, " ›" when the row opens a screen.
[[nodiscard]] std::string tui_row_label(const MenuItem& item);

// "[{24 cells of # and -}] {percent}%"; the cells follow the progress
// limited to 0..1, the percentage the value as given.
[[nodiscard]] std::string progress_bar_text(float progress);

// "Phase : {status}\n{bar}".
[[nodiscard]] std::string install_status_text(const InstallerState& state);

// The status summary of the activity view: board, phase, bar and every
// choice, one labelled line each.
[[nodiscard]] std::string status_summary_text(const InstallerState& state);

// The newest tui_log_lines lines of the log, oldest first, joined by "\n".
[[nodiscard]] std::string tui_log_text(const InstallerState& state);

}  // namespace brannix
