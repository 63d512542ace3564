#pragma once

// A hold on one call of a tool, for tests that act while a step runs: the
// step's tool is reached through a shim first on PATH (the namespace
// eMMC's bin directory), and the call that the hold names waits at a gate
// before the real tool runs. The test starts the run with the hold's
// environment, waits until the call holds, acts (a signal, a key), and
// then opens the gate or lets the call be killed:
//
//   ToolHold hold(dir / "hold", {.call = "btrfs receive *", .occurrence = 2});
//   start.first_run_environment = hold.environment();
//   ...                                  // the install runs up to the call
//   hold.wait_until_held(timeout);       // the call waits at the gate
//   ::kill(installer, SIGHUP);
//   hold.release();                      // the call runs the real tool
//
// The gate is a FIFO: the held call waits (bounded) for a writer to come
// and go, so a release before the call reached it is never lost, and a
// release after the call was killed finds no reader and says so.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace brannix::test {

// The variables that ask the shims for a hold.
inline constexpr std::string_view hold_dir_variable = "BRANNIX_TEST_HOLD_DIR";
inline constexpr std::string_view hold_call_variable = "BRANNIX_TEST_HOLD_CALL";
inline constexpr std::string_view hold_occurrence_variable = "BRANNIX_TEST_HOLD_OCCURRENCE";

// The tools that the namespace eMMC reaches through the shim, besides its
// own stand-ins (`partprobe`, `udevadm`), which hold the same way.
inline constexpr std::string_view held_tools[] = {"blkdiscard", "mkfs.btrfs", "btrfs", "chroot", "umount"};

// Which call holds: the `occurrence`th one whose text ("tool arg arg…",
// the tool's name without its directory) matches the shell pattern `call`.
struct HeldCall {
  std::string call;
  int occurrence = 1;
};

class ToolHold {
 public:
  // Makes `dir` with its gate.
  ToolHold(std::filesystem::path dir, HeldCall held);
  ToolHold(const ToolHold&) = delete;
  ToolHold& operator=(const ToolHold&) = delete;

  // The variables a run needs for the hold.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const;
  // Whether the call holds now, or held and went on.
  [[nodiscard]] bool held() const;
  // The held call's text and its process (the tool's, which takes the
  // shim's place), once it holds.
  [[nodiscard]] std::string held_call() const;
  [[nodiscard]] pid_t held_pid() const;
  // Waits until the call holds; an error after `timeout`.
  [[nodiscard]] Result<void> wait_until_held(std::chrono::milliseconds timeout) const;
  // Opens the gate of the holding call; an error when no call waits at it
  // (it was killed, or it never came).
  [[nodiscard]] Result<void> release() const;

  [[nodiscard]] const HeldCall& call() const { return held_; }

 private:
  std::filesystem::path dir_;
  HeldCall held_;
};

// The shim's side, for the call `argv` (argv[0] the tool's name): when
// the environment asks for a hold and this is the held call, says so and
// waits at the gate until the test opens it (at most `bound`). An error
// when the hold's files fail or the gate stays closed.
[[nodiscard]] Result<void> hold_if_asked(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds bound = std::chrono::minutes(10));

}  // namespace brannix::test
