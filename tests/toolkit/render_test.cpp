/*
 * Checks the software renderer by drawing into Frames of TestPixel greys. The window draws only
 * after a redraw request and repaints everything in tree order. Edges are snapped in window
 * coordinates and clamped when huge or NaN. The tests also cover clip stacks, inner borders, alpha
 * blending, text placement and alpha-map images. The last two tests check that the platform can be
 * installed only once and that a missing platform is reported as an error.
 */
#include <limits>

#include <gtest/gtest.h>

#include "test_window.hpp"

namespace brannix::tk {
namespace {

using testing::make_window;
using testing::render;

TEST(Render, DrawsOnlyAfterARedrawRequest) {
  auto window = make_window(8, 4);
  int draws = 0;
  auto count = [&](SoftwareRenderer&) { ++draws; };
  // draw_if_needed does not call the callback and returns false until request_redraw has been
  // called. One request yields exactly one draw.
  EXPECT_FALSE(window->draw_if_needed(count));
  window->request_redraw();
  EXPECT_TRUE(window->draw_if_needed(count));
  EXPECT_FALSE(window->draw_if_needed(count));
  EXPECT_EQ(draws, 1);
}

TEST(Render, RepaintsTheWholeWindowInTreeOrder) {
  auto window = make_window(8, 4);
  window->background = Color{0xff000000};
  Element root;
  window->set_content(&root);
  auto& under = root.add<Rectangle>();
  under.x = 1;
  under.width = 4;
  under.height = 2;
  under.background = white;
  auto& over = root.add<Rectangle>();
  over.x = 2;
  over.width = 1;
  over.height = 4;
  over.background = Color{0xff808080};
  testing::Frame frame;
  frame.width = 8;
  frame.height = 4;
  // The frame is prefilled with 7, which would show as '+'. That makes any pixel the repaint
  // skipped stand out from the black background and white rectangle.
  frame.pixels.assign(32, testing::TestPixel{7});
  window->request_redraw();
  RenderedRegion region;
  window->draw_if_needed(
      [&](SoftwareRenderer& r) { region = r.render(std::span<testing::TestPixel>(frame.pixels), 8); });
  // RepaintMode::full_repaint reports the whole 8x4 window as the rendered region.
  EXPECT_EQ(region, (RenderedRegion{0, 0, 8, 4}));
  // Column 2 is grey because over is added after under and so paints on top of it. Row 2 is beyond
  // under's two rows, so only over and the background show there.
  EXPECT_EQ(frame.row(0), "#.+..###");
  EXPECT_EQ(frame.row(2), "##+#####");
}

TEST(Render, SnapsFractionalEdgesHalfUpInWindowCoordinates) {
  struct Case {
    float x, width;
    const char* row;
  };
  for (const Case& c : {Case{1.5f, 2.f, "..##...."}, Case{1.4f, 2.f, ".##....."}, Case{0.5f, 0.4f, "........"},
                        Case{0.5f, 1.f, ".#......"}, Case{-3.f, 5.f, "##......"}, Case{6.f, 10.f, "......##"}}) {
    auto window = make_window(8, 1);
    Element root;
    root.x = 0.25f;
    window->set_content(&root);
    auto& rect = root.add<Rectangle>();
    // The rectangle is placed relative to a root offset of 0.25, so its window x is exactly c.x.
    // Snapping happens after this translation. For example, 1.5 to 3.5 snaps to columns 2 and 3,
    // 1.4 to 3.4 snaps to 1 and 2, and 0.5 to 0.9 rounds both edges to 1 and draws nothing.
    rect.x = c.x - 0.25f;
    rect.width = c.width;
    rect.height = 1;
    rect.background = black;
    EXPECT_EQ(render(*window).row(0), c.row) << c.x << " " << c.width;
  }
  // Halves round upward, toward positive infinity, so -0.5 gives 0 and -0.6 gives -1.
  EXPECT_EQ(snap(70.5f), 71);
  EXPECT_EQ(snap(-0.5f), 0);
  EXPECT_EQ(snap(-0.6f), -1);
}

// Geometry far outside the window (a long text scrolled far, an unlimited
// layout size) still covers what it covers; NaN geometry covers nothing.
TEST(Render, HugeAndNanGeometryNeitherWrapsNorVanishes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, width;
    const char* row;
  };
  // A span across the whole window still fills it. An unlimited width fills from column 2 to the
  // edge. A span far to the right and any NaN coordinate draw nothing.
  for (const Case& c : {Case{-1e10f, 2e10f, "########"}, Case{2.f, unlimited, "..######"}, Case{3e9f, 1.f, "........"},
                        Case{nan, 5.f, "........"}, Case{1.f, nan, "........"}}) {
    auto window = make_window(8, 1);
    Element root;
    window->set_content(&root);
    auto& rect = root.add<Rectangle>();
    rect.x = c.x;
    rect.width = c.width;
    rect.height = 1;
    rect.background = black;
    EXPECT_EQ(render(*window).row(0), c.row) << c.x << " " << c.width;
  }
  // snap clamps to plus or minus 2^28 and maps NaN to 0.
  EXPECT_EQ(snap(1e10f), 1 << 28);
  EXPECT_EQ(snap(-unlimited), -(1 << 28));
  EXPECT_EQ(snap(nan), 0);
}

// outer covers window columns 1 to 6. inner starts at 1 + 2 = 3. Both clip, so the wide child
// shows only in columns 3 to 6. spill has no clipping parent and is cut only by the window edge.
// hidden would cover everything if it were drawn.
TEST(Render, ClipStackCutsChildrenAndHiddenElementsDrawNothing) {
  auto window = make_window(10, 3);
  Element root;
  window->set_content(&root);
  auto& outer = root.add<Rectangle>();
  outer.x = 1;
  outer.width = 6;
  outer.height = 3;
  outer.clip = true;
  auto& inner = outer.add<Rectangle>();
  inner.x = 2;
  inner.width = 4;
  inner.height = 3;
  inner.clip = true;
  auto& child = inner.add<Rectangle>();
  child.x = -5;
  child.width = 20;
  child.height = 1;
  child.background = black;
  auto& unclipped = root.add<Element>();
  unclipped.width = 1;
  unclipped.height = 1;
  auto& spill = unclipped.add<Rectangle>();
  spill.x = 8;
  spill.y = 2;
  spill.width = 5;
  spill.height = 1;
  spill.background = black;
  auto& hidden = root.add<Rectangle>();
  hidden.visible = false;
  hidden.width = 10;
  hidden.height = 3;
  hidden.background = black;
  testing::Frame frame = render(*window);
  EXPECT_EQ(frame.row(0), "...####...");
  EXPECT_EQ(frame.row(1), "..........");
  EXPECT_EQ(frame.row(2), "........##");
}

TEST(Render, BorderLiesInsideTheBox) {
  auto window = make_window(6, 4);
  Element root;
  window->set_content(&root);
  auto& box = root.add<Rectangle>();
  box.width = 5;
  box.height = 4;
  box.background = Color{0xff808080};
  box.border_width = 1;
  box.border_color = black;
  testing::Frame frame = render(*window);
  // The one-pixel black border is drawn inside the 5x4 box, and the grey fill shows only in the
  // 3x2 interior.
  EXPECT_EQ(frame.row(0), "#####.");
  EXPECT_EQ(frame.row(1), "#+++#.");
  EXPECT_EQ(frame.row(2), "#+++#.");
  EXPECT_EQ(frame.row(3), "#####.");

  // A border wider than the box is the whole box.
  box.border_width = 3e9f;
  frame = render(*window);
  for (int y = 0; y < 4; ++y)
    EXPECT_EQ(frame.row(y), "#####.") << y;
  box.border_width = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(render(*window).row(1), "+++++.");
}

TEST(Render, AlphaBlendsOverWhatIsUnderneath) {
  auto window = make_window(2, 1);
  Element root;
  window->set_content(&root);
  auto& dark = root.add<Rectangle>();
  dark.width = 1;
  dark.height = 1;
  dark.background = black;
  auto& veil = root.add<Rectangle>();
  veil.width = 2;
  veil.height = 1;
  veil.background = Color{0xccffffff};
  testing::Frame frame = render(*window);
  // Worked: alpha 0xcc is 204, so premultiplied white has a luma of 204. Over black that gives 204
  // + 0 = 204. Over white it gives 204 + 255 * 51 / 255 = 255.
  EXPECT_EQ(frame.at(0, 0), 204);
  EXPECT_EQ(frame.at(1, 0), 255);
}

TEST(Render, TextSitsOnItsBaselineAlignedAndCutAtItsBox) {
  auto window = make_window(20, 13);
  Element root;
  window->set_content(&root);
  auto& text = root.add<Text>();
  text.width = 20;
  text.height = 13;
  text.text = "II";
  text.horizontal_alignment = HorizontalAlignment::center;
  text.vertical_alignment = VerticalAlignment::center;
  testing::Frame frame = render(*window);
  // 12 pixels of text centred in 20: ink columns of the two "I"s start at
  // 4 + their bearing; the 11-pixel line starts at row 1.
  int top_ink = -1, bottom_ink = -1, left_ink = -1, right_ink = -1;
  // The scan collects the bounding box of all pure-black pixels.
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 20; ++x)
      if (frame.at(x, y) == 0) {
        if (top_ink < 0)
          top_ink = y;
        bottom_ink = y;
        left_ink = left_ink < 0 ? x : std::min(left_ink, x);
        right_ink = std::max(right_ink, x);
      }
  const Font* font = text.resolved_font();
  ASSERT_NE(font, nullptr);
  const Glyph& glyph = font->glyph(U'I');
  // The line top is row 1. The glyph's ink begins ascent - top rows below that.
  EXPECT_EQ(top_ink, 1 + font->ascent() - glyph.top);
  EXPECT_EQ(bottom_ink, 1 + font->ascent() - glyph.top + glyph.height - 1);
  EXPECT_EQ(left_ink, 4 + glyph.left);
  EXPECT_EQ(right_ink, 4 + 6 + glyph.left + glyph.width - 1);
  // Text is drawn without intermediate greys, so every pixel is either 0 or 255.
  for (auto pixel : frame.pixels)
    EXPECT_TRUE(pixel.value == 0 || pixel.value == 255);

