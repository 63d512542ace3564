#pragma once

// The element tree: plain elements, rectangles, texts, images, focus
// scopes, box layouts, and the two structural nodes (conditional and
// repeated children). Components are C++ classes derived from an element.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/color.hpp"
#include "toolkit/fonts.hpp"
#include "toolkit/property.hpp"

namespace brannix::tk {

class Window;
class Painter;

// Where an element is being painted: its window rectangle in logical
// pixels and snapped to device pixels.
struct PaintBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  PixelRect pixels;
};

enum class Axis { horizontal, vertical };

inline constexpr float unlimited = std::numeric_limits<float>::infinity();

// What an element asks of a box layout along one axis.
struct LayoutInfo {
  float min = 0;
  float preferred = 0;
  float max = unlimited;
  float stretch = 0;

  friend bool operator==(const LayoutInfo&, const LayoutInfo&) = default;
};

class Element {
 public:
  explicit Element(std::string kind = "Element");
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // The name the tree dump shows: the element kind or the component name.
  [[nodiscard]] const std::string& kind() const { return kind_name; }

  // Geometry relative to the parent, in logical pixels.
  Property<float> x;
  Property<float> y;
  Property<float> width;
  Property<float> height;
  // A hidden element draws nothing, nor do its children; it still takes
  // its place in a layout.
  Property<bool> visible{true};
  // Children are cut off at this element's rectangle.
  Property<bool> clip{false};

  // Layout constraints that replace the element's own (unset: the
  // element's natural value; an explicit width or height fixes that axis).
  Property<std::optional<float>> min_width;
  Property<std::optional<float>> preferred_width;
  Property<std::optional<float>> max_width;
  Property<std::optional<float>> min_height;
  Property<std::optional<float>> preferred_height;
  Property<std::optional<float>> max_height;
  Property<std::optional<float>> horizontal_stretch;
  Property<std::optional<float>> vertical_stretch;

  // Appends a child built in place; returns it.
  template <class T, class... Args>
  T& add(Args&&... args) {
    auto child = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *child;
    adopt(std::move(child));
    return ref;
  }
  Element& adopt(std::unique_ptr<Element> child);

  // Runs `handler` during the window's update whenever `watched` gives a
  // value different from the one seen last (the first look only records).
  template <class T>
  void on_change(std::function<T()> watched, std::function<void(const T&)> handler);

  [[nodiscard]] Element* parent() const { return parent_element; }
  [[nodiscard]] std::span<const std::unique_ptr<Element>> children() const { return child_elements; }
  // The window whose tree holds this element; null while detached.
  [[nodiscard]] Window* window() const;

  // The constraints a layout uses: natural ones, fixed by an explicit size,
  // then replaced by the overrides above.
  [[nodiscard]] LayoutInfo layout_info(Axis axis) const;
  [[nodiscard]] virtual LayoutInfo natural_layout_info(Axis axis) const;

  // Conditional and repeated children take no place of their own: their
  // instances sit in the parent's coordinates and in its layout.
  [[nodiscard]] virtual bool is_structural() const { return false; }

  // Window internals.
  virtual void arrange();
  virtual void paint(Painter& painter, const PaintBox& box) const;
  virtual void describe(std::string& line) const;
  virtual bool update_instances();
  bool run_change_handlers();
  void attach_window(Window* window) { root_window = window; }

 protected:
  void remove_children_from(std::size_t index);

 private:
  struct Watcher {
    virtual ~Watcher() = default;
    virtual bool poll() = 0;
  };
  template <class T>
  struct TypedWatcher;

  std::string kind_name;
  Element* parent_element = nullptr;
  Window* root_window = nullptr;
  std::vector<std::unique_ptr<Element>> child_elements;
  std::vector<std::unique_ptr<Watcher>> watchers;
};

template <class T>
struct Element::TypedWatcher : Element::Watcher {
  std::function<T()> watched;
  std::function<void(const T&)> handler;
  std::optional<T> last;

  bool poll() override {
    T now = watched();
    if (!last) {
      last = std::move(now);
      return false;
    }
    if (now == *last)
      return false;
    last = now;
    handler(now);
    return true;
  }
};

