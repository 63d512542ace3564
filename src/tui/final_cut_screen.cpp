#include "tui/final_cut_screen.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "tui/refresh.hpp"

namespace brannix {

namespace {

using finalcut::FKey;
using finalcut::FPoint;
using finalcut::FSize;
using finalcut::FWidget;

constexpr std::size_t selections_columns = 34;
constexpr std::size_t details_min_columns = 44;
constexpr std::size_t details_max_rows = 16;
constexpr std::size_t prompt_min_columns = 48;
constexpr std::size_t prompt_max_rows = 14;
// A panel is placed when its border fits around one cell.
constexpr std::size_t panel_min_size = 3;
constexpr int button_gap = 2;

std::optional<GlobalKey> global_key(FKey key) {
  // DEL, which many terminals send for Backspace, has no name among the
  // toolkit's keys.
  if (key == static_cast<FKey>(0x7f))
    return GlobalKey::Backspace;
  switch (key) {
    case FKey::Backspace:
    case FKey::Erase:
      return GlobalKey::Backspace;
    case FKey::Escape:
    case FKey::Escape_mintty:
      return GlobalKey::Escape;
    case FKey::Meta_i:
      return GlobalKey::AltI;
    case FKey::Meta_r:
      return GlobalKey::AltR;
    case FKey::Meta_d:
      return GlobalKey::AltD;
    case FKey::Meta_q:
      return GlobalKey::AltQ;
    case FKey::Meta_b:
      return GlobalKey::AltB;
    case static_cast<FKey>('q'):
      return GlobalKey::Q;
    default:
      return std::nullopt;
  }
}

bool is_inside(const FWidget* widget, const FWidget* ancestor) {
  for (; widget != nullptr; widget = widget->getParentWidget())
    if (widget == ancestor)
      return true;
  return false;
}

}  // namespace

void FinalCutScreen::build(TuiFrontend& frontend) {
  frontend_ = &frontend;
  main_ = new FullScreenLayer(&app_, [this](FKey key) { return global(key); });
  overview_ = new MenuList(main_, "Selections");
  overview_->on_submit = framed([this](std::size_t row) { frontend_->submit_main_row(row); });
  details_panel_ = new Panel(main_, "Details");
  detail_ = new VerticalStack(details_panel_);
  bar_ = new VerticalStack(main_);
  main_->on_resize = [this] { layout_main(); };
  layout_main();
  finalcut::FApplication::setMainWidget(main_);
  main_->show();
}

void FinalCutScreen::bury() {
  for (FWidget* widget : graveyard_)
    delete widget;
  graveyard_.clear();
}

std::size_t FinalCutScreen::columns() const {
  return main_->getDesktopWidth();
}

void FinalCutScreen::set_overview(const std::vector<std::string>& labels) {
  overview_->set_items(labels);
}

void FinalCutScreen::focus_overview() {
  focus(overview_);
}

void FinalCutScreen::set_buttons(const std::vector<ActionButton>& buttons) {
  std::optional<TuiAction> focused;
  for (BarButton* button : buttons_)
    if (button->hasFocus())
      focused = button->action();
  const bool had_focus = focused.has_value();
  for (BarButton* button : buttons_)
    retire(button, false);
  buttons_.clear();
  BarButton* refocus = nullptr;
  for (const auto& button : buttons) {
    auto* shown = new BarButton(bar_, button, framed([this, action = button.action] { frontend_->press(action); }));
    buttons_.push_back(shown);
    if (focused && (button.action == *focused || button.action == TuiAction::Quit))
      refocus = shown;
    if (focused && button.action == *focused)
      focused.reset();  // found: no later Quit takes its place
  }
  layout_bar();
  // A button that had the keys hands them on to its successor, or to the
  // main list when that does not fit on the bar.
  if (refocus != nullptr && on_screen(*refocus))
    focus(refocus);
  else if (had_focus)
    focus(overview_);
  bar_->redraw();
}

void FinalCutScreen::show_activity_view() {
  clear_detail();
  status_ = new TextPane(detail_, false, false, Overflow::Cut);
  detail_->add(status_, 14);
  // Following its end, the heading gives up its blank line first when
  // the terminal is too low for both.
  auto* heading = new TextPane(detail_, false, true, Overflow::Cut);
  heading->set_text("\nActivity:");
  detail_->add(heading, 2);
  // Its full lines: a failure's cause comes at the end of a long line.
  log_ = new TextPane(detail_, true, false, Overflow::Wrap);
  detail_->add(log_, 0);
  detail_->redraw();
}

void FinalCutScreen::show_install_view() {
  clear_detail();
  // The phase line is cut; the failure it ends with is in the log whole.
  inst_bar_ = new TextPane(detail_, false, false, Overflow::Cut);
  detail_->add(inst_bar_, 2);
  auto* heading = new TextPane(detail_, false, true, Overflow::Cut);
  heading->set_text("\nLog:");
  detail_->add(heading, 2);
  inst_log_ = new TextPane(detail_, true, true, Overflow::Wrap);
  detail_->add(inst_log_, 0);
  detail_->redraw();
}

void FinalCutScreen::show_submenu_in_panel(const std::string& heading, const std::vector<std::string>& labels,
                                           std::optional<std::size_t> selected) {
  clear_detail();
  auto* title = new TextPane(detail_, false, false, Overflow::Cut);
  title->set_text(heading);
  detail_->add(title, 1);
  submenu_ = new_submenu_list(detail_, "", labels, selected);
  detail_->add(submenu_, 0);
  detail_->redraw();
}

bool FinalCutScreen::install_view_shown() const {
  return inst_bar_ != nullptr;
}

void FinalCutScreen::set_status(const std::string& text) {
  if (status_ == nullptr)
    return;
  status_->set_text(text);
  detail_->set_height_of(status_, status_->line_count());
}

void FinalCutScreen::set_log(const std::string& text) {
  if (log_ != nullptr)
    log_->set_text(text);
}

void FinalCutScreen::set_install_status(const std::string& text) {
  if (inst_bar_ != nullptr)
    inst_bar_->set_text(text);
}

void FinalCutScreen::set_install_log(const std::string& text) {
  if (inst_log_ != nullptr)
    inst_log_->set_text(text);
}

void FinalCutScreen::set_details_body(const std::string& text) {
  if (details_ != nullptr)
    details_->set_text(text);
}

void FinalCutScreen::set_submenu_rows(const std::vector<std::string>& labels, std::size_t selected) {
  if (submenu_ == nullptr)
    return;
  submenu_->set_items(labels);
  submenu_->select(selected);
}

void FinalCutScreen::focus_submenu() {
  if (submenu_ != nullptr)
    focus(submenu_);
}

LayerId FinalCutScreen::add_submenu_layer(const std::string& heading, const std::vector<std::string>& labels,
                                          std::optional<std::size_t> selected) {
  auto* layer = new FullScreenLayer(main_, [this](FKey key) { return global(key); });
  MenuList* list = new_submenu_list(layer, heading, labels, selected);
  list->setGeometry(FPoint{1, 1}, layer->getSize(), false);
  layer->on_resize = [layer, list] { list->setGeometry(FPoint{1, 1}, layer->getSize(), false); };
  submenu_ = list;
  return push_layer(layer, list, nullptr, list);
}

LayerId FinalCutScreen::add_details_dialog(const DetailsText& text) {
  auto* dialog =
      new TextDialog(main_, text.title, text.body, details_min_columns, details_max_rows,
                     {{"Close", framed([this] { frontend_->close_details_dialog(); })}},
                     framed([this] { frontend_->close_details_dialog(); }), [this](FKey key) { return global(key); });
  details_ = &dialog->text();
  return push_layer(dialog, nullptr, details_, dialog->first_button());
}

LayerId FinalCutScreen::add_prompt_dialog(const ReprovisionPrompt& prompt) {
  auto* dialog = new TextDialog(
      main_, replace_control_chars(prompt.title), prompt_text(prompt), prompt_min_columns, prompt_max_rows,
      {{replace_control_chars(prompt.cancel_label), framed([this] { frontend_->dismiss_pending_prompt(); })},
       {replace_control_chars(prompt.confirm_label), framed([this] { frontend_->confirm_pending_prompt(); })}},
      framed([this] { frontend_->dismiss_pending_prompt(); }), [this](FKey key) { return global(key); });
  return push_layer(dialog, nullptr, nullptr, dialog->first_button());
}

void FinalCutScreen::remove_layer(LayerId id) {
  const auto found = std::find_if(layers_.begin(), layers_.end(), [id](const Layer& layer) { return layer.id == id; });
  if (found == layers_.end())
    return;
  const Layer layer = *found;
  layers_.erase(found);
  if (layer.list != nullptr && layer.list == submenu_)
    submenu_ = nullptr;
  if (layer.details != nullptr && layer.details == details_)
    details_ = nullptr;
  retire(layer.window, false);
  activate_top();
}

void FinalCutScreen::quit() {
  app_.quit();
}

void FinalCutScreen::in_one_frame(const std::function<void()>& change) {
  struct Hold {
    FinalCutScreen& screen;
    bool outermost;
    explicit Hold(FinalCutScreen& held) : screen(held), outermost(held.holding_++ == 0) {
      if (outermost)
        screen.main_->setTerminalUpdates(finalcut::FVTerm::TerminalUpdate::Stop);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      --screen.holding_;
      if (outermost) {
        screen.main_->setTerminalUpdates(finalcut::FVTerm::TerminalUpdate::Continue);
        screen.main_->write_frame();
      }
    }
  } hold(*this);
  change();
}

bool FinalCutScreen::global(FKey key) {
  if (key == FKey::Tab || key == FKey::Back_tab)
    return step_focus(key == FKey::Tab);
  const auto mapped = global_key(key);
  if (!mapped)
    return false;
  in_one_frame([&] { frontend_->key(*mapped); });
  return true;
}

// Tab and Shift+Tab on the main layer: the toolkit only moves the focus
// among siblings, and the views that take it sit in different panels.
// The order: the main list, the view of the Details panel that takes the
// focus (the submenu or a log), the buttons.
bool FinalCutScreen::step_focus(bool forward) {
  if (top_window() != main_)
    return false;
  std::vector<FWidget*> ring = {overview_};
  for (FWidget* view : {static_cast<FWidget*>(submenu_), static_cast<FWidget*>(log_), static_cast<FWidget*>(inst_log_)})
    if (view != nullptr && is_inside(view, detail_))
      ring.push_back(view);
  ring.insert(ring.end(), buttons_.begin(), buttons_.end());
  std::erase_if(ring, [](const FWidget* view) { return !on_screen(*view) || !view->acceptFocus(); });
  if (ring.empty())
    return true;
  const auto at = std::find(ring.begin(), ring.end(), FWidget::getFocusWidget());
  std::size_t next = 0;
  if (at != ring.end()) {
    const std::size_t index = static_cast<std::size_t>(at - ring.begin());
    next = forward ? (index + 1) % ring.size() : (index + ring.size() - 1) % ring.size();
  }
  focus(ring[next]);
  return true;
}

// The toolkit draws a view placed outside its parent inside it, over its
// neighbours: what has no room is hidden rather than placed.
void FinalCutScreen::layout_main() {
  const std::size_t width = main_->getWidth();
  const std::size_t height = main_->getHeight();
  const std::size_t body = height > 1 ? height - 1 : 1;
  const std::size_t list_width = std::min(selections_columns, width);
  overview_->setGeometry(FPoint{1, 1}, FSize{list_width, body}, false);
  const std::size_t panel_width = width - list_width;
  if (panel_width >= panel_min_size && body >= panel_min_size) {
    details_panel_->setGeometry(FPoint{static_cast<int>(list_width) + 1, 1}, FSize{panel_width, body}, false);
    detail_->setGeometry(FPoint{2, 2}, FSize{panel_width - 2, body - 2}, false);
    if (main_->isShown() && !details_panel_->isShown())
      details_panel_->show();
    detail_->layout();
  } else {
    details_panel_->hide();
  }
  bar_->setGeometry(FPoint{1, static_cast<int>(height)}, FSize{width, 1}, false);
  layout_bar();
  // A view with the keys that went off the screen hands them to the list.
  FWidget* focused = FWidget::getFocusWidget();
  if (focused != nullptr && finalcut::FWindow::getWindowWidget(focused) == main_ && !on_screen(*focused))
    focus(overview_);
}

// The buttons left to right with their gaps; one that does not fit
// whole is not shown.
void FinalCutScreen::layout_bar() {
  const int width = static_cast<int>(bar_->getWidth());
  int x = 1;
  for (BarButton* button : buttons_) {
    const int columns = static_cast<int>(button->columns());
    if (x + columns - 1 > width) {
      button->hide();
      continue;
    }
    button->setGeometry(FPoint{x, 1}, FSize{static_cast<std::size_t>(columns), 1}, false);
    if (bar_->isShown() && !button->isShown())
      button->show();
    x += columns + button_gap;
  }
}

MenuList* FinalCutScreen::new_submenu_list(FWidget* parent, const std::string& title,
                                           const std::vector<std::string>& labels,
                                           std::optional<std::size_t> selected) {
  auto* list = new MenuList(parent, title);
  list->set_items(labels);
  if (selected)
    list->select(*selected);
  list->on_select = framed([this](std::size_t row) { frontend_->select_submenu_row(row); });
  list->on_submit = framed([this](std::size_t row) { frontend_->submit_submenu_row(row); });
  return list;
}

LayerId FinalCutScreen::push_layer(finalcut::FWindow* window, MenuList* list, TextPane* details,
                                   FWidget* focus_widget) {
  const LayerId id = next_layer_++;
  layers_.push_back({id, window, list, details});
  window->show();
  window->activateWindow();
  window->raiseWindow();
  if (focus_widget != nullptr) {
    window->setWindowFocusWidget(focus_widget);
    move_focus(*focus_widget);
  }
  window->redraw();
  return id;
}

finalcut::FWindow* FinalCutScreen::top_window() const {
  return layers_.empty() ? static_cast<finalcut::FWindow*>(main_) : layers_.back().window;
}

// The view takes the focus now when its layer is on top; otherwise it
// takes it when its layer comes back on top. A view of the main layer
// that has no room on the screen leaves the keys with the main list.
void FinalCutScreen::focus(FWidget* widget) {
  auto* window = finalcut::FWindow::getWindowWidget(widget);
  if (window == nullptr)
    return;
  if (window == main_ && main_->isShown() && !on_screen(*widget))
    widget = overview_;
  window->setWindowFocusWidget(widget);
  if (window == top_window())
    move_focus(*widget);
}

void FinalCutScreen::activate_top() {
  finalcut::FWindow* top = top_window();
  top->activateWindow();
  top->raiseWindow();
  FWidget* widget = top->getWindowFocusWidget();
  if (widget == nullptr || !on_screen(*widget))
    widget = top == main_ ? static_cast<FWidget*>(overview_) : nullptr;
  if (widget != nullptr)
    move_focus(*widget);
  top->redraw();
}

void FinalCutScreen::clear_detail() {
  for (FWidget* child : detail_->take_children())
    retire(child, true);
  status_ = log_ = inst_bar_ = inst_log_ = nullptr;
  if (submenu_ != nullptr && is_inside(submenu_, detail_))
    submenu_ = nullptr;
}

// Takes a view off the screen now and deletes it between events. The
// focus it held goes back to the "overview" list.
void FinalCutScreen::retire(FWidget* widget, bool refocus) {
  const bool had_focus = is_inside(FWidget::getFocusWidget(), widget);
  auto* window = finalcut::FWindow::getWindowWidget(widget);
  if (window != nullptr && window->getWindowFocusWidget() != nullptr &&
      is_inside(window->getWindowFocusWidget(), widget) && window != widget)
    window->setWindowFocusWidget(window == main_ ? static_cast<FWidget*>(overview_) : nullptr);
  widget->hide();
  graveyard_.push_back(widget);
  if (had_focus && refocus)
    focus(overview_);
}

}  // namespace brannix
