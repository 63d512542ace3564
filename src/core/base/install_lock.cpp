#include "core/base/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"

namespace brannix {

namespace {

using namespace std::chrono_literals;

// The holder writes its number right after it took the lock: a reader
// that finds none yet looks again, this often and this long.
constexpr auto holder_read_step = 10ms;
constexpr int holder_read_steps = 50;
// Far more than a process number's digits.
constexpr std::size_t holder_text_limit = 64;

// The first line of the lock file, when it is a number.
std::string holder_of(int fd) {
  for (int step = 0; step < holder_read_steps; ++step) {
    char text[holder_text_limit] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string_view line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos)
      return std::string(line);
    std::this_thread::sleep_for(holder_read_step);
  }
  return "unknown";
}

Result<void> write_holder(int fd, std::string_view shown) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) < 0)
    return fail(errno_message(fmt::format("write {}", shown)));
  // At the start: the descriptor is fresh.
  return write_all(fd, pid, shown);
}

}  // namespace

Result<InstallLock> take_install_lock(bool dry_run) {
  if (dry_run)
    return InstallLock{};
  const std::string_view shown = install_lock_path;
  // Not followed through a link, and without blocking on what is not a
  // file (a FIFO put there).
  Fd file = TRY(open_fd(host_paths().real(shown), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, shown, 0644));
  struct stat status {};
  if (::fstat(file.get(), &status) < 0)
    return fail(errno_message(fmt::format("open {}", shown)));
  if (!S_ISREG(status.st_mode))
    return fail(fmt::format("{}: not a regular file", shown));
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0 && errno == EWOULDBLOCK)
    return fail(
        fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", holder_of(file.get())));
  if (locked < 0)
    return fail(errno_message(fmt::format("lock {}", shown)));
  TRY_VOID(write_holder(file.get(), shown));
  return InstallLock(std::move(file));
}

}  // namespace brannix
