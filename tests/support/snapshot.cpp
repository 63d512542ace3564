/*
 * Renders a toolkit window into the device's gray buffer and turns such buffers into 8-bit gray
 * PNG files and back. make_panel_window builds the window, render_window fills a white buffer
 * through the UI render path, and write_snapshot joins the two with snapshot_dir, writing a plain
 * and a 4x copy. libpng reports errors by jumping back to each function's setjmp, so every PNG
 * function frees its libpng structs on every return path, while the File handle closes the stream
 * on any return.
 */
#include "support/snapshot.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <png.h>

#include "brannix-ui/render.hpp"
#include "toolkit/window.hpp"

namespace brannix::snapshot {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// Each legend pair is a character followed by its level; the first pair whose level matches wins.
// A trailing odd character is never read: for a legend of size 5 the pairs start at 0 and 2, and
// at i = 4 the test 5 < 5 stops the loop.
std::string GrayImage::row(int y, int from, int to, std::string_view legend) const {
  std::string out;
  for (int x = from; x < to; ++x) {
    char shown = '?';
    for (std::size_t i = 0; i + 1 < legend.size(); i += 2)
      if (static_cast<unsigned char>(legend[i + 1]) == at(x, y)) {
        shown = legend[i];
        break;
      }
    out += shown;
  }
  return out;
}

std::shared_ptr<tk::Window> make_panel_window() {
  auto window = tk::Window::create(tk::RepaintMode::full_repaint);
  window->set_size(ui::gray_width, ui::gray_height);
  // A font that fails to register aborts the whole test process at once.
  for (const auto& font :
       {tk::pixel_fonts::third_font(), tk::pixel_fonts::second_font(), tk::pixel_fonts::default_font()})
    if (!window->register_font(font.data))
      std::abort();
  window->default_font_family = std::string(tk::pixel_fonts::default_font().family);
  window->default_font_size = 16;
  return window;
}

GrayImage render_window(tk::Window& window) {
  GrayImage image{ui::gray_width, ui::gray_height, {}};
  // Every byte starts at 255, so pixels the render leaves untouched read as white.
  image.pixels.assign(ui::gray_buffer_size, 255);
  window.request_redraw();
  (void)ui::render_and_collect(window, image.pixels);
  return image;
}

Result<void> write_gray_png(const std::filesystem::path& path, const GrayImage& image, int scale) {
  // The "e" mode asks glibc to open the stream close-on-exec.
  File file(std::fopen(path.c_str(), "wbe"));
  if (!file)
    return std::unexpected(fmt::format("open {}: cannot write", path.string()));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("libpng: out of memory"));
  }
  // The row buffer is sized before setjmp, so no object is built between setjmp and a libpng jump
  // back. With width 256 and scale 4 it holds 1024 bytes.
  std::vector<std::uint8_t> line(static_cast<std::size_t>(image.width) * scale);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(fmt::format("write {}: libpng failed", path.string()));
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, image.width * scale, image.height * scale, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x)
      for (int k = 0; k < scale; ++k)
        line[static_cast<std::size_t>(x) * scale + k] = static_cast<std::uint8_t>(image.at(x, y));
    for (int k = 0; k < scale; ++k)
      png_write_row(png, line.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

Result<GrayImage> read_gray_png(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file)
    return std::unexpected(fmt::format("open {}: cannot read", path.string()));
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("libpng: out of memory"));
  }
  GrayImage image;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(fmt::format("read {}: not a PNG libpng reads", path.string()));
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  // No libpng transforms are set, so only 8-bit gray input gives one byte per pixel that reads
  // straight into pixels; anything else is rejected here.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(png, info) != 8) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(fmt::format("read {}: not an 8-bit gray PNG", path.string()));
  }
  image.width = static_cast<int>(png_get_image_width(png, info));
  image.height = static_cast<int>(png_get_image_height(png, info));
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y)
    png_read_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

std::filesystem::path snapshot_dir() {
  // A set but empty variable counts as unset and falls back to the build-time directory.
  if (const char* chosen = std::getenv("BRANNIX_SNAPSHOT_DIR"); chosen && *chosen)
    return chosen;
  return BRANNIX_SNAPSHOT_DIR;
}

Result<GrayImage> write_snapshot(tk::Window& window, std::string_view name) {
  GrayImage image = render_window(window);
  std::error_code error;
  std::filesystem::path dir = snapshot_dir();
  // An already existing directory is not an error here.
  std::filesystem::create_directories(dir, error);
  if (error)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), error.message()));
  // The plain file is written first; if the 4x write then fails, the plain one stays on disk.
  if (auto written = write_gray_png(dir / fmt::format("{}.png", name), image); !written)
    return std::unexpected(written.error());
  if (auto written = write_gray_png(dir / fmt::format("{}-4x.png", name), image, 4); !written)
    return std::unexpected(written.error());
  return image;
}

}  // namespace brannix::snapshot
