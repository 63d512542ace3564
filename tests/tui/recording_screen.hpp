/*
 * A recording double for TuiScreen: every override stores its arguments in public fields instead
 * of drawing, and the query helpers above the overrides read those fields back. The frontend's
 * calls interact through shared state: `form` decides which of the status and log setters take
 * effect, and each show_*_view call clears that view's text. The submenu's rows live in one pair
 * of fields that both the panel and a layer use, and `submenu_in_layer` keeps them across view
 * switches. Layers form a stack whose ids count up from 1.
 */
#pragma once

// A terminal screen for the frontend's tests: keeps what the frontend put
// on it (views, layers in their order, focus) so a test can read it back.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tui/frontend.hpp"

namespace brannix::test {

class RecordingScreen final : public TuiScreen {
 public:
  // Which detail view the frontend last chose; None until a show_* call.
  enum class Form { None, Activity, Install, Submenu };
  enum class LayerKind { Submenu, Details, Prompt };
  enum class Focus { None, Overview, Submenu };

  struct Layer {
    LayerId id;
    LayerKind kind;
    std::string title;  // heading, dialog title
    std::string text;   // dialog body or prompt lines
  };

  // Reported by columns(); a test can change it to give the frontend a narrower or wider terminal.
  std::size_t width = 100;

  Form form = Form::None;
  std::vector<std::string> overview;
  std::vector<ActionButton> buttons;
  std::string status, log, install_status, install_log;
  std::string panel_heading;
  std::vector<std::string> submenu_rows;
  std::optional<std::size_t> submenu_selected;
  // True from add_submenu_layer until that Submenu layer is removed; while it is set, switching
  // the detail view keeps the submenu rows.
  bool submenu_in_layer = false;
  std::vector<Layer> layers;  // bottom to top
  Focus focus = Focus::None;
  // Counts only the set_submenu_rows calls that took effect, so a test can see whether the list
  // was rebuilt.
  int submenu_rebuilds = 0;
  bool quit_asked = false;

  [[nodiscard]] std::vector<LayerKind> layer_kinds() const {
    std::vector<LayerKind> kinds;
    for (const auto& layer : layers)
      kinds.push_back(layer.kind);
    return kinds;
  }
  // Returns the lowest matching layer, or nullptr if none. The pointer points into `layers` and is
  // invalidated by any later add or remove.
  [[nodiscard]] const Layer* layer_of(LayerKind kind) const {
    for (const auto& layer : layers)
      if (layer.kind == kind)
        return &layer;
    return nullptr;
  }
  [[nodiscard]] bool has_button(TuiAction action) const {
    return std::any_of(buttons.begin(), buttons.end(), [&](const ActionButton& b) { return b.action == action; });
  }
  [[nodiscard]] bool submenu_shown() const { return form == Form::Submenu || submenu_in_layer; }

  std::size_t columns() const override { return width; }
  void set_overview(const std::vector<std::string>& labels) override { overview = labels; }
  void focus_overview() override { focus = Focus::Overview; }
  void set_buttons(const std::vector<ActionButton>& shown) override { buttons = shown; }
  // Clears the text an earlier Activity view held, so a test sees only what was written after this
  // switch.
  void show_activity_view() override {
    form = Form::Activity;
    status.clear();
    log.clear();
    drop_panel_submenu();
  }
  void show_install_view() override {
    form = Form::Install;
    install_status.clear();
    install_log.clear();
    drop_panel_submenu();
  }
  // Leaves `submenu_in_layer` as it is; panel and layer share the same row fields.
  void show_submenu_in_panel(const std::string& heading, const std::vector<std::string>& labels,
                             std::optional<std::size_t> selected) override {
    form = Form::Submenu;
    panel_heading = heading;
    submenu_rows = labels;
    submenu_selected = selected;
  }
  bool install_view_shown() const override { return form == Form::Install; }
  // Ignored unless the Activity view is shown, as a write to a hidden view would show nothing; the
  // other three text setters follow the same rule for their own view.
  void set_status(const std::string& text) override {
    if (form == Form::Activity)
      status = text;
  }
  void set_log(const std::string& text) override {
    if (form == Form::Activity)
      log = text;
  }
  void set_install_status(const std::string& text) override {
    if (form == Form::Install)
      install_status = text;
  }
  void set_install_log(const std::string& text) override {
    if (form == Form::Install)
      install_log = text;
  }
  // Updates every Details layer; with none open it does nothing.
  void set_details_body(const std::string& text) override {
    for (auto& layer : layers)
      if (layer.kind == LayerKind::Details)
        layer.text = text;
  }
  // Dropped when no submenu is shown in either place, so `submenu_rebuilds` counts only visible
  // rebuilds.
  void set_submenu_rows(const std::vector<std::string>& labels, std::size_t selected) override {
    if (!submenu_shown())
      return;
    submenu_rows = labels;
    submenu_selected = selected;
    ++submenu_rebuilds;
  }
  void focus_submenu() override {
    if (submenu_shown())
      focus = Focus::Submenu;
  }
  // The rows go to the shared fields; the layer itself records only the heading, with empty text.
  LayerId add_submenu_layer(const std::string& heading, const std::vector<std::string>& labels,
                            std::optional<std::size_t> selected) override {
    submenu_in_layer = true;
    submenu_rows = labels;
    submenu_selected = selected;
    return add(LayerKind::Submenu, heading, {});
  }
  LayerId add_details_dialog(const DetailsText& text) override { return add(LayerKind::Details, text.title, text.body); }
  // Each line gets a trailing newline, so {"a", "b"} is recorded as "a\nb\n".
  LayerId add_prompt_dialog(const ReprovisionPrompt& prompt) override {
    std::string lines;
    for (const auto& line : prompt.lines)
      lines += line + "\n";
    return add(LayerKind::Prompt, prompt.title, lines);
  }
  // An unknown id is counted, not thrown, so a test can assert that none occurred. Removing a
  // Submenu layer clears only the flag; its rows stay until the next view switch drops them.
  void remove_layer(LayerId id) override {
    const auto found = std::find_if(layers.begin(), layers.end(), [&](const Layer& layer) { return layer.id == id; });
    if (found == layers.end()) {
      unknown_removals++;
      return;
    }
    if (found->kind == LayerKind::Submenu)
      submenu_in_layer = false;
    layers.erase(found);
  }
  void quit() override { quit_asked = true; }

  int unknown_removals = 0;

 private:
  // Ids start at 1 and only increase, so a removed layer's id is never handed out again.
  LayerId add(LayerKind kind, std::string title, std::string text) {
    layers.push_back({next_++, kind, std::move(title), std::move(text)});
    return layers.back().id;
  }
  // A submenu in a layer outlives the view switch; only panel rows are cleared.
  void drop_panel_submenu() {
    if (!submenu_in_layer) {
      submenu_rows.clear();
      submenu_selected.reset();
    }
  }

  LayerId next_ = 1;
};

}  // namespace brannix::test