  // Cut at the box: a 3-pixel-wide box shows only the first columns.
  text.horizontal_alignment = HorizontalAlignment::start;
  // With a width of 3 and start alignment, nothing may appear from column 3 onward.
  text.width = 3;
  frame = render(*window);
  for (int y = 0; y < 13; ++y)
    for (int x = 3; x < 20; ++x)
      EXPECT_EQ(frame.at(x, y), 255);
}

TEST(Render, WrappedTextDropsLinesOutsideAClippingParent) {
  auto window = make_window(30, 22);
  Element root;
  window->set_content(&root);
  auto& view = root.add<Element>();
  view.width = 30;
  view.height = 11;
  view.clip = true;
  auto& text = view.add<Text>();
  text.width = 30;
  text.height = 33;
  text.wrap = TextWrap::word_wrap;
  text.text = "aaaa bbbb cccc";
  // Each word wraps onto its own 11-pixel line, so the 33-pixel text box holds three lines.
  ASSERT_EQ(text.shown_lines(), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  testing::Frame frame = render(*window);
  // Rows 11 and below lie outside the clipping view, so the second and third lines leave them
  // white.
  for (int y = 11; y < 22; ++y)
    EXPECT_EQ(frame.row(y), std::string(30, '.'));
  text.y = -11;  // scrolled by a line: "bbbb" shows
  frame = render(*window);
  bool ink = false;
  for (int y = 0; y < 11; ++y)
    ink |= frame.row(y).find('#') != std::string::npos;
  EXPECT_TRUE(ink);
}

TEST(Render, ImageDrawsItsAlphaMapAtItsOwnSize) {
  auto window = make_window(4, 2);
  Element root;
  window->set_content(&root);
  auto& image = root.add<Image>();
  image.x = 1;
  image.width = 1;  // the map's own size wins
  // The 3x1 map has alphas 255, 77 and 0 and is drawn at window columns 1 to 3, even though the
  // element's width is only 1.
  image.source = std::make_shared<const AlphaImage>(AlphaImage{3, 1, {255, 77, 0}});
  testing::Frame frame = render(*window);
  EXPECT_EQ(frame.at(1, 0), 0);
  EXPECT_EQ(frame.at(2, 0), 178);  // black at alpha 77 over white
  // Alpha 0 leaves the white underneath untouched.
  EXPECT_EQ(frame.at(3, 0), 255);
}

TEST(PlatformDeathTest, SecondInstallationEndsTheProcess) {
  struct Fake : Platform {
    // Fake overrides only create_window and duration_since_start.
    Result<std::shared_ptr<Window>> create_window() override { return Window::create(RepaintMode::full_repaint); }
    std::chrono::nanoseconds duration_since_start() const override { return {}; }
  };
  // gtest runs this block in a child process. If the first install failed, the explicit abort
  // still dies, but without the expected message, so the test fails.
  EXPECT_DEATH(
      {
        EXPECT_FALSE(platform().has_value());
        set_platform(std::make_unique<Fake>());
        if (!platform().has_value())
          std::abort();
        set_platform(std::make_unique<Fake>());
      },
      "installed once per process");
}

TEST(Platform, NoneInstalledIsAnError) {
  // The death test installed its platform only in its child process, so none is installed here.
  auto none = platform();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no UI platform is installed");
}

}  // namespace
}  // namespace brannix::tk
