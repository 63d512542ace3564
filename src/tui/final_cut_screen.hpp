#pragma once

// The screen behind TuiFrontend on FINAL CUT: the main layer with its
// lists, the Details panel and the action bar, the layers above it and
// where the focus goes among them.

#include <final/final.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/frontend.hpp"
#include "tui/widgets.hpp"

namespace brannix {

class FinalCutScreen final : public TuiScreen {
 public:
  explicit FinalCutScreen(finalcut::FApplication& app) : app_(app) {}

  FinalCutScreen(const FinalCutScreen&) = delete;
  FinalCutScreen& operator=(const FinalCutScreen&) = delete;

  ~FinalCutScreen() override { bury(); }

  // The main layer, with the frontend behind its lists and buttons.
  void build(TuiFrontend& frontend);

  // Deletes the views taken off the screen. They go only here, between
  // events, because a view may be removed by its own key handler.
  void bury();

  // Runs `change` with the terminal held back and then writes the
  // finished frame at once. Hiding or showing a view makes the toolkit
  // write to the terminal straight away, so without this the terminal
  // would see every step on the way (the new action bar over the old one,
  // a panel before its views are back).
  void in_one_frame(const std::function<void()>& change);

  [[nodiscard]] std::size_t columns() const override;
  void set_overview(const std::vector<std::string>& labels) override;
  void focus_overview() override;
  void set_buttons(const std::vector<ActionButton>& buttons) override;
  void show_activity_view() override;
  void show_install_view() override;
  void show_submenu_in_panel(const std::string& heading, const std::vector<std::string>& labels,
                             std::optional<std::size_t> selected) override;
  [[nodiscard]] bool install_view_shown() const override;
  void set_status(const std::string& text) override;
  void set_log(const std::string& text) override;
  void set_install_status(const std::string& text) override;
  void set_install_log(const std::string& text) override;
  void set_details_body(const std::string& text) override;
  void set_submenu_rows(const std::vector<std::string>& labels, std::size_t selected) override;
  void focus_submenu() override;
  LayerId add_submenu_layer(const std::string& heading, const std::vector<std::string>& labels,
                            std::optional<std::size_t> selected) override;
  LayerId add_details_dialog(const DetailsText& text) override;
  LayerId add_prompt_dialog(const ReprovisionPrompt& prompt) override;
  void remove_layer(LayerId id) override;
  void quit() override;

 private:
  struct Layer {
    LayerId id;
    finalcut::FWindow* window;
    MenuList* list;     // the submenu layer's list
    TextPane* details;  // the details dialog's text
  };

  // `action` as a view's callback that changes the screen in one frame.
  template <typename Action>
  auto framed(Action action) {
    return [this, action = std::move(action)](auto... args) { in_one_frame([&] { action(args...); }); };
  }

  bool global(finalcut::FKey key);
  bool step_focus(bool forward);
  void layout_main();
  void layout_bar();
  MenuList* new_submenu_list(finalcut::FWidget* parent, const std::string& title,
                             const std::vector<std::string>& labels, std::optional<std::size_t> selected);
  LayerId push_layer(finalcut::FWindow* window, MenuList* list, TextPane* details, finalcut::FWidget* focus_widget);
  [[nodiscard]] finalcut::FWindow* top_window() const;
  void focus(finalcut::FWidget* widget);
  void activate_top();
  void clear_detail();
  void retire(finalcut::FWidget* widget, bool refocus);

  finalcut::FApplication& app_;
  TuiFrontend* frontend_ = nullptr;
  FullScreenLayer* main_ = nullptr;
  MenuList* overview_ = nullptr;
  Panel* details_panel_ = nullptr;
  VerticalStack* detail_ = nullptr;
  VerticalStack* bar_ = nullptr;
  std::vector<BarButton*> buttons_;
  TextPane* status_ = nullptr;
  TextPane* log_ = nullptr;
  TextPane* inst_bar_ = nullptr;
  TextPane* inst_log_ = nullptr;
  MenuList* submenu_ = nullptr;
  TextPane* details_ = nullptr;
  std::vector<Layer> layers_;  // bottom to top
  LayerId next_layer_ = 1;
  int holding_ = 0;  // nested in_one_frame calls
  std::vector<finalcut::FWidget*> graveyard_;
};

}  // namespace brannix