template <class T>
void Element::on_change(std::function<T()> watched, std::function<void(const T&)> handler) {
  auto watcher = std::make_unique<TypedWatcher<T>>();
  watcher->watched = std::move(watched);
  watcher->handler = std::move(handler);
  watchers.push_back(std::move(watcher));
}

// A filled rectangle, with an optional border drawn inside its edges.
class Rectangle : public Element {
 public:
  Rectangle() : Element("Rectangle") {}
  explicit Rectangle(std::string kind) : Element(std::move(kind)) {}

  Property<Color> background{transparent};
  Property<float> border_width{0};  // whole pixels
  Property<Color> border_color{transparent};

  void paint(Painter& painter, const PaintBox& box) const override;
  void describe(std::string& line) const override;
};

enum class HorizontalAlignment { start, center };
enum class VerticalAlignment { top, center };
enum class TextWrap { no_wrap, word_wrap };
enum class TextOverflow { clip, elide };

// Text in one font, drawn inside (and cut off at) its own rectangle.
class Text : public Element {
 public:
  Text() : Element("Text") {}

  Property<std::string> text;
  Property<Color> color{black};
  Property<std::string> font_family;  // empty: the window's default
  Property<float> font_size{0};       // 0: the window's default
  Property<HorizontalAlignment> horizontal_alignment{HorizontalAlignment::start};
  Property<VerticalAlignment> vertical_alignment{VerticalAlignment::top};
  Property<TextWrap> wrap{TextWrap::no_wrap};
  Property<TextOverflow> overflow{TextOverflow::clip};

  // Measurements in the resolved font (all 0 while detached or fontless).
  // Preferred width: the widest line as "\n" splits the text.
  [[nodiscard]] float preferred_width() const;
  // Clip: the preferred width; elide: the width of "…"; wrapped: 0.
  [[nodiscard]] float minimum_width() const;
  [[nodiscard]] float line_height() const;
  // Lines times the line height, the text laid out at `width`.
  [[nodiscard]] float height_for_width(float width) const;
  // The lines as drawn at the element's current width.
  [[nodiscard]] std::vector<std::string> shown_lines() const;
  [[nodiscard]] const Font* resolved_font() const;

  [[nodiscard]] LayoutInfo natural_layout_info(Axis axis) const override;
  void paint(Painter& painter, const PaintBox& box) const override;
  void describe(std::string& line) const override;

 private:
  // Layouts, bindings and painting ask for the same lines many times per
  // frame; the last answer is kept until an input changes.
  struct Lines {
    const Font* font = nullptr;
    std::string text;
    float width = 0;
    TextWrap wrap = TextWrap::no_wrap;
    TextOverflow overflow = TextOverflow::clip;
    std::vector<std::u32string> lines;
  };
  struct Natural {
    const Font* font = nullptr;
    std::string text;
    int widest = 0;
    std::size_t count = 0;
  };

  [[nodiscard]] const std::vector<std::u32string>& lines_at(const Font& font, float width) const;
  [[nodiscard]] const Natural& natural_lines(const Font& font) const;

  mutable std::optional<Lines> laid_out;
  mutable std::optional<Natural> natural;
};

// An alpha map: `color` drawn with each pixel's alpha scaled by the map.
struct AlphaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> alpha;  // row-major, width * height
};

// An image drawn at its own size at the element's top-left corner.
class Image : public Element {
 public:
  Image() : Element("Image") {}

  Property<std::shared_ptr<const AlphaImage>> source;
  Property<Color> color{black};

  [[nodiscard]] LayoutInfo natural_layout_info(Axis axis) const override;
  void paint(Painter& painter, const PaintBox& box) const override;
  void describe(std::string& line) const override;
};

struct KeyEvent {
  std::string text;
};

enum class EventResult { accept, reject };

// Receives the window's key events while it has the focus and is enabled.
class FocusScope : public Element {
 public:
  FocusScope() : Element("FocusScope") {}
  ~FocusScope() override;

  Property<bool> enabled{true};
  std::function<EventResult(const KeyEvent&)> key_pressed;
  std::function<EventResult(const KeyEvent&)> key_released;

  void focused_by(std::weak_ptr<Window> window) { focus_window = std::move(window); }

 private:
  std::weak_ptr<Window> focus_window;
};

