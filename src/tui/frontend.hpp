#pragma once

// The terminal frontend's behaviour: its navigation stack, what every
// state copy, key and button does to the screen, and which Controller
// operation it starts. The screen itself (the toolkit's views and layers)
// stands behind TuiScreen, so this runs the same with the real terminal
// or a recording one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/controller/controller.hpp"
#include "core/menu/model/menu.hpp"
#include "tui/action_bar.hpp"

namespace brannix {

// A dialog or full-screen layer, named by the screen when it adds one, so
// that it is removed by who it is and not by where it lies.
using LayerId = std::uint64_t;

class TuiScreen {
 public:
  virtual ~TuiScreen() = default;

  // The terminal's width in columns now.
  [[nodiscard]] virtual std::size_t columns() const = 0;

  // The "overview" list's rows; the selected index stays where it was
  // when it is below the new row count, else the first row is selected.
  virtual void set_overview(const std::vector<std::string>& labels) = 0;
  virtual void focus_overview() = 0;

  // The "buttons" row, rebuilt from scratch.
  virtual void set_buttons(const std::vector<ActionButton>& buttons) = 0;

  // The three forms of the Details panel; each empties it first.
  virtual void show_activity_view() = 0;
  virtual void show_install_view() = 0;
  // The heading line and the "submenu" list inside the Details panel.
  virtual void show_submenu_in_panel(const std::string& heading, const std::vector<std::string>& labels,
                                     std::optional<std::size_t> selected) = 0;
  // True while the install view (its "inst_bar") is in the panel.
  [[nodiscard]] virtual bool install_view_shown() const = 0;

  // Writing into a view that is not there does nothing.
  virtual void set_status(const std::string& text) = 0;
  virtual void set_log(const std::string& text) = 0;
  virtual void set_install_status(const std::string& text) = 0;
  virtual void set_install_log(const std::string& text) = 0;
  virtual void set_details_body(const std::string& text) = 0;
  // Replaces the "submenu" list's rows and selects `selected`.
  virtual void set_submenu_rows(const std::vector<std::string>& labels, std::size_t selected) = 0;
  virtual void focus_submenu() = 0;

  // Layers above the main layer.
  virtual LayerId add_submenu_layer(const std::string& heading, const std::vector<std::string>& labels,
                                    std::optional<std::size_t> selected) = 0;
  virtual LayerId add_details_dialog(const DetailsText& text) = 0;
  virtual LayerId add_prompt_dialog(const ReprovisionPrompt& prompt) = 0;
  virtual void remove_layer(LayerId layer) = 0;

  // Ends the event loop.
  virtual void quit() = 0;
};

// The global keys.
enum class GlobalKey { Q, Backspace, Escape, AltI, AltR, AltD, AltQ, AltB };

class TuiFrontend {
 public:
  TuiFrontend(std::shared_ptr<Controller> controller, TuiScreen& screen);

  // Fills the Details panel with the activity view.
  void start();

  // Brings every view into line with one state copy.
  void refresh(const InstallerState& copy);

  // Enter on the "overview" list, Enter on the "submenu" list, and the
  // "submenu" list's selection moved by the user.
  void submit_main_row(std::size_t row);
  void submit_submenu_row(std::size_t row);
  void select_submenu_row(std::size_t row);

  void navigate_back();
  void key(GlobalKey key);
  void press(TuiAction action);

  void open_details_dialog();
  void close_details_dialog();
  void confirm_pending_prompt();
  void dismiss_pending_prompt();

  void start_install();
  void refresh_catalog();
  void request_reboot();

  [[nodiscard]] const NavStack& nav() const { return nav_; }
  [[nodiscard]] bool submenu_is_layer() const { return submenu_layer_.has_value(); }
  [[nodiscard]] std::optional<DetailsRef> details_key() const;
  [[nodiscard]] std::optional<ReprovisionPrompt> prompt_shown() const;

 private:
  struct OpenDetails {
    DetailsRef key;
    LayerId layer;
  };
  struct ShownPrompt {
    ReprovisionPrompt prompt;
    LayerId layer;
  };

  [[nodiscard]] InstallerState snapshot() const { return controller_->snapshot(); }
  [[nodiscard]] ScreenView current_screen_view() const;
  void update_action_bar(const InstallerState& copy);
  void show_prompt(const ReprovisionPrompt& prompt);
  void show_submenu();
  void show_current_screen();
  void close_submenu_layer();
  void show_activity_view();
  NavOutcome::Kind activate_screen_row(const ScreenView& view, std::size_t row);

  std::shared_ptr<Controller> controller_;
  TuiScreen& screen_;
  NavStack nav_;
  std::string last_signature_;
  std::optional<LayerId> submenu_layer_;
  // The Details panel holds a submenu (it was opened on a wide terminal).
  bool submenu_in_panel_ = false;
  std::optional<OpenDetails> details_;
  std::optional<ShownPrompt> prompt_;
};

}  // namespace brannix
