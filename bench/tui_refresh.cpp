// bench/tui_refresh [COLUMNS [ROWS [REFRESHES]]]: the terminal frontend's
// refresh of one state copy whose log holds 400 lines (a line longer
// than the view every fourth, as a failure's cause or a long command
// is), each copy one line newer than the one before, as the log grows
// during an install: the activity view (phase ready) and the install
// view (phase installing), on a pseudo-terminal of COLUMNS x ROWS
// (default 200 x 50) whose output is read and dropped. A refresh is the
// frontend's update of every view and the frame the toolkit writes for
// it. Prints the median and the 95th percentile of a refresh, the part
// of it that only joins the log text, and the ratio to a frame at 60 Hz.

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/controller/controller.hpp"
#include "options.hpp"
#include "paired_rounds.hpp"
#include "tui/final_cut_screen.hpp"
#include "tui/frontend.hpp"
#include "tui/terminal.hpp"
#include "tui/texts.hpp"

namespace {

using namespace brannix;
using Clock = std::chrono::steady_clock;

constexpr double frame_seconds = 1.0 / 60;

// Log line `n`: a command's output line, every fourth a long one.
std::string log_line(std::size_t n) {
  if (n % 4 == 3)
    return fmt::format(
        "listing update channels: GET http://127.0.0.1:9/storage/v1/b/brannix-bundles/o?prefix=bundles%2F&"
        "delimiter=%2F&pageToken=page-{}: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to "
        "server — the bucket is not reachable from this board; check the network cable and the DHCP lease",
        n);
  return fmt::format("At subvol @minimal_42_stock: write usr/lib/modules/6.1.0-brannix/kernel/file-{}.ko", n);
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

struct Figures {
  double median = 0;
  double p95 = 0;
  double log_text = 0;  // median of joining the log text alone
};

Figures refreshes(FinalCutScreen& screen, TuiFrontend& frontend, InstallerPhase phase, std::size_t count) {
  InstallerState copy;
  copy.phase = std::move(phase);
  copy.progress = 0.5F;
  std::size_t next = 0;
  for (; next < tui_log_lines; ++next)
    copy.log.push_back(log_line(next));
  // The first copy builds the view; only the ones after it are timed.
  screen.in_one_frame([&] { frontend.refresh(copy); });
  std::vector<double> refresh;
  std::vector<double> text;
  for (std::size_t i = 0; i < count; ++i) {
    copy.log.push_back(log_line(next++));
    const auto start = Clock::now();
    screen.in_one_frame([&] { frontend.refresh(copy); });
    const auto middle = Clock::now();
    const std::string joined = tui_log_text(copy);
    const auto end = Clock::now();
    refresh.push_back(std::chrono::duration<double>(middle - start).count());
    text.push_back(std::chrono::duration<double>(end - middle).count());
    if (joined.empty())
      std::abort();
  }
  return {bench::median(refresh), percentile(refresh, 0.95), bench::median(text)};
}

}  // namespace

int main(int argc, char** argv) {
  const int columns = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 50;
  const long count = argc > 3 ? std::atol(argv[3]) : 300;
  if (columns < 40 || rows < 10 || count <= 0) {
    std::fprintf(stderr, "usage: %s [COLUMNS [ROWS [REFRESHES]]]  (at least 40 x 10)\n", argv[0]);
    return 2;
  }
  int master = -1;
  int slave = -1;
  char name[256] = {};
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&master, &slave, name, nullptr, &size) != 0) {
    std::perror("openpty");
    return 1;
  }
  // What the toolkit writes, read and dropped as a terminal would take it.
  std::thread drain([master] {
    char buffer[65536];
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
  });
  ::setenv("TERM", "xterm", 1);
  std::setlocale(LC_ALL, "C.utf8");
  Figures activity;
  Figures install;
  {
    auto terminal = TerminalDescriptors::attach(name);
    if (!terminal) {
      std::fprintf(stderr, "terminal: %s\n", terminal.error().c_str());
      return 1;
    }
    char program[] = "tui_refresh";
    char* app_argv[] = {program, nullptr};
    int app_argc = 1;
    finalcut::FApplication app(app_argc, app_argv);
    auto controller = Controller::create(Options::defaults());
    FinalCutScreen screen(app);
    TuiFrontend frontend(controller, screen);
    screen.build(frontend);
    frontend.start();
    activity = refreshes(screen, frontend, InstallerPhase::ready(), static_cast<std::size_t>(count));
    install = refreshes(screen, frontend, InstallerPhase::installing(), static_cast<std::size_t>(count));
  }
  // With the last descriptor of the terminal closed, the reader's next
  // read ends.
  ::close(slave);
  drain.join();
  ::close(master);

  std::printf("refresh of a %zu-line log at %dx%d, %ld copies each: %s\n", tui_log_lines, columns, rows, count,
              bench::machine_state().c_str());
  for (const auto& [view, figures] : {std::pair{"activity view", activity}, std::pair{"install view", install}})
    std::printf("  %-13s median %.3f ms, 95th percentile %.3f ms (log text alone %.3f ms), median / 60 Hz frame %.3f\n",
                view, figures.median * 1e3, figures.p95 * 1e3, figures.log_text * 1e3, figures.median / frame_seconds);
  return 0;
}
