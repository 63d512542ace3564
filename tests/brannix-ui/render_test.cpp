/*
 * Tests the gray rendering path for the 256×144 panel. GrayPixel turns colours into 8-bit luma and
 * blends premultiplied colours over an existing value. render_and_collect draws a toolkit window
 * into a byte buffer and reports the changed area. install_platform registers the single panel
 * window and a clock with the toolkit. The pixel cases pin the exact integer rounding, the render
 * cases pin buffer sizing and when a frame is produced, and the death tests pin the checks that
 * end the process.
 */
#include <thread>

#include <gtest/gtest.h>

#include "brannix-ui/platform.hpp"
#include "brannix-ui/render.hpp"
#include "toolkit/toolkit.hpp"

namespace brannix::ui {
namespace {

// The cases fit luma = (3R + 6G + B) / 10 truncated, so red is 765 / 10 = 76, green 153 and blue
// 25; blending adds the premultiplied colour to the old value times (255 − alpha) / 255,
// truncated, so half white over 250 is 128 + 250 × 127 / 255 = 252.
TEST(GrayPixel, FollowsTheLumaAndBlendRules) {
  struct Case {
    const char* name;
    tk::Color color;
    std::uint8_t under;
    std::uint8_t result;
  };
  for (const Case& c : {
           Case{"white", tk::Color{0xffffffff}, 0, 255},
           Case{"red", tk::Color{0xffff0000}, 255, 76},
           Case{"green", tk::Color{0xff00ff00}, 255, 153},
           Case{"blue", tk::Color{0xff0000ff}, 0, 25},
           Case{"black at 128 on white", tk::Color{0x80000000}, 255, 127},
           Case{"black at 128 on black", tk::Color{0x80000000}, 0, 0},
           Case{"alpha 0 leaves the pixel", tk::Color{0x00ffffff}, 93, 93},
           Case{"80% white on black", tk::Color{0xccffffff}, 0, 204},
           Case{"80% white on white", tk::Color{0xccffffff}, 255, 255},
           Case{"half white on light gray", tk::Color{0x80ffffff}, 250, 252},
       }) {
    GrayPixel pixel{c.under};
    pixel.blend(tk::premultiply(c.color));
    EXPECT_EQ(pixel.value, c.result) << c.name;
  }
  // A colour brighter than its alpha allows still ends at white.
  GrayPixel bright{250};
  // Not a real premultiplied colour: 255 + 250 × 127 / 255 is over 255, so the result must clamp
  // rather than wrap.
  bright.blend({255, 255, 255, 128});
  EXPECT_EQ(bright.value, 255);
  EXPECT_EQ(GrayPixel::from_rgb(255, 0, 0).value, 76);
  EXPECT_EQ(GrayPixel::from_rgb(10, 20, 30).value, (30 + 120 + 30) / 10);
}

TEST(GrayPixel, OpaqueSpanIsOneValueAndTranslucentSpanBlendsEachPixel) {
  std::vector<GrayPixel> span{{0}, {100}, {255}};
  // An opaque colour sets every pixel to its own luma (0x80 grey gives 128), whatever was under
  // it.
  GrayPixel::blend_span(span, tk::premultiply(tk::Color{0xff808080}));
  EXPECT_EQ(span, (std::vector<GrayPixel>{{128}, {128}, {128}}));
  span = {{0}, {100}, {255}};
  // Half-transparent black scales each pixel by 127/255: 100 becomes 49 and 255 becomes 127.
  GrayPixel::blend_span(span, tk::premultiply(tk::Color{0x80000000}));
  EXPECT_EQ(span, (std::vector<GrayPixel>{{0}, {49}, {127}}));
}

TEST(GrayPixel, GradientSpanConvertsEachInterpolatedColour) {
  std::vector<GrayPixel> span(3, GrayPixel{7});
  std::vector<RgbColor> colors{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // Each pixel takes the luma of the colour at its position, replacing the starting 7.
  gray_gradient_span(span, colors);
  EXPECT_EQ(span, (std::vector<GrayPixel>{{76}, {153}, {25}}));
}

// A full-repaint window sized exactly to the panel, which render_and_collect accepts.
std::shared_ptr<tk::Window> panel_window() {
  auto window = tk::Window::create(tk::RepaintMode::full_repaint);
  window->set_size(gray_width, gray_height);
  return window;
}

TEST(RenderAndCollect, FirstRenderFillsAnEmptyBufferAndReportsTheWindow) {
  auto window = panel_window();
  window->background = tk::Color{0xff000000};
  tk::Element root;
  window->set_content(&root);
  auto& box = root.add<tk::Rectangle>();
  box.x = 10;
  box.y = 20;
  box.width = 2;
  box.height = 1;
  box.background = tk::Color{0xff00ff00};
  std::vector<std::uint8_t> buffer;
  window->request_redraw();
  // The buffer grows from empty to 256 × 144 = 36864 bytes, and a first frame reports the whole
  // panel as dirty.
  auto rect = render_and_collect(*window, buffer);
  ASSERT_EQ(buffer.size(), 36864u);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(*rect, (DirtyRect{0, 0, 256, 144}));
  // Rows are 256 bytes, so (10, 20) is at 20 × 256 + 10 and holds green's luma, 153; x = 12 lies
  // past the 2-pixel box and keeps the black background.
  EXPECT_EQ(buffer[20 * 256 + 10], 153);
  EXPECT_EQ(buffer[20 * 256 + 11], 153);
  EXPECT_EQ(buffer[20 * 256 + 12], 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST(RenderAndCollect, WithoutARedrawRequestNothingIsDrawn) {
  auto window = panel_window();
  tk::Element root;
  window->set_content(&root);
  std::vector<std::uint8_t> buffer(10, 7);
  // With no redraw requested nothing is reported, yet the buffer is still resized.
  EXPECT_FALSE(render_and_collect(*window, buffer).has_value());
  // Extended with white, the existing bytes kept.
  ASSERT_EQ(buffer.size(), 36864u);
  EXPECT_EQ(buffer[9], 7);
  EXPECT_EQ(buffer[10], 255);
  EXPECT_EQ(buffer.back(), 255);

  window->request_redraw();
  // After a redraw request every byte is rewritten, including the 7 kept at index 9.
  EXPECT_TRUE(render_and_collect(*window, buffer).has_value());
  EXPECT_EQ(buffer[9], 255);  // full repaint
  std::vector<std::uint8_t> before = buffer;
  // The request was used up: the next call reports nothing and leaves the bytes as they were.
  EXPECT_FALSE(render_and_collect(*window, buffer).has_value());
  EXPECT_EQ(buffer, before);
}

TEST(RenderAndCollect, LongerBufferIsCut) {
  auto window = panel_window();
  std::vector<std::uint8_t> buffer(40000, 3);
  // A 40000-byte buffer is cut to the frame size, and its leading bytes keep their values.
  EXPECT_FALSE(render_and_collect(*window, buffer).has_value());
  EXPECT_EQ(buffer.size(), 36864u);
  EXPECT_EQ(buffer.back(), 3);
}

// The dirty rectangle is 16-bit and must lie in the frame: a window larger
// than the panel never reaches the conversion.
TEST(RenderAndCollectDeathTest, WindowLargerThanThePanelEndsTheProcess) {
  // Each size is too large in one dimension, and 70000 is also past 16 bits; EXPECT_DEATH runs the
  // call in a child process and matches the message on its stderr.
  for (const auto& [width, height] : {std::pair{257, 144}, std::pair{256, 145}, std::pair{70000, 1}}) {
    auto window = tk::Window::create(tk::RepaintMode::full_repaint);
    window->set_size(width, height);
    window->request_redraw();
    std::vector<std::uint8_t> buffer;
    EXPECT_DEATH((void)render_and_collect(*window, buffer), "render buffer smaller than the window")
        << width << "x" << height;
  }
}

TEST(InstallPlatform, HandsOutTheOneWindowAndAMonotonicClock) {
  // Returns the panel window and registers the platform that tk::platform() then reports.
  auto window = install_platform();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->width(), 256);
  EXPECT_EQ(window->height(), 144);
  auto platform = tk::platform();
  ASSERT_TRUE(platform.has_value());
  // Each create_window call hands back that same window rather than a new one.
  for (int i = 0; i < 2; ++i) {
    auto created = (*platform)->create_window();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->get(), window.get());
  }
  auto first = (*platform)->duration_since_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = (*platform)->duration_since_start();
  EXPECT_GE(first.count(), 0);
  // The clock starts at or after zero and moves forward across a 2 ms sleep.
  EXPECT_GT(second, first);
}

TEST(InstallPlatformDeathTest, SecondInstallationEndsTheProcess) {
  // Both installs run inside the death-test child, so the parent process keeps its own platform
  // state.
  EXPECT_DEATH(
      {
        (void)install_platform();
        (void)install_platform();
      },
      "installed once per process");
}

}  // namespace
}  // namespace brannix::ui
