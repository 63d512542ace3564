// brannix-simulated-board: the installer's own start-up, Controller jobs and
// terminal frontend, run on a simulated Brannix One for the tmux tests
// where the real program cannot go: a simulated UFS device behind the BSG
// seam (this machine has none), and a log that grows by hundreds of lines
// a second. The command line after "--" is the installer's.
//
//   brannix-simulated-board [--blank-ufs] [--flood LINES] -- INSTALLER-OPTION...

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_line.hpp"
#include "core/controller/controller.hpp"
#include "core/controller/ufs.hpp"
#include "installer.hpp"
#include "support/ufs_host.hpp"
#include "tui/tui.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* usage =
    "usage: brannix-simulated-board [--blank-ufs] [--flood LINES] -- INSTALLER-OPTION...\n"
    "  --blank-ufs     a factory-fresh UFS device (no logical units) on host 0\n"
    "  --flood LINES   log LINES lines at about 500 a second once the frontend runs,\n"
    "                  then \"flood done\"\n";

// About 500 lines a second: two per millisecond pair, without a backlog of
// its own when the machine is slow.
constexpr auto flood_interval = 2ms;

void flood(const std::shared_ptr<brannix::Controller>& controller, std::uint64_t lines) {
  std::thread([controller, lines] {
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t line = 1; line <= lines; ++line) {
      controller->log(fmt::format("flood line {}", line));
      next += flood_interval;
      std::this_thread::sleep_until(next);
    }
    controller->log("flood done");
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // As the installer does, before its first thread.
  brannix::set_terminal_locale();
  bool blank_ufs = false;
  std::uint64_t flood_lines = 0;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--") {
      ++at;
      break;
    }
    if (arg == "--blank-ufs") {
      blank_ufs = true;
    } else if (arg == "--flood" && at + 1 < argc) {
      const std::string_view text = argv[++at];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), flood_lines);
      if (error != std::errc() || end != text.data() + text.size()) {
        std::fputs(usage, stderr);
        return 2;
      }
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }

  brannix::test::SimulatedUfsHost ufs_host;
  ufs_host.write("/proc/device-tree/compatible", std::string("brannix,one-rev-f0b0c1\0rockchip,rk3576\0", 39));
  ufs_host.write("/proc/device-tree/model", std::string("Brannix One\0", 12));
  ufs_host.write("/proc/mounts", "");
  ufs_host.write("/proc/swaps", "Filename Type Size Used Priority\n");
  if (blank_ufs)
    (void)ufs_host.blank();

  const std::vector<std::string> arguments(argv + at, argv + argc);
  const auto line = brannix::command_line_or_exit(arguments, stdout, stderr);
  if (!line)
    return line.error();

  brannix::InstallerParts parts;
  brannix::add_catalog_jobs(parts.jobs);
  brannix::add_ufs_jobs(parts.jobs, ufs_host.clock.clock());
  parts.jobs.startup = [](brannix::ControllerUpdates& updates) {
    brannix::run_startup_discovery(updates);
    (void)updates.controller().query_catalog();
  };
  parts.frontends = [flood_lines](const std::shared_ptr<brannix::Controller>& controller) {
    if (flood_lines > 0)
      flood(controller, flood_lines);
    return brannix::FrontendServices{
        .drm_device_present = [] { return false; },
        .stdio_is_terminal = brannix::stdio_is_terminal,
        .run_tui = [controller] { return brannix::run_tui(controller); },
        .prepare_gui = {},
        .log = [controller](std::string text) { controller->log(std::move(text)); },
    };
  };
  // The simulated board never restarts the machine it runs on.
  parts.reboot = {.sync = [] {}, .restart = [] { return brannix::Result<void>{}; }};
  const int code = brannix::run_installer(*line, std::move(parts), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers and the simulated sysfs's watcher may still run, so no
  // destructor runs: the simulated tree is removed here, then the process ends.
  std::error_code ignored;
  std::filesystem::remove_all(ufs_host.tree.root(), ignored);
  _exit(code);
}
