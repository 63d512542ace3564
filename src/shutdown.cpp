/*
 * Ends a run. system_reboot wraps sync(2) and reboot(2) as RebootServices, and
 * reboot_after_frontends uses them to turn a reboot request into an exit code. In dry run it
 * prints a line instead of rebooting.
 */
#include "shutdown.hpp"

#include <linux/reboot.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/os_error.hpp"

namespace brannix {

RebootServices system_reboot() {
  return {
      .sync = [] { ::sync(); },
      .restart = []() -> Result<void> {
        if (::reboot(LINUX_REBOOT_CMD_RESTART) < 0)
          return fail(errno_message("reboot"));
        return {};
      },
  };
}

int reboot_after_frontends(bool reboot_requested, bool dry_run, const RebootServices& reboot, std::FILE* err) {
  if (!reboot_requested)
    return 0;
  if (dry_run) {
    fmt::print(err, "[dry-run] would sync and reboot now\n");
    return 0;
  }
  fmt::print(err, "rebooting…\n");
  // Flushed before the sync so that the message is out before the board restarts.
  std::fflush(err);
  reboot.sync();
  auto restarted = reboot.restart();
  if (restarted)
    return 0;
  fmt::print(err, "error: {}\n", restarted.error());
  return 1;
}

}  // namespace brannix
