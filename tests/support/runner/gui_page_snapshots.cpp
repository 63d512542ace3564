// Writes snapshots of every page state as the panel would show them, as
// PNG files for looking at (the page tests check geometry and pixels):
//   gui_page_snapshots [DIR]   (default: $BRANNIX_SNAPSHOT_DIR or the build tree)

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "gui/ui/installer_window.hpp"
#include "helper_arguments.hpp"
#include "support/gui_window.hpp"
#include "support/snapshot.hpp"

namespace brannix {
namespace {

using testing::make_root;

// Joins `count` numbered lines with newlines and no trailing newline; for example, lines(3,
// "change") gives "change 1\nchange 2\nchange 3", and a count of 0 or less gives an empty string.
std::string lines(int count, const char* word) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += std::string(i > 1 ? "\n" : "") + word + " " + std::to_string(i);
  return text;
}

// Each call makes a new shared row list, so no two states' windows share one model; the rows
// include one that selects the bundle and one that is dimmed.
GuiRowModel main_menu() {
  return std::make_shared<std::vector<GuiRow>>(std::vector<GuiRow>{
      {.label = "Bundle", .detail = "brannixos-2026.12", .selects_bundle = true},
      {.label = "Target", .detail = "UFS 128 GiB /dev/sda"},
      {.label = "U-Boot", .detail = "(loading…)", .dim = true},
      {.label = "Profiles", .detail = "minimal, desktop"},
      {.label = "Fetch", .detail = "verify-first"},
  });
}

// Rows of every kind the list page is given here: check values 2 and 1, icon values 1 and 2, a
// submenu row, dimmed rows, empty details and a label long enough to be cut.
GuiRowModel mixed_rows() {
  return std::make_shared<std::vector<GuiRow>>(std::vector<GuiRow>{
      {.label = "minimal", .detail = "", .check = 2},
      {.label = "desktop", .detail = "1.2 GiB", .check = 1},
      {.label = "build 4211", .detail = "2026-12-01", .icon = 1},
      {.label = "build 4209 with a long name that is cut", .detail = "2026-11-28", .icon = 2},
      {.label = "Bundles on media", .detail = "", .submenu = true},
      {.label = "(loading…)", .detail = "", .check = 1, .dim = true, .submenu = true},
      {.label = "(no bundles found)", .detail = "", .dim = true},
  });
}

// The main page once discovery has finished, with install allowed; `menu` is 1 here, and
// main-bundle-row-selected sets it to 0, the index of the Bundle row.
void ready(InstallerWindow& root) {
  root.main_rows = main_menu();
  root.device_line = "Device type: Brannix One [brannix-one]";
  root.status_line = "2 target(s), 8 build(s) found";
  root.can_install = true;
  root.menu = 1;
}

// Builds the list page (screen 1) on top of a ready main page, so the main-page fields are filled
// as after leaving it; `cursor` indexes into `rows`, so 19 is the last of 20 rows.
void list(InstallerWindow& root, GuiRowModel rows, int cursor) {
  ready(root);
  root.screen = 1;
  root.list_title = "Target device";
  root.list_rows = std::move(rows);
  root.cursor = cursor;
}

// One page state: `name` is also the name the snapshot is written under, and `set` fills in a
// freshly made root.
struct State {
  const char* name;
  std::function<void(InstallerWindow&)> set;
};

// Each entry starts from its own root made in main, so every field a state leaves alone keeps its
// default; the list states step through 0, 1, 7, 8, 9 and 20 rows with the cursor on the first, a
// middle or the last row.
const State states[] = {
    {"main-discovering",
     [](auto& r) {
       r.device_line = "Device type: Brannix One [brannix-one]";
       r.status_line = "discovering…";
       r.busy = true;
     }},
    {"main-ready", [](auto& r) { ready(r); }},
    {"main-bundle-row-selected",
     [](auto& r) {
       ready(r);
       r.menu = 0;
     }},
    {"main-incomplete",
     [](auto& r) {
       ready(r);
       r.can_install = false;
     }},
    {"main-installing",
     [](auto& r) {
       ready(r);
       r.show_progress = true;
       r.busy = true;
       r.can_install = false;
       // A part-way value, so the bar is neither empty nor full.
       r.progress = 0.42f;
       r.last_log = "$ btrfs receive /run/brannixos-install/snapshots";
     }},
    {"main-done-real",
     [](auto& r) {
       ready(r);
       r.show_progress = true;
       // The only field that main-done-dry-run does not also set.
       r.finished = true;
       r.progress = 1;
       r.last_log = "installation complete";
     }},
    {"main-done-dry-run",
     [](auto& r) {
       ready(r);
       r.show_progress = true;
       r.progress = 1;
       r.last_log = "installation complete";
     }},
    {"main-failed",
     [](auto& r) {
       // Progress is shown, but neither busy nor finished is set, and progress keeps its default.
       ready(r);
       r.show_progress = true;
       r.last_log = "installation failed: `mkfs.btrfs -f /dev/sda3` exited with 1";
     }},
    {"main-empty-rows", [](auto& r) { r.status_line = "0 target(s), 0 build(s) found"; }},
    {"list-0-rows", [](auto& r) { list(r, testing::numbered_rows(0), 0); }},
    {"list-1-row", [](auto& r) { list(r, testing::numbered_rows(1), 0); }},
    {"list-7-rows", [](auto& r) { list(r, testing::numbered_rows(7), 3); }},
    {"list-8-rows", [](auto& r) { list(r, testing::numbered_rows(8), 7); }},
    {"list-9-rows-cursor-8", [](auto& r) { list(r, testing::numbered_rows(9), 8); }},
    {"list-20-rows-cursor-19", [](auto& r) { list(r, testing::numbered_rows(20), 19); }},
    {"list-20-rows-cursor-10", [](auto& r) { list(r, testing::numbered_rows(20), 10); }},
    {"list-row-kinds",
     [](auto& r) {
       list(r, mixed_rows(), 2);
       r.list_title = "Snapshot build";
       r.row_has_details = true;
       r.list_refreshable = true;
     }},
    {"list-multi",
     [](auto& r) {
       list(r, mixed_rows(), 0);
       r.list_title = "Profiles";
       r.list_multi = true;
     }},
    {"list-busy-refreshable",
     [](auto& r) {
       list(r, mixed_rows(), 4);
       r.busy = true;
       r.list_refreshable = true;
     }},
    {"list-empty-title",
     [](auto& r) {
       list(r, testing::numbered_rows(3), 1);
       // An empty title, to see the page without one.
       r.list_title = "";
     }},
    {"list-long-title",
     [](auto& r) {
       list(r, testing::numbered_rows(3), 1);
       r.list_title = "A very long list title that runs past the screen edge";
     }},
    {"details",
     [](auto& r) {
       r.screen = 2;
       r.details_title = "build 4211";
       r.details_text =
           "Snapshot build 4211 of 2026-12-01 for the Brannix One.\nProfiles: minimal, desktop, dev.\n"
           "Source: brannixos main at 1f2e3d4c.\n" +
           lines(9, "detail line");
     }},
    {"details-scrolled",
     [](auto& r) {
       r.screen = 2;
       r.details_title = "build 4211";
       r.details_text = lines(20, "detail line");
       // Scrolled 3 lines into 20.
       r.details_scroll = 3;
     }},
    {"details-empty", [](auto& r) { r.screen = 2; }},
    {"details-long-title",
     [](auto& r) {
       r.screen = 2;
       r.details_title = "A details title that is far too wide for its box";
       r.details_text = "short text";
     }},
    {"dialog",
     [](auto& r) {
       r.screen = 3;
       r.dialog_title = "Reprovision UFS?";
       r.dialog_text =
           "The UFS device /dev/sda does not match the BrannixOS scheme. Reprovisioning erases every "
           "logical unit.\nLU 0: 64 GiB -> 120 GiB\nLU 1: boot A 4 MiB\nLU 2: boot B 4 MiB\nWrite booster: off -> on";
       r.dialog_confirm = "Reprovision";
       r.dialog_cancel = "Cancel";
     }},
    {"dialog-scrolled",
     [](auto& r) {
       r.screen = 3;
       r.dialog_title = "Provision UFS?";
       r.dialog_text = lines(14, "change");
       // Scrolled 5 lines into 14.
       r.dialog_scroll = 5;
       r.dialog_confirm = "Provision";
       r.dialog_cancel = "Cancel";
     }},
    {"dialog-no-labels",
     [](auto& r) {
       // Neither dialog_confirm nor dialog_cancel is set.
       r.screen = 3;
       r.dialog_title = "Provision UFS?";
       r.dialog_text = "No answer labels.";
     }},
};

}  // namespace
}  // namespace brannix

