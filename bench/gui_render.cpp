// bench_gui_render [FRAMES]: renders a page's worth of shared elements
// (title box, scrolled text panel, framed rows, tabs) into the 256x144
// gray buffer FRAMES times and prints the time per frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brannix-ui/render.hpp"
#include "gui/ui/rounded_plate.hpp"
#include "gui/ui/tab_button.hpp"
#include "gui/ui/text_panel.hpp"
#include "gui/ui/title_box.hpp"
#include "toolkit/toolkit.hpp"

int main(int argc, char** argv) {
  using namespace brannix;
  // FRAMES comes from the first argument, 2000 when none is given; atoi reads a non-numeric
  // argument as 0.
  int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto window = tk::Window::create(tk::RepaintMode::full_repaint);
  window->set_size(ui::gray_width, ui::gray_height);
  // The three pixel fonts are registered before any element is laid out; if any one is refused,
  // the benchmark stops with status 1 before rendering.
  for (const auto& font :
       {tk::pixel_fonts::third_font(), tk::pixel_fonts::second_font(), tk::pixel_fonts::default_font()})
    if (!window->register_font(font.data))
      return 1;
  window->default_font_family = std::string(tk::pixel_fonts::default_font().family);
  window->default_font_size = 16;

  // The page lives on main's stack and the window only holds its address, so it stays valid for
  // the whole render loop.
  tk::Element page("Page");
  page.width = 256;
  page.height = 144;
  window->set_content(&page);
  auto& title = page.add<TitleBox>();
  title.x = 3;
  title.y = 3;
  title.title = std::string("Snapshot build 2417");
  auto& panel = page.add<TextPanel>();
  panel.x = 3;
  panel.y = 21;
  panel.width = 250;
  panel.height = 109;
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "profile minimal, desktop and developer tools with a long description line\n";
  panel.text = text;
  panel.scroll = 5;
  for (int i = 0; i < 4; ++i) {
    auto& frame = page.add<RoundedPlate>();
    frame.x = 4;
    // The rows start at 20.5, 33.5, 46.5 and 59.5 and are 11 high, which leaves 2 pixels between
    // each pair.
    frame.y = 20.5f + 13 * i;
    frame.width = 241;
    frame.height = 11;
    frame.show_shadow = true;
    frame.show_arrow = i == 0;
  }
  for (int i = 0; i < 4; ++i) {
    auto& tab = page.add<TabButton>();
    // The tabs sit at x 0, 52, 104 and 156 along the bottom row.
    tab.x = 52.f * i;
    tab.y = 130;
    tab.text = std::string("Select");
  }

  std::vector<std::uint8_t> buffer;
  // The clock starts only after setup, so the figure covers rendering alone.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // Scroll cycles through 0 to 9, so each frame has new panel content to draw.
    panel.scroll = i % 10;  // something changes every frame
    window->request_redraw();
    if (!ui::render_and_collect(*window, buffer))
      return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 2000 frames in 0.5 s print 250.0 us per frame.
  std::printf("frames %d, %.1f us per frame\n", frames, seconds * 1e6 / frames);
  return 0;
}
