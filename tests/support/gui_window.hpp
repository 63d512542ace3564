#pragma once

// Test access to the root window: the device platform installed once per
// process, a fresh root per test, renders into the gray buffer, and tree
// dumps cut down to what a test looks at.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui/installer_window.hpp"

namespace brannix::testing {

// The process's one platform window, the device platform installed on the
// first call.
std::shared_ptr<tk::Window> platform_window();

// A new root window in the process's one platform window.
std::shared_ptr<InstallerWindow> make_root();

struct GrayImage {
  std::vector<std::uint8_t> pixels;  // 256 x 144
  [[nodiscard]] int at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * 256 + x); }
};

// Brings the window up to date and renders a full frame.
GrayImage render(InstallerWindow& root);

// The window's tree dump without the rectangles that the named shared
// elements draw themselves (tested with the elements), and starting at the first line whose
// kind is `from` (its subtree only; the whole tree when empty).
std::string dump(InstallerWindow& root, std::string_view from = {},
                 const std::vector<std::string>& collapse = {"RoundedPlate", "TabButton", "TitleBox", "TextPanel"});

// A text of `count` lines: "line 0", "line 1", ...
std::string numbered_lines(int count);

// Rows for a model: "row 0", "row 1", ...
GuiRowModel numbered_rows(int count);

}  // namespace brannix::testing
