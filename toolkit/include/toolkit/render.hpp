#pragma once

// The software renderer. It paints a window's tree, in tree order, into a
// caller-owned buffer of a caller-defined pixel type, touching pixels only
// through that type's two operations:
//   void Pixel::blend(PremultipliedColor)                       one pixel
//   static void Pixel::blend_span(std::span<Pixel>, PremultipliedColor)
// Every render repaints the whole window.

#include <concepts>
#include <cstddef>
#include <span>

#include "toolkit/color.hpp"
#include "toolkit/invariant.hpp"

namespace brannix::tk {

class Window;

template <class Pixel>
concept TargetPixel = requires(Pixel pixel, std::span<Pixel> span, PremultipliedColor color) {
  pixel.blend(color);
  Pixel::blend_span(span, color);
};

// What the renderer draws on: spans and single pixels, already clipped to
// the target.
class Canvas {
 public:
  virtual ~Canvas() = default;
  [[nodiscard]] virtual int width() const = 0;
  [[nodiscard]] virtual int height() const = 0;
  virtual void blend_span(int x, int y, int length, PremultipliedColor color) = 0;
  virtual void blend_pixel(int x, int y, PremultipliedColor color) = 0;
};

template <TargetPixel Pixel>
class PixelCanvas final : public Canvas {
 public:
  PixelCanvas(std::span<Pixel> buffer, std::size_t stride, int width, int height)
      : buffer(buffer), stride(stride), canvas_width(width), canvas_height(height) {}

  [[nodiscard]] int width() const override { return canvas_width; }
  [[nodiscard]] int height() const override { return canvas_height; }
  void blend_span(int x, int y, int length, PremultipliedColor color) override {
    Pixel::blend_span(buffer.subspan(y * stride + x, length), color);
  }
  void blend_pixel(int x, int y, PremultipliedColor color) override { buffer[y * stride + x].blend(color); }

 private:
  std::span<Pixel> buffer;
  std::size_t stride;
  int canvas_width;
  int canvas_height;
};

// The region a render repainted, in buffer pixels.
struct RenderedRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const RenderedRegion&, const RenderedRegion&) = default;
};

class SoftwareRenderer {
 public:
  explicit SoftwareRenderer(Window& window) : target(window) {}

  // `buffer` holds at least stride * window height pixels (else the
  // process ends: the caller sizes it).
  template <TargetPixel Pixel>
  RenderedRegion render(std::span<Pixel> buffer, std::size_t stride);

  RenderedRegion render_on(Canvas& canvas);

 private:
  Window& target;
};

}  // namespace brannix::tk

#include "toolkit/window.hpp"

namespace brannix::tk {

template <TargetPixel Pixel>
RenderedRegion SoftwareRenderer::render(std::span<Pixel> buffer, std::size_t stride) {
  int width = target.width();
  int height = target.height();
  if (stride < static_cast<std::size_t>(width) || buffer.size() < stride * static_cast<std::size_t>(height))
    die("render buffer smaller than the window");
  PixelCanvas<Pixel> canvas(buffer, stride, width, height);
  return render_on(canvas);
}

}  // namespace brannix::tk
