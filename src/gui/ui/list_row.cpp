/*
 * Builds each selection-list row as a 244x13 element whose properties bind to the repeater's row
 * getter, and supplies the two row icons as alpha maps built once. The constructor stacks a
 * separator, then a selection frame shown while the root's cursor equals this row's index, then a
 * horizontal layout of cells. Each optional cell is added conditionally, on check, detail, icon
 * and submenu; the label is always present. Text cells take the window's default font family,
 * except the submenu marker, which names the second pixel font's family.
 */
#include "gui/ui/list_row.hpp"

#include <array>
#include <string_view>

#include "gui/ui/installer_window.hpp"
#include "gui/ui/rounded_plate.hpp"

namespace brannix {

namespace {

constexpr float list_row_width = 244;
constexpr float row_height = 13;
constexpr tk::Color dim_gray{0xff999999};
constexpr tk::Color detail_gray{0xff767676};
constexpr tk::Color marker_gray{0xff666666};
constexpr tk::Color separator_gray{0xffcccccc};

// 'X' full ink, 'o' alpha 77, '.' none.
template <std::size_t Rows>
std::shared_ptr<const tk::AlphaImage> alpha_map(const std::array<std::string_view, Rows>& rows) {
  auto image = std::make_shared<tk::AlphaImage>();
  // The width comes from the first string; pixels are appended row by row, top row first.
  image->width = static_cast<int>(rows[0].size());
  image->height = static_cast<int>(Rows);
  for (std::string_view line : rows)
    for (char c : line)
      image->alpha.push_back(c == 'X' ? 255 : c == 'o' ? 77 : 0);
  return image;
}

}  // namespace

std::shared_ptr<const tk::AlphaImage> first_row_icon() {
  // A function-local static: the map is built on the first call and the same shared image is
  // returned on every later call.
  static const auto image = alpha_map<11>({
      ".....ooo.....",
      ".....oXo.....",
      ".....ooo.....",
      "......X......",
      "......X......",
      ".XXXXXXXXXXX.",
      ".X....X....X.",
      ".X....X....X.",
      "ooo..ooo..ooo",
      "oXo..oXo..oXo",
      "ooo..ooo..ooo",
  });
  return image;
}

std::shared_ptr<const tk::AlphaImage> second_row_icon() {
  static const auto image = alpha_map<10>({
      "XXXXX..XXX....",
      "XXXXXXXXXXXXXX",
      "XXXXXXXXXX..XX",
      "XXXXXXXXXXXXXX",
      "XXXXXXXXXX..XX",
      "XXXXXXXXXXXXXX",
      "XXXXXXXXXX..XX",
      "XXXXXXXXXXXXXX",
      "XXXXXXXXXX..XX",
      "XXXXXXXXXXXXXX",
  });
  return image;
}

ListRow::ListRow(InstallerWindow& root, int index, tk::Repeater<GuiRow>::RowGetter row) : tk::Element("ListRow") {
  // Each binding calls row() when evaluated, so it follows the model's current data for this index
  // rather than a snapshot.
  label.bind([row] { return row().label; });
  detail.bind([row] { return row().detail; });
  check.bind([row] { return row().check; });
  icon.bind([row] { return row().icon; });
  dim.bind([row] { return row().dim; });
  submenu.bind([row] { return row().submenu; });
  // The root is captured by reference and the index by value; the row compares cursor(), not
  // menu(), so it tracks the list's position.
  selected.bind([&root, index] { return root.cursor() == index; });

  x = 0;
  width = list_row_width;
  height = row_height;

  auto& separator = add<tk::Rectangle>();
  separator.x = 4;
  // The row is 13 pixels high, so y 12 is its last line; the line starts at x 4 and is 235 pixels
  // wide.
  separator.y = 12;
  separator.width = list_row_width - 9;
  separator.height = 1;
  separator.background = separator_gray;

  // The frame exists only while selected() is true, and is destroyed when the cursor moves away.
  tk::add_if(
      *this, [this] { return selected(); },
      [] {
        auto frame = std::make_unique<RoundedPlate>();
        frame->x = 1;
        frame->y = 0;
        // This is 241 pixels, leaving one pixel on the left and two on the right of the 244-pixel
        // row.
        frame->width = list_row_width - 3;
        frame->height = 11;
        frame->show_shadow = true;
        return frame;
      });

  // The cells share the row's width; the label takes what the others leave.
  auto& cells = add<tk::HorizontalLayout>();
  cells.x = 0;
  cells.y = 0;
  cells.width = list_row_width;
  cells.height = row_height;
  cells.padding_left = 5;
  cells.padding_right = 5;
  cells.spacing = 3;

  // Read through the root's window each time the binding is evaluated, so a change of the window's
  // default family reaches every text.
  auto family = [&root] { return root.window()->default_font_family(); };
  auto make_text = [family](tk::Element& parent) -> tk::Text& {
    auto& text = parent.add<tk::Text>();
    text.height = row_height;
    text.font_family.bind(family);
    text.vertical_alignment = tk::VerticalAlignment::center;
    return text;
  };

  // Check value 1 shows an empty box and 2 a ticked one; any other value adds no cell, so the
  // label moves left.
  tk::add_if(
      cells, [this] { return check() == 1 || check() == 2; },
      [this, family] {
        auto text = std::make_unique<tk::Text>();
        text->width = 18;
        text->height = row_height;
        text->text.bind([this]() -> std::string { return check() == 2 ? "[x]" : "[ ]"; });
        text->color.bind([this] { return dim() ? dim_gray : tk::black; });
        text->font_family.bind(family);
        text->vertical_alignment = tk::VerticalAlignment::center;
        return text;
      });

  auto& label_text = make_text(cells);
  label_text.text.bind([this] { return label(); });
  label_text.color.bind([this] { return dim() ? dim_gray : tk::black; });
  label_text.overflow = tk::TextOverflow::elide;
  // With stretch 1 and elide, the label takes every pixel the fixed cells and padding leave, and
  // long labels are shortened to fit.
  label_text.horizontal_stretch = 1.0f;

  // An empty detail string removes the cell entirely rather than leaving an empty gap.
  tk::add_if(
      cells, [this] { return !detail().empty(); },
      [this, family] {
        auto text = std::make_unique<tk::Text>();
        text->height = row_height;
        text->text.bind([this] { return detail(); });
        text->color = detail_gray;
        text->font_family.bind(family);
        text->vertical_alignment = tk::VerticalAlignment::center;
        return text;
      });

  // Icon 1 and icon 2 are mutually exclusive conditions; any other value shows no icon.
  tk::add_if(
      cells, [this] { return icon() == 1; },
      [] {
        auto image = std::make_unique<tk::Image>();
        image->source = first_row_icon();
        image->color = tk::black;
        return image;
      });
  tk::add_if(
      cells, [this] { return icon() == 2; },
      [] {
        auto image = std::make_unique<tk::Image>();
        image->source = second_row_icon();
        image->color = tk::black;
        return image;
      });

  tk::add_if(
      cells, [this] { return submenu(); },
      [this] {
        auto text = std::make_unique<tk::Text>();
        text->width = 5;
        text->height = row_height;
        text->text = std::string("\u203a");
        text->color.bind([this] { return dim() ? dim_gray : marker_gray; });
        // This is set to a fixed family instead of binding to the window default like the other
        // cells.
        text->font_family = std::string(tk::pixel_fonts::second_font().family);
        text->vertical_alignment = tk::VerticalAlignment::center;
        return text;
      });
}

}  // namespace brannix
