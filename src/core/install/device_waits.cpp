#include "core/install/device_waits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/base/process.hpp"
#include "core/install/command.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto release_timeout = std::chrono::seconds(10);
constexpr auto release_poll = std::chrono::milliseconds(200);
constexpr auto node_timeout = std::chrono::seconds(10);
constexpr auto node_poll = std::chrono::milliseconds(100);

}  // namespace

Result<void> wait_until_released(const InstallContext& context, std::string_view path) {
  TRY_VOID(context.check_stop());
  if (context.dry_run())
    return {};
  const auto deadline = Clock::now() + release_timeout;
  const std::string real = host_paths().real(path);
  // The error number straight from the call: nothing may run in between.
  auto try_open = [&]() -> std::optional<std::string> {
    const int fd = ::open(real.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    return os_error_text(errno);
  };
  auto error = try_open();
  if (!error)
    return {};
  context.log(fmt::format("{} is still claimed ({}) — waiting for it to be released…", path, *error));
  for (;;) {
    if (Clock::now() >= deadline) {
      context.log(
          fmt::format("warning: {} is still claimed after 10 s ({}); a mount from an earlier attempt may "
                      "not have been fully released yet",
                      path, *error));
      return {};
    }
    TRY_VOID(sleep_unless_stopped(context.stop, release_poll));
    auto next = try_open();
    if (!next) {
      context.log(fmt::format("{} released", path));
      return {};
    }
    error = std::move(next);
  }
}

void udevadm_settle(const InstallContext& context) {
  (void)run_command(context, Command{"udevadm", {"settle"}, {}});
}

Result<void> wait_for_node(const InstallContext& context, std::string_view path) {
  TRY_VOID(context.check_stop());
  if (context.dry_run())
    return {};
  if (path_exists(path))
    return {};
  udevadm_settle(context);
  const auto deadline = Clock::now() + node_timeout;
  for (;;) {
    if (path_exists(path))
      return {};
    if (Clock::now() >= deadline)
      return fail(fmt::format("timed out waiting for {} to appear", path));
    TRY_VOID(sleep_unless_stopped(context.stop, node_poll));
  }
}

}  // namespace brannix
