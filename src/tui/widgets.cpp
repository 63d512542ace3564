#include "tui/widgets.hpp"

#include <algorithm>

#include "tui/scrolling.hpp"
#include "tui/wrapping.hpp"

namespace brannix {

namespace {

using finalcut::FKey;
using finalcut::FPoint;
using finalcut::FSize;
using finalcut::FString;

FString wide(const std::string& text) {
  return FString(text);
}

std::size_t width_of(const FString& text) {
  return finalcut::getColumnWidth(text);
}

std::size_t cell_width(wchar_t c) {
  // Printable ASCII, most of every log, without the toolkit's look-up.
  if (c >= 0x20 && c < 0x7f)
    return 1;
  return finalcut::getColumnWidth(c);
}

// `text` cut with "…" or padded to exactly `columns` cells.
FString fitted(const FString& text, std::size_t columns) {
  FString cut(elide(text.toWString(), columns, cell_width));
  const std::size_t used = width_of(cut);
  if (used < columns)
    cut += FString(columns - used, L' ');
  return cut;
}

// The columns a pane lays its text out in: the last one is the scroll
// mark's in a pane that takes the focus.
std::size_t text_columns(std::size_t columns, bool focusable) {
  return focusable && columns > 1 ? columns - 1 : columns;
}

std::vector<FString> split_lines(const std::string& text) {
  std::vector<FString> lines;
  if (text.empty())
    return lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(wide(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

std::optional<ListMove> list_move(FKey key) {
  switch (key) {
    case FKey::Up:
      return ListMove::Up;
    case FKey::Down:
      return ListMove::Down;
    case FKey::Page_up:
      return ListMove::PageUp;
    case FKey::Page_down:
      return ListMove::PageDown;
    case FKey::Home:
      return ListMove::Home;
    case FKey::End:
      return ListMove::End;
    default:
      return std::nullopt;
  }
}

bool is_enter(FKey key) {
  return key == FKey::Return || key == FKey::Enter;
}

void use_theme_colors(finalcut::FWidget& widget) {
  const auto& theme = finalcut::FWidget::getColorTheme();
  widget.setForegroundColor(theme->dialog_fg);
  widget.setBackgroundColor(theme->dialog_bg);
}

// Keys read together all reach the view that had the focus when they were
// read, so a key behind a Tab that moved the focus, or behind a key that
// opened a dialog, would act on the view left behind. Such a key goes on
// to the view that has the focus now. True when it was passed on.
bool pass_to_focused(finalcut::FWidget& view, finalcut::FKeyEvent* event) {
  finalcut::FWidget* focused = finalcut::FWidget::getFocusWidget();
  if (focused == nullptr || focused == &view)
    return false;
  finalcut::FApplication::sendEvent(focused, event);
  return true;
}

// Tab and Shift+Tab go to the view's layer, which knows the order of its
// views across panels; the toolkit's own move stays among siblings. True
// when the key was one of them.
bool pass_focus_key(finalcut::FWidget& view, finalcut::FKeyEvent* event) {
  const FKey key = event->key();
  if (key != FKey::Tab && key != FKey::Back_tab)
    return false;
  auto* layer = dynamic_cast<FullScreenLayer*>(finalcut::FWindow::getWindowWidget(&view));
  if (layer == nullptr || !layer->take_key(key))
    return false;
  event->accept();
  return true;
}

// A dialog button whose Tab and Shift+Tab move the focus before the next
// key is handled: with the toolkit's own move, an Enter read together with
// the Tab still pressed the button the Tab had left.
class DialogButton final : public finalcut::FButton {
 public:
  DialogButton(FString label, finalcut::FWidget* parent, std::function<void(bool)> step)
      : FButton(std::move(label), parent), step_(std::move(step)) {}

  void onKeyPress(finalcut::FKeyEvent* event) override {
    if (pass_to_focused(*this, event))
      return;
    const FKey key = event->key();
    if ((key == FKey::Tab || key == FKey::Back_tab) && step_) {
      event->accept();
      step_(key == FKey::Tab);
      return;
    }
    FButton::onKeyPress(event);
  }

 private:
  std::function<void(bool)> step_;
};

// Blanks the widget's own cells. The toolkit's clearArea() is no use
// here: on a view that is not a window it clears the whole terminal at
// once, in the middle of a frame, on terminals that erase with the
// background colour (linux, xterm), and does nothing on the others.
void blank(finalcut::FWidget& widget) {
  const FString row(widget.getWidth(), L' ');
  for (std::size_t y = 1; y <= widget.getHeight(); ++y)
    widget.print() << FPoint{1, static_cast<int>(y)} << row;
}

}  // namespace

void draw_titled_border(finalcut::FWidget& widget, const std::string& title) {
  finalcut::drawBorder(&widget, finalcut::FRect(FPoint{1, 1}, widget.getSize()));
  if (title.empty())
    return;
  const std::size_t width = widget.getWidth();
  if (width < 4)
    return;
  const FString shown(elide((" " + wide(title) + " ").toWString(), width - 2, cell_width));
  const std::size_t x = (width - width_of(shown)) / 2 + 1;
  widget.print() << FPoint{static_cast<int>(x), 1} << shown;
}

bool on_screen(const finalcut::FWidget& view) {
  for (const finalcut::FWidget* widget = &view; widget != nullptr; widget = widget->getParentWidget()) {
    if (!widget->isShown())
      return false;
    if (widget->isWindowWidget())
      return true;
  }
  return false;
}

void move_focus(finalcut::FWidget& view) {
  finalcut::FWidget* before = finalcut::FWidget::getFocusWidget();
  view.setFocus();
  if (before != nullptr && before != &view && on_screen(*before))
    before->redraw();
  if (on_screen(view))
    view.redraw();
}

// --- MenuList

MenuList::MenuList(finalcut::FWidget* parent, std::string title) : FWidget(parent), title_(std::move(title)) {
  setFocusable(true);
  use_theme_colors(*this);
}

std::size_t MenuList::rows_shown() const {
  const std::size_t height = getHeight();
  if (!bordered())
    return height;
  return height > 2 ? height - 2 : 0;
}

void MenuList::set_items(const std::vector<std::string>& items) {
  items_.clear();
  items_.reserve(items.size());
  for (const auto& item : items)
    items_.push_back(wide(item));
  if (current_ >= items_.size())
    current_ = 0;
  offset_ = list_offset(current_, offset_, items_.size(), rows_shown());
  if (isShown())
    redraw();
}

void MenuList::select(std::size_t row) {
  if (row >= items_.size())
    return;
  current_ = row;
  offset_ = list_offset(current_, offset_, items_.size(), rows_shown());
  if (isShown())
    redraw();
}

void MenuList::move_to(std::size_t row) {
  if (row == current_)
    return;
  select(row);
  if (on_select)
    on_select(current_);
}

void MenuList::onKeyPress(finalcut::FKeyEvent* event) {
  if (pass_to_focused(*this, event) || pass_focus_key(*this, event))
    return;
  const FKey key = event->key();
  if (const auto move = list_move(key)) {
    move_to(moved_cursor(current_, items_.size(), rows_shown(), *move));
    event->accept();
    return;
  }
  if (is_enter(key)) {
    event->accept();
    if (current_ < items_.size() && on_submit)
      on_submit(current_);
  }
}

void MenuList::onMouseDown(finalcut::FMouseEvent* event) {
  if (event->getButton() != finalcut::MouseButton::Left)
    return;
  move_focus(*this);
  const int top = bordered() ? 2 : 1;
  const int y = event->getY() - top;
  if (y >= 0 && offset_ + static_cast<std::size_t>(y) < items_.size())
    move_to(offset_ + static_cast<std::size_t>(y));
  redraw();
}

void MenuList::onFocusIn(finalcut::FFocusEvent*) {
  redraw();
}

void MenuList::onFocusOut(finalcut::FFocusEvent*) {
  redraw();
}

void MenuList::draw() {
  setColor();
  if (bordered())
    draw_titled_border(*this, title_);
  const int left = bordered() ? 2 : 1;
  const int top = bordered() ? 2 : 1;
  const std::size_t columns = bordered() ? (getWidth() > 2 ? getWidth() - 2 : 0) : getWidth();
  const std::size_t shown = rows_shown();
  // The list may have been sized since the cursor last moved.
  offset_ = list_offset(current_, offset_, items_.size(), shown);
  for (std::size_t row = 0; row < shown; ++row) {
    const std::size_t index = offset_ + row;
    const bool is_current = index == current_ && index < items_.size();
    print() << FPoint{left, top + static_cast<int>(row)};
    if (is_current && hasFocus())
      setReverse(true);
    else if (is_current)
      setBold(true);
    print(fitted(index < items_.size() ? " " + items_[index] : FString(), columns));
    setReverse(false);
    setBold(false);
  }
}

// --- TextPane

TextPane::TextPane(finalcut::FWidget* parent, bool focusable, bool follow_end, Overflow overflow)
    : FWidget(parent), follow_end_(follow_end), overflow_(overflow) {
  setFocusable(focusable);
  use_theme_colors(*this);
}

std::size_t TextPane::wrapped_rows(const std::string& text, std::size_t columns) {
  std::size_t rows = 0;
  for (const FString& line : split_lines(text))
    rows += wrap_line(line.toWString(), columns, cell_width).size();
  return rows;
}

bool TextPane::at_bottom() const {
  return offset_ >= bottom_offset(rows_.size(), getHeight());
}

void TextPane::lay_out(std::size_t columns) {
  laid_out_columns_ = columns;
  rows_.clear();
  const std::size_t room = text_columns(columns, acceptFocus());
  for (std::size_t line = 0; line < lines_.size(); ++line) {
    const std::wstring_view text(lines_[line].wc_str(), lines_[line].getLength());
    // Most lines fit: they are their own row, without a copy made to cut.
    if (cells_of(text, cell_width) <= room) {
      rows_.push_back({line, lines_[line]});
      continue;
    }
    if (overflow_ == Overflow::Cut) {
      rows_.push_back({line, FString(elide(text, room, cell_width))});
      continue;
    }
    for (auto& row : wrap_line(text, room, cell_width))
      rows_.push_back({line, FString(std::move(row))});
  }
}

void TextPane::set_text(const std::string& text) {
  if (text == text_)
    return;
  const bool stick = follow_end_ && at_end_;
  text_ = text;
  lines_ = split_lines(text_);
  lay_out(getWidth());
  // A new text keeps the scroll row: the log shows the same place of its
  // window while lines come.
  offset_ = stick ? bottom_offset(rows_.size(), getHeight()) : clamp_offset(offset_, rows_.size(), getHeight());
  at_end_ = at_bottom();
  if (isShown())
    redraw();
}

void TextPane::onKeyPress(finalcut::FKeyEvent* event) {
  if (pass_to_focused(*this, event) || pass_focus_key(*this, event))
    return;
  const auto move = list_move(event->key());
  if (!move)
    return;
  const std::size_t height = getHeight();
  const std::size_t last = bottom_offset(rows_.size(), height);
  std::size_t offset = offset_;
  switch (*move) {
    case ListMove::Up:
      offset = offset == 0 ? 0 : offset - 1;
      break;
    case ListMove::Down:
      offset = std::min(offset + 1, last);
      break;
    case ListMove::PageUp:
      offset = offset > height ? offset - height : 0;
      break;
    case ListMove::PageDown:
      offset = std::min(offset + height, last);
      break;
    case ListMove::Home:
      offset = 0;
      break;
    case ListMove::End:
      offset = last;
      break;
  }
  offset_ = offset;
  at_end_ = at_bottom();
  event->accept();
  redraw();
}

void TextPane::onFocusIn(finalcut::FFocusEvent*) {
  redraw();
}

void TextPane::onFocusOut(finalcut::FFocusEvent*) {
  redraw();
}

void TextPane::draw() {
  setColor();
  const std::size_t columns = getWidth();
  const std::size_t height = getHeight();
  // The pane may have been sized since the text last changed: its lines
  // wrap again, and the line at the top stays there.
  if (columns != laid_out_columns_) {
    const std::size_t top_line = offset_ < rows_.size() ? rows_[offset_].line : lines_.size();
    lay_out(columns);
    const auto first = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.line >= top_line; });
    offset_ = static_cast<std::size_t>(first - rows_.begin());
  }
  offset_ = follow_end_ && at_end_ ? bottom_offset(rows_.size(), height) : clamp_offset(offset_, rows_.size(), height);
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t index = offset_ + row;
    print() << FPoint{1, static_cast<int>(row) + 1};
    print(fitted(index < rows_.size() ? rows_[index].text : FString(), columns));
  }
  // A focused pane shows where it is scrolled to in its last column.
  if (hasFocus() && height > 0 && columns > 0 && rows_.size() > height) {
    const std::size_t span = bottom_offset(rows_.size(), height);
    const std::size_t mark = span == 0 ? 0 : offset_ * (height - 1) / span;
    setReverse(true);
    print() << FPoint{static_cast<int>(columns), static_cast<int>(mark) + 1} << L' ';
    setReverse(false);
  }
}

// --- Panel

// Containers take no focus: the toolkit's Tab moves among siblings and
// would stop on them instead of the views inside.
Panel::Panel(finalcut::FWidget* parent, std::string title) : FWidget(parent), title_(std::move(title)) {
  use_theme_colors(*this);
  setFocusable(false);
}

void Panel::draw() {
  setColor();
  blank(*this);
  draw_titled_border(*this, title_);
}

// --- BarButton

BarButton::BarButton(finalcut::FWidget* parent, const ActionButton& button, std::function<void()> on_press)
    : FWidget(parent),
      label_(button_label(button.label, button.shortcut)),
      action_(button.action),
      on_press_(std::move(on_press)) {
  setFocusable(true);
  use_theme_colors(*this);
}

std::size_t BarButton::columns() const {
  return width_of(wide(label_.plain()));
}

void BarButton::onKeyPress(finalcut::FKeyEvent* event) {
  if (pass_to_focused(*this, event) || pass_focus_key(*this, event))
    return;
  const FKey key = event->key();
  if (!is_enter(key) && key != FKey::Space)
    return;
  event->accept();
  if (on_press_)
    on_press_();
}

void BarButton::onMouseDown(finalcut::FMouseEvent* event) {
  if (event->getButton() != finalcut::MouseButton::Left)
    return;
  if (on_press_)
    on_press_();
}

void BarButton::onFocusIn(finalcut::FFocusEvent*) {
  redraw();
}

void BarButton::onFocusOut(finalcut::FFocusEvent*) {
  redraw();
}

void BarButton::draw() {
  setColor();
  print() << FPoint{1, 1};
  if (hasFocus())
    setReverse(true);
  print(wide(label_.before));
  setUnderline(true);
  print(wide(label_.underlined));
  setUnderline(false);
  print(wide(label_.after));
  setReverse(false);
}

// --- VerticalStack

VerticalStack::VerticalStack(finalcut::FWidget* parent) : FWidget(parent) {
  use_theme_colors(*this);
  setFocusable(false);
}

void VerticalStack::add(finalcut::FWidget* child, std::size_t height) {
  entries_.push_back({child, height});
  layout();
}

void VerticalStack::set_height_of(const finalcut::FWidget* child, std::size_t height) {
  for (auto& entry : entries_) {
    if (entry.widget == child && entry.height != height) {
      entry.height = height;
      layout();
      redraw();
    }
  }
}

std::vector<finalcut::FWidget*> VerticalStack::take_children() {
  std::vector<finalcut::FWidget*> children;
  for (const auto& entry : entries_)
    children.push_back(entry.widget);
  entries_.clear();
  return children;
}

void VerticalStack::layout() {
  const std::size_t width = getWidth();
  const std::size_t height = getHeight();
  std::size_t fixed = 0;
  for (const auto& entry : entries_)
    fixed += entry.height;
  const std::size_t left = height > fixed ? height - fixed : 0;
  std::size_t y = 1;
  for (const auto& entry : entries_) {
    const std::size_t wanted = entry.height == 0 ? left : entry.height;
    const std::size_t room = height + 1 > y ? height + 1 - y : 0;
    const std::size_t rows = std::min(wanted, room);
    // The toolkit draws a view placed outside its parent inside it, over
    // its neighbours: a view without room is not placed at all.
    if (rows == 0 || width == 0) {
      entry.widget->hide();
      continue;
    }
    entry.widget->setGeometry(FPoint{1, static_cast<int>(y)}, FSize{width, rows}, false);
    if (isShown() && !entry.widget->isShown())
      entry.widget->show();
    y += rows;
  }
}

void VerticalStack::draw() {
  setColor();
  blank(*this);
}

// --- FullScreenLayer

FullScreenLayer::FullScreenLayer(finalcut::FWidget* parent, KeyFallback keys)
    : FWindow(parent), keys_(std::move(keys)) {
  use_theme_colors(*this);
  setGeometry(FPoint{1, 1}, FSize{getDesktopWidth(), getDesktopHeight()}, false);
}

bool FullScreenLayer::take_key(FKey key) {
  return keys_ && keys_(key);
}

void FullScreenLayer::onKeyPress(finalcut::FKeyEvent* event) {
  if (take_key(event->key()))
    event->accept();
}

void FullScreenLayer::adjustSize() {
  setGeometry(FPoint{1, 1}, FSize{getDesktopWidth(), getDesktopHeight()}, false);
  if (on_resize)
    on_resize();
  FWindow::adjustSize();
}

void FullScreenLayer::draw() {
  setColor();
  clearArea();
}

// --- TextDialog

TextDialog::TextDialog(finalcut::FWidget* parent, const std::string& title, const std::string& text,
                       std::size_t min_columns, std::size_t max_rows, const std::vector<Choice>& choices,
                       std::function<void()> on_escape, KeyFallback keys)
    : FDialog(wide(title), parent), on_escape_(std::move(on_escape)), keys_(std::move(keys)) {
  // Not modal: the toolkit runs a modal dialog's own loop inside show(),
  // and the frontend's posts must keep flowing while a dialog is open.
  setResizeable(false);
  setMinimizable(false);
  setTitlebarButtonVisibility(false);
  setShadow(true);

  std::size_t widest = min_columns;
  for (const auto& line : split_lines(text))
    widest = std::max(widest, width_of(line));
  const std::size_t terminal_columns = getDesktopWidth();
  const std::size_t terminal_rows = getDesktopHeight();
  // Frame and shadow take 4 columns and title, frame, gap, buttons and
  // shadow 6 rows; a small terminal gets what fits, and a line wider than
  // that wraps.
  const std::size_t columns =
      std::max<std::size_t>(std::min(widest, terminal_columns > 4 ? terminal_columns - 4 : 1), 1);
  const std::size_t room_rows = terminal_rows > 7 ? terminal_rows - 7 : 1;
  const std::size_t wanted_rows = TextPane::wrapped_rows(text, columns);
  const std::size_t rows =
      std::max<std::size_t>(std::min({std::max<std::size_t>(wanted_rows, 1), max_rows, room_rows}), 1);

  const std::size_t width = columns + 2;
  const std::size_t height = rows + 6;
  const int x = static_cast<int>(terminal_columns > width ? (terminal_columns - width) / 2 : 0) + 1;
  const int y = static_cast<int>(terminal_rows > height ? (terminal_rows - height) / 2 : 0) + 1;
  setGeometry(FPoint{x, y}, FSize{width, height}, false);

  // A text that scrolls takes the focus, and wraps one column narrower.
  text_ = new TextPane(this, wanted_rows > rows, false, Overflow::Wrap);
  text_->setGeometry(FPoint{1, 1}, FSize{columns, rows}, false);
  text_->set_text(text);

  std::size_t buttons_width = 0;
  for (const auto& choice : choices)
    buttons_width += wide(choice.label).getLength() + 4 + 2;
  int button_x = static_cast<int>(columns > buttons_width ? (columns - buttons_width) / 2 : 0) + 1;
  for (const auto& choice : choices) {
    auto* button = new DialogButton(wide(choice.label), this, [this](bool forward) { step_focus(forward); });
    const std::size_t button_width = width_of(wide(choice.label)) + 4;
    button->setGeometry(FPoint{button_x, static_cast<int>(rows) + 2}, FSize{button_width, 1}, false);
    button->addCallback("clicked", [press = choice.on_press] {
      if (press)
        press();
    });
    buttons_.push_back(button);
    button_x += static_cast<int>(button_width) + 2;
  }
}

void TextDialog::step_focus(bool forward) {
  std::vector<finalcut::FWidget*> ring;
  if (text_->acceptFocus())
    ring.push_back(text_);
  ring.insert(ring.end(), buttons_.begin(), buttons_.end());
  if (ring.empty())
    return;
  const auto at = std::find(ring.begin(), ring.end(), finalcut::FWidget::getFocusWidget());
  std::size_t next = 0;
  if (at != ring.end()) {
    const std::size_t index = static_cast<std::size_t>(at - ring.begin());
    next = forward ? (index + 1) % ring.size() : (index + ring.size() - 1) % ring.size();
  }
  setWindowFocusWidget(ring[next]);
  move_focus(*ring[next]);
}

void TextDialog::onKeyPress(finalcut::FKeyEvent* event) {
  const FKey key = event->key();
  if (key == FKey::Escape || key == FKey::Backspace || key == FKey::Erase || key == FKey::Escape_mintty) {
    event->accept();
    if (on_escape_)
      on_escape_();
    return;
  }
  if (keys_ && keys_(key)) {
    event->accept();
    return;
  }
  FDialog::onKeyPress(event);
}

}  // namespace brannix
