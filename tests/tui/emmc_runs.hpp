#pragma once

// Real installs of the unchanged installer on a namespace eMMC, driven at
// the serial console in tmux, that a test can interrupt at a log line: the
// installer runs through brannix-tui-host, which keeps one private mount
// namespace for all runs of a session (what a killed run left mounted is
// still there for the next, as on a board) and records how each run ended
// and how many of its processes outlived it.
//
//   EmmcRuns runs(board, emmc);
//   runs.start({.runs = 2});
//   runs.choose_bucket_bundle();
//   runs.start_install();
//   runs.wait_for_hold(hold);          // a ToolHold of "mkfs.btrfs *" in the
//                                      // first run's environment
//   runs.kill_installer(SIGKILL);
//   runs.wait_for_run_end(1);          // "signal 9 left 0"
//   runs.mounts_below("/run/brannixos-install");  // what it left mounted
//   runs.wait_for_ready(); ...         // the second run

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/console.hpp"

namespace brannix::test {

class EmmcRuns;
class NamespaceEmmc;
class ToolHold;

// How one run of the installer ended, as brannix-tui-host records it.
struct RunEnd {
  std::optional<int> code;    // exit code
  std::optional<int> signal;  // the signal that ended it
  int left = 0;               // its processes still running after it ended
};

struct EmmcRunsStart {
  int runs = 1;
  // After the catalog options; --tui and --no-ufs-check come first.
  std::vector<std::string> arguments = {"--no-dry-run"};
  // The /run tmpfs's size ("400m"); empty: tmpfs's default.
  std::string run_size;
  // The installer's own cache below the board's fixture directory
  // (--cache-dir); false: the default in /run.
  bool fixture_cache = true;
  // Removable media mounted as the installer finds them (without
  // --no-automount).
  bool automount = false;
  // The session whose mount namespace these runs join, as a second
  // console on the same board: nothing of theirs is laid out again
  // (run_size is not used), and their records have files of their own.
  const EmmcRuns* join = nullptr;
  // With `join`: in a network namespace of their own, where the install
  // lock's abstract name of the runs joined is not seen.
  bool own_network = false;
  // Set in the first run's environment only.
  std::vector<std::pair<std::string, std::string>> first_run_environment;
  int columns = 100;
  // Tall, so that a log line stays in sight while the next dozens come.
  int rows = 80;
};

class EmmcRuns : protected ScreenChecks {
 public:
  EmmcRuns(ConsoleBoard& board, NamespaceEmmc& emmc) : board_(board), emmc_(emmc) {}

  // Starts the session and waits for the first run's main screen.
  void start(const EmmcRunsStart& start);
  // Waits for a run's main screen ready for input (the first run's, or
  // the next one's after a run ended).
  void wait_for_ready();
  // Source, the bucket's Stable channel, its one bundle; back on the
  // main screen with the selection ready.
  using ScreenChecks::choose_bucket_bundle;
  // Source, Local bundle, the one offered (a --bundle of the arguments).
  using ScreenChecks::choose_local_bundle;
  // Device, the target row that begins with `row`, back on the main
  // screen with the cursor on Source again (where the bundle choice
  // starts).
  void choose_target(std::string_view row);
  // Alt+r: the catalog query again (removable media included).
  void refresh();
  // Alt+i; waits for the install view.
  void start_install();
  // Waits until `text` is on the screen (the install log). The line only
  // says that its step began: to act while a step runs, hold it.
  void wait_for_log(std::string_view text);
  // Waits until the call of `hold` holds (its step cannot end until the
  // gate opens); a failure at once when the install or the run ends first.
  void wait_for_hold(const ToolHold& hold);
  // Waits until the terminal UI has ended (a stop closes it at once,
  // before the install's clean-up has ended).
  void wait_for_frontend_end();
  // Waits until the runs' standard error holds `text`.
  void wait_for_errors(std::string_view text);
  // Waits for the install's end; its last screen, empty after a failed
  // wait.
  std::string wait_for_install_end();
  // "q", and the run ends.
  void quit();

  // The host that keeps the runs' mount namespace and PID namespace (the
  // first process there; the runs are its children); -1 without a
  // session.
  [[nodiscard]] pid_t host_pid() const;
  // The running installer (the host's one child); -1 when there is none.
  [[nodiscard]] pid_t installer_pid() const;
  // Its number as the installers see it, in their PID namespace.
  [[nodiscard]] pid_t installer_pid_inside() const;
  void kill_installer(int signal_number);
  // Waits until `count` runs have ended; the last of them.
  [[nodiscard]] std::optional<RunEnd> wait_for_run_end(std::size_t count,
                                                       std::chrono::milliseconds timeout = screen_wait_default);
  // What the runs wrote to standard error so far (the terminal shows only
  // the frontend).
  [[nodiscard]] std::string errors() const;
  // The session's end (the host's exit status is the last run's).
  [[nodiscard]] Result<PaneEnd> wait_for_end();

  // The mount points of the runs' namespace, as the installer sees them
  // (between runs too: the host stays in it).
  [[nodiscard]] std::vector<std::string> namespace_mounts() const;
  // Those at `path` or below it.
  [[nodiscard]] std::vector<std::string> mounts_below(std::string_view path) const;
  // A path as the installer sees it ("/run/brannixos-cache").
  [[nodiscard]] std::filesystem::path namespace_path(std::string_view path) const;
  // The cache directory the runs use, as seen from here.
  [[nodiscard]] std::filesystem::path cache_dir() const;

  [[nodiscard]] bool failed() const { return lost; }
  [[nodiscard]] const std::optional<TmuxSession>& tmux() const { return session; }
  // Ends the session, and first whatever of the runs still runs below the
  // host (a run that left processes behind fails its test, but they go).
  void stop();

 private:
  // Waits until `text` shows, taking its first sight.
  void sees(std::string_view text, std::chrono::milliseconds timeout);
  // The host's children (number and name), for a run that does not end.
  [[nodiscard]] std::string host_children() const;
  [[nodiscard]] std::vector<pid_t> host_child_pids() const;

  ConsoleBoard& board_;
  NamespaceEmmc& emmc_;
  std::filesystem::path ends_;
  std::filesystem::path errors_;
  bool fixture_cache_ = true;
  bool joined_ = false;
};

// The files below a directory (recursively), as paths relative to it;
// empty when it does not exist.
[[nodiscard]] std::vector<std::string> files_below(const std::filesystem::path& dir);

}  // namespace brannix::test
