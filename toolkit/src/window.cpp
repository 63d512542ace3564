/*
 * Keeps a window's root element tree, focus scope, size and font defaults, and drives them from
 * outside. Key dispatch and drawing both call update, which refreshes instances, lays out and runs
 * change handlers in repeated rounds until nothing changes. dump_tree writes one indented text
 * line per element with snapped pixel rectangles. SoftwareRenderer fills the background and then
 * paints the tree over the whole canvas.
 */
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "painter.hpp"
#include "toolkit/render.hpp"
#include "toolkit/window.hpp"

namespace brannix::tk {

namespace {

// Handlers that keep changing what they watch would never settle; after
// this many rounds the window stops and draws what it has.
constexpr int update_rounds = 16;

// Structural elements print nothing and pass their own origin and depth to their children, so
// those children sit at the parent's indentation. Positions add up: a child at x=5 inside an
// element at absolute x=10 prints near 15, after snapping.
void dump_element(const Element& element, float origin_x, float origin_y, int depth, std::string& out) {
  if (element.is_structural()) {
    for (const auto& child : element.children())
      dump_element(*child, origin_x, origin_y, depth, out);
    return;
  }
  float x = origin_x + element.x.get();
  float y = origin_y + element.y.get();
  PixelRect r = snapped_rect(x, y, element.width.get(), element.height.get());
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  line += fmt::format("{} {},{} {}x{}", element.kind(), r.x, r.y, r.width, r.height);
  element.describe(line);
  if (element.clip.get())
    line += " clip";
  // A hidden element is still listed, but its children are skipped.
  if (!element.visible.get()) {
    out += line + " hidden\n";
    return;
  }
  out += line + '\n';
  for (const auto& child : element.children())
    dump_element(*child, x, y, depth + 1, out);
}

}  // namespace

void die(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

std::shared_ptr<Window> Window::create(RepaintMode) {
  return std::shared_ptr<Window>(new Window());
}

// Detach the root so the tree no longer points at this window.
Window::~Window() {
  if (root)
    root->attach_window(nullptr);
}

void Window::set_size(int new_width, int new_height) {
  window_width = new_width;
  window_height = new_height;
}

// An empty family uses the default family. A size that is zero, negative or NaN uses the default
// size, because !(size > 0) is true for all of these.
const Font* Window::font(std::string_view family, float size) const {
  std::string fallback = default_font_family.get();
  if (!(size > 0))
    size = default_font_size.get();
  return font_collection.font(family.empty() ? std::string_view(fallback) : family, size, fallback);
}

// The old root is detached before the new one is attached.
void Window::set_content(Element* content_root) {
  if (root)
    root->attach_window(nullptr);
  root = content_root;
  if (root)
    root->attach_window(this);
}

void Window::set_focus(FocusScope* scope) {
  focused = scope;
  if (scope)
    scope->focused_by(weak_from_this());
}

// Updating before the handler lets it see a settled tree, and updating after it settles what it
// changed. Returns reject when there is no focus, the scope is disabled or it has no handler.
EventResult Window::dispatch_key_pressed(std::string_view text) {
  update();
  EventResult result = EventResult::reject;
  if (focused && focused->enabled.get() && focused->key_pressed)
    result = focused->key_pressed(KeyEvent{std::string(text)});
  update();
  return result;
}

EventResult Window::dispatch_key_released(std::string_view text) {
  update();
  EventResult result = EventResult::reject;
  if (focused && focused->enabled.get() && focused->key_released)
    result = focused->key_released(KeyEvent{std::string(text)});
  update();
  return result;
}

void Window::update() {
  if (!root)
    return;
  for (int round = 0; round < update_rounds; ++round) {
    bool changed = root->update_instances();
    root->arrange();
    changed |= root->run_change_handlers();
    // Stops when neither instances nor handlers report a change; otherwise it gives up after
    // update_rounds rounds.
    if (!changed)
      return;
  }
}

bool Window::draw_if_needed(const std::function<void(SoftwareRenderer&)>& draw) {
  if (!redraw_requested)
    return false;
  // The flag is cleared first, so a request raised during update or drawing stays set for the next
  // call.
  redraw_requested = false;
  update();
  SoftwareRenderer renderer(*this);
  draw(renderer);
  return true;
}

std::string Window::dump_tree() const {
  std::string out = fmt::format("Window 0,0 {}x{} {}", window_width, window_height, color_text(background.get()));
  std::string family = default_font_family.get();
  if (!family.empty())
    out += fmt::format(" font {} {}", quoted(family), default_font_size.get());
  out += '\n';
  // The root starts at depth 1, two spaces in from the window line.
  if (root)
    dump_element(*root, 0, 0, 1, out);
  return out;
}

RenderedRegion SoftwareRenderer::render_on(Canvas& canvas) {
  Painter painter(canvas);
  painter.fill({0, 0, canvas.width(), canvas.height()}, target.background.get());
  if (Element* root = target.content())
    painter.paint_tree(*root, 0, 0);
  // The whole canvas is always reported as redrawn.
  return {0, 0, canvas.width(), canvas.height()};
}

}  // namespace brannix::tk