// A vertical or horizontal box layout over its children (conditional and
// repeated children count by their instances; absent ones take no room
// and no spacing). Along the axis each cell starts at its preferred size;
// spare room goes to cells with stretch > 0 in proportion, up to their
// maximum; on a shortfall cells shrink toward their minimum in proportion
// to what they can give, and when the minimums do not fit the cells run on
// past the end. Across the axis every cell fills the inner size within its
// own limits, at the start.
class BoxLayout : public Element {
 public:
  BoxLayout(Axis axis, std::string kind);

  Property<float> spacing{0};
  Property<float> padding_left{0};
  Property<float> padding_right{0};
  Property<float> padding_top{0};
  Property<float> padding_bottom{0};
  void set_padding(float all);

  [[nodiscard]] Axis axis() const { return layout_axis; }
  [[nodiscard]] std::vector<Element*> cells() const;

  [[nodiscard]] LayoutInfo natural_layout_info(Axis axis) const override;
  void arrange() override;

 private:
  Axis layout_axis;
};

class VerticalLayout : public BoxLayout {
 public:
  VerticalLayout() : BoxLayout(Axis::vertical, "VerticalLayout") {}
};

class HorizontalLayout : public BoxLayout {
 public:
  HorizontalLayout() : BoxLayout(Axis::horizontal, "HorizontalLayout") {}
};

// Sizes along one axis for cells with these constraints in `available`
// room (the layout's rule above).
[[nodiscard]] std::vector<float> solve_box(std::span<const LayoutInfo> cells, float available);

// A child that exists while `condition` holds: each time it becomes true
// the factory builds a fresh instance; when it becomes false the instance
// and all its state are destroyed. Changes take effect at the window's
// update.
class Conditional : public Element {
 public:
  using Factory = std::function<std::unique_ptr<Element>()>;
  Conditional(std::function<bool()> condition, Factory factory);

  [[nodiscard]] Element* instance() const;

  [[nodiscard]] bool is_structural() const override { return true; }
  bool update_instances() override;

 private:
  std::function<bool()> condition;
  Factory factory;
};

// A row model as users hand it over: replaced as a whole, never edited in
// place. Null means no model.
template <class Row>
using Model = std::shared_ptr<const std::vector<Row>>;

// One instance per row of a model, in model order. Instances are kept while
// the model's length stays, created or destroyed at the end when it
// changes; each reads its row through the getter it was built with, so it
// follows a replaced model.
class RepeaterBase : public Element {
 public:
  RepeaterBase() : Element("Repeater") {}
  [[nodiscard]] bool is_structural() const override { return true; }
  bool update_instances() override;
  [[nodiscard]] std::size_t instance_count() const { return children().size(); }

 protected:
  [[nodiscard]] virtual std::size_t row_count() const = 0;
  [[nodiscard]] virtual std::unique_ptr<Element> build(int index) = 0;
};

template <class Row>
class Repeater : public RepeaterBase {
 public:
  using RowGetter = std::function<Row()>;
  using Factory = std::function<std::unique_ptr<Element>(int index, RowGetter row)>;

  Repeater(std::function<Model<Row>()> model_binding, Factory factory) : factory(std::move(factory)) {
    model.bind(std::move(model_binding));
  }

  Property<Model<Row>> model;

  // The current row `index`, or a default row when the model is shorter.
  [[nodiscard]] Row row(int index) const {
    auto rows = model.get();
    if (!rows || index < 0 || static_cast<std::size_t>(index) >= rows->size())
      return Row{};
    return (*rows)[index];
  }

 protected:
  [[nodiscard]] std::size_t row_count() const override {
    auto rows = model.get();
    return rows ? rows->size() : 0;
  }
  [[nodiscard]] std::unique_ptr<Element> build(int index) override {
    return factory(index, [this, index] { return row(index); });
  }

 private:
  Factory factory;
};

// Shorthands for the two structural children.
Conditional& add_if(Element& parent, std::function<bool()> condition, Conditional::Factory factory);

template <class Row>
Repeater<Row>& add_for(Element& parent, std::function<Model<Row>()> model, typename Repeater<Row>::Factory factory) {
  return parent.add<Repeater<Row>>(std::move(model), std::move(factory));
}

}  // namespace brannix::tk
