#pragma once

// The terminal frontend's own views on the toolkit: a list, a text pane,
// a titled panel, the action bar's buttons and the layers. They draw
// exactly the texts they are given (already made safe to draw) and report
// the user's moves through plain callbacks.

#include <final/final.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/action_bar.hpp"

namespace brannix {

// Keys that no view used go here; true when it was one of the frontend's.
using KeyFallback = std::function<bool(finalcut::FKey)>;

// Draws a box border with `title` centred in its top line.
void draw_titled_border(finalcut::FWidget& widget, const std::string& title);

// True when the view and every view around it up to its layer are shown.
[[nodiscard]] bool on_screen(const finalcut::FWidget& view);

// Gives `view` the focus. Setting the focus sends the views no focus
// events, so the view that had it and `view` draw again here to show
// where it went.
void move_focus(finalcut::FWidget& view);

// A selection list. Moving the selection by key calls `on_select`,
// Enter calls `on_submit`; selecting from the program calls neither.
class MenuList : public finalcut::FWidget {
 public:
  // An empty title draws no border.
  MenuList(finalcut::FWidget* parent, std::string title);

  std::function<void(std::size_t)> on_select;
  std::function<void(std::size_t)> on_submit;

  // Keeps the selected row when it is below the new count, else the
  // first row.
  void set_items(const std::vector<std::string>& items);
  void select(std::size_t row);
  [[nodiscard]] std::size_t current() const { return current_; }

  void onKeyPress(finalcut::FKeyEvent* event) override;
  void onMouseDown(finalcut::FMouseEvent* event) override;
  void onFocusIn(finalcut::FFocusEvent* event) override;
  void onFocusOut(finalcut::FFocusEvent* event) override;

 protected:
  void draw() override;

 private:
  [[nodiscard]] bool bordered() const { return !title_.empty(); }
  [[nodiscard]] std::size_t rows_shown() const;
  void move_to(std::size_t row);

  std::string title_;
  std::vector<finalcut::FString> items_;
  std::size_t current_ = 0;
  std::size_t offset_ = 0;
};

// What a text pane does with a line longer than its width.
enum class Overflow {
  Wrap,  // onto indented continuation rows (logs, dialogs)
  Cut,   // cut with "…" (one-line fields)
};

// Lines of text; when it can take the focus the user scrolls it with the
// arrow and page keys. A pane that follows the end keeps the newest line
// in view while it is scrolled to the bottom. A pane that takes the focus
// keeps its last column for the mark of where it is scrolled to.
class TextPane : public finalcut::FWidget {
 public:
  TextPane(finalcut::FWidget* parent, bool focusable, bool follow_end, Overflow overflow);

  // Nothing happens when the text is the one shown.
  void set_text(const std::string& text);
  [[nodiscard]] std::size_t line_count() const { return lines_.size(); }
  // The rows `text` takes when wrapped in a pane `columns` wide.
  [[nodiscard]] static std::size_t wrapped_rows(const std::string& text, std::size_t columns);

  void onKeyPress(finalcut::FKeyEvent* event) override;
  void onFocusIn(finalcut::FFocusEvent* event) override;
  void onFocusOut(finalcut::FFocusEvent* event) override;

 protected:
  void draw() override;

 private:
  struct Row {
    std::size_t line;  // the line it shows (part of)
    finalcut::FString text;
  };

  [[nodiscard]] bool at_bottom() const;
  // Lays the lines out in rows for a pane `columns` wide.
  void lay_out(std::size_t columns);

  std::string text_;
  std::vector<finalcut::FString> lines_;
  std::vector<Row> rows_;
  std::size_t laid_out_columns_ = 0;
  std::size_t offset_ = 0;  // the first row shown
  bool follow_end_;
  Overflow overflow_;
  // Scrolled to the bottom: a pane that follows the end stays there when
  // its text or its height changes.
  bool at_end_ = true;
};

// A border with a centred title around its children.
class Panel : public finalcut::FWidget {
 public:
  Panel(finalcut::FWidget* parent, std::string title);

 protected:
  void draw() override;

 private:
  std::string title_;
};

// A button of the action bar: "<Label>" with the shortcut underlined.
class BarButton : public finalcut::FWidget {
 public:
  BarButton(finalcut::FWidget* parent, const ActionButton& button, std::function<void()> on_press);

  [[nodiscard]] TuiAction action() const { return action_; }
  [[nodiscard]] std::size_t columns() const;

  void onKeyPress(finalcut::FKeyEvent* event) override;
  void onMouseDown(finalcut::FMouseEvent* event) override;
  void onFocusIn(finalcut::FFocusEvent* event) override;
  void onFocusOut(finalcut::FFocusEvent* event) override;

 protected:
  void draw() override;

 private:
  ButtonLabel label_;
  TuiAction action_;
  std::function<void()> on_press_;
};

// Children stacked top to bottom; a child of height 0 takes what is left.
// A child the stack has no row left for is hidden.
class VerticalStack : public finalcut::FWidget {
 public:
  explicit VerticalStack(finalcut::FWidget* parent);

  void add(finalcut::FWidget* child, std::size_t height);
  void set_height_of(const finalcut::FWidget* child, std::size_t height);
  // Hands the children out (to be retired) and forgets them.
  [[nodiscard]] std::vector<finalcut::FWidget*> take_children();
  void layout();

 protected:
  void draw() override;

 private:
  struct Entry {
    finalcut::FWidget* widget;
    std::size_t height;
  };
  std::vector<Entry> entries_;
};

// A full-screen layer (the main layer and the narrow terminal's submenu):
// fills the terminal, paints its background and passes keys no view used
// to the frontend.
class FullScreenLayer : public finalcut::FWindow {
 public:
  FullScreenLayer(finalcut::FWidget* parent, KeyFallback keys);

  // Lays the children out again for the terminal's size.
  std::function<void()> on_resize;

  // A key for the frontend; true when it used it.
  bool take_key(finalcut::FKey key);

  // Writes what changed on the screen to the terminal now.
  void write_frame() const { forceTerminalUpdate(); }

  void onKeyPress(finalcut::FKeyEvent* event) override;
  void adjustSize() override;

 protected:
  void draw() override;

 private:
  KeyFallback keys_;
};

// A centred dialog with the toolkit's frame and shadow around a scrolled
// text and a row of buttons. Backspace and Esc call `on_escape`; other
// keys no view used go to the frontend.
class TextDialog : public finalcut::FDialog {
 public:
  struct Choice {
    std::string label;
    std::function<void()> on_press;
  };

  TextDialog(finalcut::FWidget* parent, const std::string& title, const std::string& text, std::size_t min_columns,
             std::size_t max_rows, const std::vector<Choice>& choices, std::function<void()> on_escape,
             KeyFallback keys);

  [[nodiscard]] TextPane& text() { return *text_; }
  // The first button, which takes the focus when the dialog opens.
  [[nodiscard]] finalcut::FWidget* first_button() const { return buttons_.empty() ? nullptr : buttons_.front(); }

  // Tab and Shift+Tab: the text (when it scrolls), then the buttons.
  void step_focus(bool forward);

  void onKeyPress(finalcut::FKeyEvent* event) override;

 private:
  TextPane* text_;
  std::vector<finalcut::FButton*> buttons_;
  std::function<void()> on_escape_;
  KeyFallback keys_;
};

}  // namespace brannix
