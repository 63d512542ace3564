// Renders the shared elements of the on-device interface side by side and
// writes the snapshot (and its 4x enlargement) for looking at them:
//   gui_snapshot_demo [DIR]     (default: $BRANNIX_SNAPSHOT_DIR or the build tree)
#include <cstdio>
#include <cstdlib>

#include "gui/ui/rounded_plate.hpp"
#include "gui/ui/tab_button.hpp"
#include "gui/ui/text_panel.hpp"
#include "gui/ui/title_box.hpp"
#include "helper_arguments.hpp"
#include "support/snapshot.hpp"

int main(int argc, char** argv) {
  using namespace brannix;
  constexpr std::string_view usage =
      "usage: gui_snapshot_demo [DIR]\n"
      "  writes a PNG snapshot (and its 4x enlargement) of the shared elements of the\n"
      "  on-device interface into DIR (default: $BRANNIX_SNAPSHOT_DIR or the build tree)\n";
  if (const auto answered =
          test::answer_arguments({argv + 1, static_cast<std::size_t>(argc - 1)}, 1, "gui_snapshot_demo", usage, 2))
    return *answered;
  if (argc > 1)
    setenv("BRANNIX_SNAPSHOT_DIR", argv[1], 1);
  // `page` is a local given to the window by address, so it lives until main returns, after the
  // snapshot has been written.
  auto window = snapshot::make_panel_window();
  tk::Element page("Gallery");
  page.width = 256;
  page.height = 144;
  window->set_content(&page);

  // The y positions stack the elements without overlap: the title at 3, the panel from 21 to 71,
  // the plate from 76 to 90, the value box from 94 to 106 and the tabs at 130.
  auto& title = page.add<TitleBox>();
  title.x = 3;
  title.y = 3;
  title.title = std::string("Title box");
  auto& panel = page.add<TextPanel>();
  panel.x = 3;
  panel.y = 21;
  panel.width = 160;
  panel.height = 50;
  panel.text = std::string(
      "A text panel wraps its words at its width and shows whole lines only.\nA line break starts a new line.");
  auto& frame = page.add<RoundedPlate>();
  frame.x = 3;
  frame.y = 76;
  frame.width = 160;
  frame.height = 14;
  frame.show_arrow = true;
  frame.show_shadow = true;
  auto& value = page.add<RoundedPlate>();
  value.x = 3;
  value.y = 94;
  value.width = 158;
  value.height = 12;
  value.show_body = true;
  value.body_color = tk::Color{0xffe5e5e5};
  value.outline_color = tk::Color{0xffe5e5e5};
  value.shadow_color = tk::Color{0xffe5e5e5};
  auto& boxed = value.add<tk::Text>();
  boxed.x = 3;
  // With x at 3, a width of 152 leaves 3 on each side of the plate's 158.
  boxed.width = 152;
  boxed.height = 12;
  boxed.text = std::string("value box");
  boxed.horizontal_alignment = tk::HorizontalAlignment::center;
  boxed.vertical_alignment = tk::VerticalAlignment::center;
  // The tabs land at x 0, 52, 104 and 156; Install is disabled, so one tab shows the disabled
  // look.
  float x = 0;
  for (auto [label, enabled] : {std::pair{"Back", true}, {"Details", true}, {"Install", false}, {"Select", true}}) {
    auto& tab = page.add<TabButton>();
    tab.x = x;
    tab.y = 130;
    tab.text = std::string(label);
    tab.enabled = enabled;
    x += 52;
  }
  auto written = snapshot::write_snapshot(*window, "shared-elements");
  if (!written) {
    std::fprintf(stderr, "gui_snapshot_demo: %s\n", written.error().c_str());
    return 1;
  }
  // Prints only the PNG's path; write_snapshot also writes the enlargement.
  std::printf("%s\n", (snapshot::snapshot_dir() / "shared-elements.png").c_str());
  return 0;
}
