/*
 * Gives tests one process-wide platform window, fresh root windows inside it, full-frame gray
 * renders and trimmed text dumps of the window tree. make_root first calls platform_window so that
 * the platform is installed before any root exists. render and dump both bring the window up to
 * date before they read it. dump walks the tree dump line by line, treating leading spaces as
 * depth, to cut out one subtree and to drop the drawing of collapsed elements.
 */
#include "support/gui_window.hpp"

#include <sstream>

#include <brannix-ui/platform.hpp>
#include <brannix-ui/render.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brannix::testing {

namespace {

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ')
    ++n;
  return n;
}

std::string_view kind_of(std::string_view line) {
  line.remove_prefix(indent_of(line));
  return line.substr(0, line.find(' '));
}

}  // namespace

std::shared_ptr<tk::Window> platform_window() {
  // A function-local static, so install_platform runs once per process, on the first call, and
  // every later call returns the same window.
  static const std::shared_ptr<tk::Window> window = ui::install_platform();
  return window;
}

std::shared_ptr<InstallerWindow> make_root() {
  (void)platform_window();
  auto root = root_window_new();
  if (!root)
    ADD_FAILURE() << root.error();
  // On failure the test is marked failed but goes on with a null root.
  return root ? *root : nullptr;
}

GrayImage render(InstallerWindow& root) {
  GrayImage image;
  // Forces a full frame even when nothing changed since the last render.
  root.window()->request_redraw();
  auto rect = ui::render_and_collect(*root.window(), image.pixels);
  EXPECT_TRUE(rect.has_value());
  return image;
}

std::string dump(InstallerWindow& root, std::string_view from, const std::vector<std::string>& collapse) {
  root.window()->update();
  std::istringstream in(root.window()->dump_tree());
  std::string out;
  std::string line;
  // With an empty `from`, every line is inside from the start and the break below never applies.
  bool inside = from.empty();
  std::size_t from_indent = 0;
  // Ancestors of the current line: indent, and whether it is a shared
  // element whose own drawing (rectangles, the arrow cap) is left out: that
  // is tested with the element. The user's content inside it stays.
  std::vector<std::pair<std::size_t, bool>> ancestors;
  std::size_t drop_below = std::string::npos;
  while (std::getline(in, line)) {
    const std::size_t indent = indent_of(line);
    const std::string_view kind = kind_of(line);
    // While a collapsed element's Rectangle or ArrowCap is being dropped, every deeper line
    // belongs to it and is skipped; the first line at or above its indent ends the drop.
    if (drop_below != std::string::npos) {
      if (indent > drop_below)
        continue;
      drop_below = std::string::npos;
    }
    if (!inside) {
      if (kind != from)
        continue;
      inside = true;
      from_indent = indent;
    } else if (!from.empty() && indent <= from_indent) {
      break;
    }
    // Pops siblings and deeper lines, so the stack keeps only the current line's ancestors, each
    // with a smaller indent.
    while (!ancestors.empty() && ancestors.back().first >= indent)
      ancestors.pop_back();
    if (!ancestors.empty() && ancestors.back().second && (kind == "Rectangle" || kind == "ArrowCap")) {
      drop_below = indent;
      continue;
    }
    // Lines are re-indented relative to the `from` line, so a subtree dump starts at column 0.
    out += line.substr(from.empty() ? 0 : from_indent) + '\n';
    bool collapsed = false;
    for (const auto& name : collapse)
      collapsed |= kind == name;
    ancestors.emplace_back(indent, collapsed);
  }
  return out;
}

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += (i ? "\nline " : "line ") + std::to_string(i);
  return text;
}

GuiRowModel numbered_rows(int count) {
  auto rows = std::make_shared<std::vector<GuiRow>>();
  for (int i = 0; i < count; ++i)
    rows->push_back(GuiRow{.label = fmt::format("row {}", i), .detail = {}});
  return rows;
}

}  // namespace brannix::testing
