#pragma once

// What a state copy changes on the terminal frontend's screen, decided
// without the toolkit: the Details panel's form, the confirmation dialog,
// the lists' rows and selections.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller/state.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {

// Below this many columns a submenu gets a full-screen layer of its own.
inline constexpr std::size_t submenu_panel_min_columns = 74;

[[nodiscard]] bool submenu_needs_layer(std::size_t terminal_columns);

// The Details panel shows the activity view in the ordinary phases and the
// install view from the start of an install on.
enum class DetailForm { Activity, Install };
[[nodiscard]] DetailForm detail_form(const InstallerPhase& phase);

// What the confirmation dialog needs, given the prompt it shows (if any)
// and the copy's pending one. A different pending prompt replaces the one
// shown, so Confirm always answers the question on screen.
enum class PromptChange { Keep, Show, Remove, Replace };
[[nodiscard]] PromptChange prompt_change(const std::optional<ReprovisionPrompt>& shown,
                                         const std::optional<ReprovisionPrompt>& pending);

// The prompt's lines as the dialog shows them.
[[nodiscard]] std::string prompt_text(const ReprovisionPrompt& prompt);

// The rows' texts of a screen, in row order.
[[nodiscard]] std::vector<std::string> row_labels(const ScreenView& view);

// The "overview" list: the main screen's rows of the copy.
[[nodiscard]] std::vector<std::string> main_list_labels(const InstallerState& state);

// The row a freshly built submenu list selects: the stored cursor when it
// is not 0, else the screen's preferred row, else 0; nothing when that is
// past the rows.
[[nodiscard]] std::optional<std::size_t> initial_submenu_row(const ScreenView& view, std::size_t cursor);

// A submenu list to rebuild because its screen changed.
struct SubmenuUpdate {
  std::string signature;
  std::vector<std::string> labels;
  std::size_t cursor = 0;  // the stored cursor limited to the new rows
  NavStack nav;            // the stack with that cursor

  friend bool operator==(const SubmenuUpdate&, const SubmenuUpdate&) = default;
};

// Nothing at the main screen or when the top screen still has the
// signature the list was built from.
[[nodiscard]] std::optional<SubmenuUpdate> submenu_update(const NavStack& nav, std::string_view last_signature,
                                                          const InstallerState& state);

}  // namespace brannix
