#include <algorithm>

#include "brannix-ui/render.hpp"
#include "toolkit/invariant.hpp"
#include "toolkit/render.hpp"
#include "toolkit/window.hpp"

namespace brannix::ui {

namespace {

unsigned luma(unsigned red, unsigned green, unsigned blue) {
  return (3 * red + 6 * green + blue) / 10;
}

// The renderer draws into the panel-sized buffer only (it refuses a larger
// window), so its region fits the frame; a region that does not would make
// the panel copy outside the frame.
DirtyRect frame_rect(const tk::RenderedRegion& region) {
  const int x = std::max(region.x, 0);
  const int y = std::max(region.y, 0);
  if (region.width < 0 || region.height < 0 || x + region.width > gray_width || y + region.height > gray_height)
    tk::die("repainted region outside the panel frame");
  return DirtyRect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                   static_cast<std::uint16_t>(region.width), static_cast<std::uint16_t>(region.height)};
}

}  // namespace

GrayPixel GrayPixel::from_rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return {static_cast<std::uint8_t>(luma(red, green, blue))};
}

void GrayPixel::blend(tk::PremultipliedColor color) {
  unsigned l = luma(color.red, color.green, color.blue);
  if (color.alpha == 255) {
    value = static_cast<std::uint8_t>(l);
    return;
  }
  value = static_cast<std::uint8_t>(std::min(255u, l + value * (255u - color.alpha) / 255u));
}

void GrayPixel::blend_span(std::span<GrayPixel> span, tk::PremultipliedColor color) {
  if (color.alpha == 255) {
    std::fill(span.begin(), span.end(), GrayPixel{static_cast<std::uint8_t>(luma(color.red, color.green, color.blue))});
    return;
  }
  for (GrayPixel& pixel : span)
    pixel.blend(color);
}

void gray_gradient_span(std::span<GrayPixel> span, std::span<const RgbColor> colors) {
  std::size_t count = std::min(span.size(), colors.size());
  for (std::size_t i = 0; i < count; ++i)
    span[i] = GrayPixel::from_rgb(colors[i].red, colors[i].green, colors[i].blue);
}

std::optional<DirtyRect> render_and_collect(tk::Window& window, std::vector<std::uint8_t>& buffer) {
  buffer.resize(gray_buffer_size, 255);
  std::optional<DirtyRect> repainted;
  window.draw_if_needed([&](tk::SoftwareRenderer& renderer) {
    // GrayPixel is a single byte; the renderer writes the bytes in place.
    std::span<GrayPixel> pixels(reinterpret_cast<GrayPixel*>(buffer.data()), buffer.size());
    tk::RenderedRegion region = renderer.render(pixels, gray_width);
    repainted = frame_rect(region);
  });
  return repainted;
}

}  // namespace brannix::ui
