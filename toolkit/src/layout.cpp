/*
 * Lays out elements in a row or column. `natural_layout_info` sums the cells' measurements along
 * the axis and takes the largest across it. `arrange` first sizes every cell across the axis, then
 * has `solve_box` share the main-axis room, places the cells in order with spacing, and recurses.
 * Cells are found through structural children, so their instances take part as if they were direct
 * children.
 */
#include <algorithm>
#include <cmath>

#include "toolkit/element.hpp"

namespace brannix::tk {

namespace {

// Structural children are flattened recursively, so only their non-structural descendants become
// cells.
void collect_cells(const Element& element, std::vector<Element*>& out) {
  for (const auto& child : element.children()) {
    if (child->is_structural())
      collect_cells(*child, out);
    else
      out.push_back(child.get());
  }
}

Property<float>& size_on(Element& element, Axis axis) {
  return axis == Axis::horizontal ? element.width : element.height;
}
Property<float>& position_on(Element& element, Axis axis) {
  return axis == Axis::horizontal ? element.x : element.y;
}
Axis other(Axis axis) {
  return axis == Axis::horizontal ? Axis::vertical : Axis::horizontal;
}

}  // namespace

// Each size starts at the cell's preferred size. A surplus grows cells by stretch, and a deficit
// shrinks them toward their minimums.
std::vector<float> solve_box(std::span<const LayoutInfo> cells, float available) {
  std::vector<float> sizes;
  double total = 0;
  for (const LayoutInfo& cell : cells) {
    sizes.push_back(cell.preferred);
    total += cell.preferred;
  }
  if (total < available) {
    // Hand out the spare room by stretch, again after cells reach their max.
    double spare = available - total;
    std::vector<bool> done(cells.size(), false);
    // Each round splits the spare room by stretch among the cells that can still grow. A cell that
    // reaches its max is capped and drops out, and the rest is shared again. Example: with 30
    // spare, A (stretch 1, 5 of room) takes 5 instead of 10 and B (stretch 2) takes 20; the 5 left
    // go to B next round. Room that no stretching cell can take stays unused.
    while (spare > 1e-6) {
      double stretch_sum = 0;
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (!done[i] && cells[i].stretch > 0 && sizes[i] < cells[i].max)
          stretch_sum += cells[i].stretch;
      if (stretch_sum <= 0)
        break;
      double handed = 0;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (done[i] || cells[i].stretch <= 0 || sizes[i] >= cells[i].max)
          continue;
        double share = spare * cells[i].stretch / stretch_sum;
        double room = static_cast<double>(cells[i].max) - sizes[i];
        if (share >= room) {
          share = room;
          done[i] = true;
        }
        sizes[i] = static_cast<float>(sizes[i] + share);
        handed += share;
      }
      spare -= handed;
      if (handed <= 0)
        break;
    }
  } else if (total > available) {
    // Each cell gives up part of what it has above its minimum, in proportion to that amount.
    // Example: a shortfall of 10 with slacks of 30 and 10 takes 7.5 and 2.5. When the slack cannot
    // cover the shortfall, every cell sits at its minimum and the total exceeds `available`; this
    // branch never divides by zero.
    double shortfall = total - available;
    double slack = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
      slack += sizes[i] - cells[i].min;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      double give = sizes[i] - cells[i].min;
      if (slack <= shortfall)
        sizes[i] = cells[i].min;
      else if (give > 0)
        sizes[i] = static_cast<float>(sizes[i] - give * shortfall / slack);
    }
  }
  return sizes;
}

BoxLayout::BoxLayout(Axis axis, std::string kind) : Element(std::move(kind)), layout_axis(axis) {}

void BoxLayout::set_padding(float all) {
  padding_left = all;
  padding_right = all;
  padding_top = all;
  padding_bottom = all;
}

std::vector<Element*> BoxLayout::cells() const {
  std::vector<Element*> out;
  collect_cells(*this, out);
  return out;
}

LayoutInfo BoxLayout::natural_layout_info(Axis axis) const {
  std::vector<Element*> items = cells();
  bool horizontal = axis == Axis::horizontal;
  float padding = horizontal ? padding_left.get() + padding_right.get() : padding_top.get() + padding_bottom.get();
  // Padding always counts. Across the axis the max stays unlimited, and a box never stretches by
  // itself.
  LayoutInfo info{padding, padding, unlimited, 0};
  if (axis == layout_axis) {
    float gaps = items.empty() ? 0 : spacing.get() * static_cast<float>(items.size() - 1);
    info.min += gaps;
    info.preferred += gaps;
    float max = padding + gaps;
    for (Element* item : items) {
      LayoutInfo cell = item->layout_info(axis);
      info.min += cell.min;
      info.preferred += cell.preferred;
      max += cell.max;
    }
    info.max = max;
  } else {
    float min = 0;
    float preferred = 0;
    for (Element* item : items) {
      LayoutInfo cell = item->layout_info(axis);
      min = std::max(min, cell.min);
      preferred = std::max(preferred, cell.preferred);
    }
    info.min += min;
    info.preferred += preferred;
  }
  return info;
}

void BoxLayout::arrange() {
  std::vector<Element*> items = cells();
  Axis main = layout_axis;
  Axis cross = other(main);
  bool vertical = main == Axis::vertical;
  float main_start = vertical ? padding_top.get() : padding_left.get();
  float main_end = vertical ? padding_bottom.get() : padding_right.get();
  float cross_start = vertical ? padding_left.get() : padding_top.get();
  float cross_end = vertical ? padding_right.get() : padding_bottom.get();
  // Padding larger than the box leaves no room, though a cell's minimum can still make it larger.
  float cross_room = std::max(0.f, size_on(*this, cross).get() - cross_start - cross_end);

  // Across first: a wrapped text's height depends on its width.
  for (Element* item : items) {
    LayoutInfo info = item->layout_info(cross);
    position_on(*item, cross).assign_implicit(cross_start);
    size_on(*item, cross).assign_implicit(std::clamp(cross_room, info.min, info.max));
  }
  std::vector<LayoutInfo> infos;
  for (Element* item : items)
    infos.push_back(item->layout_info(main));
  float gaps = items.empty() ? 0 : spacing.get() * static_cast<float>(items.size() - 1);
  // The room can be negative, in which case `solve_box` shrinks every cell to its minimum.
  float main_room = size_on(*this, main).get() - main_start - main_end - gaps;
  std::vector<float> sizes = solve_box(infos, main_room);
  float position = main_start;
  for (std::size_t i = 0; i < items.size(); ++i) {
    position_on(*items[i], main).assign_implicit(position);
    size_on(*items[i], main).assign_implicit(sizes[i]);
    position += sizes[i] + spacing.get();
  }
  // Recursing after the cells are sized lets each cell arrange its own children within its final
  // size.
  Element::arrange();
}

}  // namespace brannix::tk
