#pragma once

// Snapshots of the on-device interface for tests: the window rendered into
// the 256x144 gray buffer through the device's own render path, and that
// buffer written as an 8-bit gray PNG plus a 4x enlarged copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannix::tk {
class Window;
}

namespace brannix::snapshot {

template <class T>
using Result = std::expected<T, std::string>;

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, one byte per pixel

  [[nodiscard]] int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // Columns [from, to) of row y as characters, one per pixel, chosen by
  // `legend` (pairs of level and character); other levels show as '?'.
  [[nodiscard]] std::string row(int y, int from, int to, std::string_view legend = default_legend) const;

  // '#' black, '.' white, 'd' 0x66, 'g' 0x99, 'l' 0xe5, ' ' 0x80 (the
  // mid-gray that tests put under an element to see what it leaves alone).
  static constexpr std::string_view default_legend{
      "#\x00.\xff"
      "d\x66g\x99l\xe5 \x80",
      12};
};

// A 256x144 window as the device has it, without the platform: the three
// pixel fonts registered, the default one at 16 as the default font.
[[nodiscard]] std::shared_ptr<tk::Window> make_panel_window();

// Requests a redraw and renders the window into a 256x144 buffer that
// starts white.
[[nodiscard]] GrayImage render_window(tk::Window& window);

// 8-bit gray PNG, optionally each pixel enlarged to scale x scale.
[[nodiscard]] Result<void> write_gray_png(const std::filesystem::path& path, const GrayImage& image, int scale = 1);
[[nodiscard]] Result<GrayImage> read_gray_png(const std::filesystem::path& path);

// $BRANNIX_SNAPSHOT_DIR, else "snapshots" in the build tree.
[[nodiscard]] std::filesystem::path snapshot_dir();

// Renders the window and writes <dir>/<name>.png and <dir>/<name>-4x.png;
// returns the rendered image.
[[nodiscard]] Result<GrayImage> write_snapshot(tk::Window& window, std::string_view name);

}  // namespace brannix::snapshot
