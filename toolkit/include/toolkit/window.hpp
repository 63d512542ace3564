#pragma once

// The toolkit's one window kind: a minimal software window. It holds the
// content tree, the fonts, the keyboard focus and a redraw request; the
// program renders it when it asks to.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/color.hpp"
#include "toolkit/element.hpp"
#include "toolkit/fonts.hpp"
#include "toolkit/property.hpp"

namespace brannix::tk {

class SoftwareRenderer;

// Nothing of the previous frame is assumed to be in the buffer: every
// render repaints the whole window.
enum class RepaintMode { full_repaint };

class Window : public std::enable_shared_from_this<Window> {
 public:
  [[nodiscard]] static std::shared_ptr<Window> create(RepaintMode mode);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void set_size(int width, int height);
  [[nodiscard]] int width() const { return window_width; }
  [[nodiscard]] int height() const { return window_height; }

  Property<std::string> title;
  Property<Color> background{white};
  Property<std::string> default_font_family;
  Property<float> default_font_size{12};

  [[nodiscard]] Result<void> register_font(std::span<const std::uint8_t> data) { return font_collection.add(data); }
  [[nodiscard]] const FontCollection& fonts() const { return font_collection; }
  // The font a text with this family and size (empty / 0: the defaults)
  // draws with; null without fonts.
  [[nodiscard]] const Font* font(std::string_view family, float size) const;

  // The tree shown in the window; the window does not own it.
  void set_content(Element* root);
  [[nodiscard]] Element* content() const { return root; }

  void show() { shown = true; }
  void hide() { shown = false; }
  [[nodiscard]] bool is_visible() const { return shown; }

  // Key events go to the focus scope; without one (or disabled) they are
  // rejected. The window is brought up to date before and after.
  void set_focus(FocusScope* scope);
  [[nodiscard]] FocusScope* focus() const { return focused; }
  EventResult dispatch_key_pressed(std::string_view text);
  EventResult dispatch_key_released(std::string_view text);

  // Creates and destroys conditional and repeated instances, lays the tree
  // out and runs change handlers, until nothing more changes.
  void update();

  void request_redraw() { redraw_requested = true; }
  [[nodiscard]] bool has_redraw_request() const { return redraw_requested; }
  // Only when a redraw was requested since the last draw: brings the tree
  // up to date and calls `draw` with the renderer; true when it drew.
  bool draw_if_needed(const std::function<void(SoftwareRenderer&)>& draw);

  // One line per element: kind, window rectangle in pixels, colour, text.
  [[nodiscard]] std::string dump_tree() const;

 private:
  Window() = default;
  friend class FocusScope;
  friend class Element;

  int window_width = 0;
  int window_height = 0;
  bool shown = false;
  bool redraw_requested = false;
  Element* root = nullptr;
  FocusScope* focused = nullptr;
  FontCollection font_collection;
};

}  // namespace brannix::tk