int main(int argc, char** argv) {
  using namespace brannix;
  constexpr std::string_view usage =
      "usage: gui_page_snapshots [DIR]\n"
      "  writes a PNG snapshot (and its 4x enlargement) of every page state of the\n"
      "  on-device interface into DIR (default: $BRANNIX_SNAPSHOT_DIR or the build tree)\n";
  // Allows at most one argument (DIR); a "-" option other than help, or a second argument, ends
  // the run with status 2.
  if (const auto answered =
          test::answer_arguments({argv + 1, static_cast<std::size_t>(argc - 1)}, 1, "gui_page_snapshots", usage, 2))
    return *answered;
  // Overwrites any inherited value, so a DIR given here wins over the environment.
  if (argc > 1)
    setenv("BRANNIX_SNAPSHOT_DIR", argv[1], 1);
  int failures = 0;
  for (const auto& state : states) {
    // A new root for each state, so nothing one state sets carries over into the next.
    auto root = make_root();
    // A root that cannot be made ends the run with 1 at once, before any later state is tried.
    if (!root)
      return 1;
    state.set(*root);
    auto written = snapshot::write_snapshot(*root->window(), state.name);
    if (!written) {
      std::fprintf(stderr, "%s: %s\n", state.name, written.error().c_str());
      ++failures;
      // Nothing was written, so there is no snapshot to compare.
      continue;
    }
    // The snapshot must be what the device's render path draws.
    if (written->pixels != testing::render(*root).pixels) {
      std::fprintf(stderr, "%s: snapshot differs from the device render\n", state.name);
      ++failures;
    }
  }
  // Counts every state, including those that failed above.
  std::printf("%zu snapshots in %s\n", std::size(states), snapshot::snapshot_dir().c_str());
  // Any write failure or pixel difference gives 1; the states after it are still written.
  return failures == 0 ? 0 : 1;
}
