#pragma once

// The end of a run, after the frontends have returned: the reboot the user
// asked for, or a plain exit.

#include <cstdio>
#include <functional>

#include "core/base/result.hpp"

namespace brannix {

// How the board is restarted; tests stand in for it.
struct RebootServices {
  std::function<void()> sync;
  // Restarts the board at once; returns only when that failed.
  std::function<Result<void>()> restart;
};

// sync(2) and reboot(2) with LINUX_REBOOT_CMD_RESTART.
[[nodiscard]] RebootServices system_reboot();

// The exit code of a run whose frontends returned without an error: 0, or
// the reboot when one was requested (only a line in dry run), 1 when the
// reboot failed ("error: reboot: {}" on `err`).
[[nodiscard]] int reboot_after_frontends(bool reboot_requested, bool dry_run, const RebootServices& reboot,
                                         std::FILE* err);

}  // namespace brannix
