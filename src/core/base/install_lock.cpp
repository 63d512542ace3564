#include "core/base/install_lock.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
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
// A path that names another file after each lock taken is given up on
// after this many takes.
constexpr int take_attempts = 3;

// The locks this process holds now: its own lock is no other installer's.
std::atomic<int> held_here{0};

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

struct LockName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract socket name of the lock whose file is `real`: the device
// and inode of the directory that holds it.
Result<LockName> lock_name(const std::string& real, std::string_view shown) {
  const std::string dir = std::filesystem::path(real).parent_path().string();
  struct stat status {};
  if (::stat(dir.c_str(), &status) < 0)
    return fail(errno_message(fmt::format("lock {}", shown)));
  const std::string name = fmt::format("brannixos-installer.lock@{}:{}:{}", major(status.st_dev),
                                        minor(status.st_dev), status.st_ino);
  LockName out;
  out.address.sun_family = AF_UNIX;
  // sun_path[0] stays 0: an abstract name, in no directory at all.
  std::memcpy(out.address.sun_path + 1, name.data(), std::min(name.size(), sizeof out.address.sun_path - 1));
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                      std::min(name.size(), sizeof out.address.sun_path - 1));
  return out;
}

Result<Fd> unix_socket(std::string_view shown) {
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return fail(errno_message(fmt::format("lock {}", shown)));
  return socket;
}

// Whether some process has the name bound now; a connect sends nothing.
bool name_bound(const LockName& name) {
  auto socket = unix_socket("");
  if (!socket)
    return false;
  int connected;
  do {
    connected = ::connect(socket->get(), reinterpret_cast<const sockaddr*>(&name.address), name.length);
  } while (connected < 0 && errno == EINTR);
  return connected == 0;
}

enum class Take { Taken, HeldElsewhere };

Result<Take> bind_name(const LockName& name, Fd& bound, std::string_view shown) {
  Fd socket = TRY(unix_socket(shown));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) < 0) {
    if (errno == EADDRINUSE)
      return Take::HeldElsewhere;
    return fail(errno_message(fmt::format("lock {}", shown)));
  }
  bound = std::move(socket);
  return Take::Taken;
}

std::string not_of_its_own(std::string_view shown) {
  return fmt::format("{}: not a regular file of its own", shown);
}

}  // namespace

InstallLock::InstallLock(Fd file, Fd name, std::optional<std::string> warning)
    : file_(std::move(file)), name_(std::move(name)), warning_(std::move(warning)) {
  if (held())
    ++held_here;
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), warning_(std::move(other.warning_)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    warning_ = std::move(other.warning_);
  }
  return *this;
}

InstallLock::~InstallLock() {
  release();
}

void InstallLock::release() {
  if (held())
    --held_here;
  file_.reset();
  name_.reset();
}

std::string another_installer_message(std::string_view holder) {
  return fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", holder);
}

std::optional<std::string> install_lock_holder() {
  const std::string_view shown = install_lock_path;
  const std::string real = host_paths().real(shown);
  if (held_here.load() > 0)
    return std::nullopt;
  const auto file = open_regular_file(real, shown, "open", FinalLink::Refuse);
  const bool locked = file && whole_file_locked_elsewhere(file->get(), F_RDLCK).value_or(false);
  if (!locked) {
    // The holder's file may have been removed under it; its name stays.
    const auto name = lock_name(real, shown);
    if (!name || !name_bound(*name))
      return std::nullopt;
  }
  // The number is the holder's only in the file it holds locked.
  return locked ? holder_of(file->get()) : "unknown";
}

Result<InstallLock> look_at_install_lock() {
  if (const auto holder = install_lock_holder())
    return fail(another_installer_message(*holder));
  return InstallLock{};
}

Result<InstallLock> take_install_lock() {
  const std::string_view shown = install_lock_path;
  const std::string real = host_paths().real(shown);
  const LockName name = TRY(lock_name(real, shown));
  for (int attempt = 1;; ++attempt) {
    // Looked at first, so that what is no file of its own (a device's open
    // may act) is not even opened. A final link is left to the open,
    // which refuses it and says so.
    struct stat before {};
    if (::lstat(real.c_str(), &before) == 0 && !S_ISLNK(before.st_mode) && !regular_file_of_its_own(before))
      return fail(not_of_its_own(shown));
    // Not followed through a link, and without blocking on what may have
    // taken the file's place since (a FIFO put there).
    Fd file = TRY(open_fd(real, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, shown, 0644));
    struct stat opened {};
    if (::fstat(file.get(), &opened) < 0)
      return fail(errno_message(fmt::format("open {}", shown)));
    if (!regular_file_of_its_own(opened))
      return fail(not_of_its_own(shown));
    if (!lock_whole_file(file.get(), F_WRLCK)) {
      if (errno == EAGAIN || errno == EACCES)
        return fail(another_installer_message(holder_of(file.get())));
      return fail(errno_message(fmt::format("lock {}", shown)));
    }
    // The lock of a file that the path no longer names (removed or
    // replaced meanwhile) is nobody's: take the one it names now.
    struct stat now {};
    if (::lstat(real.c_str(), &now) < 0 || !same_inode(now, opened)) {
      if (attempt < take_attempts)
        continue;
      return fail(fmt::format("lock {}: the file was replaced while it was locked", shown));
    }
    Fd bound;
    if (TRY(bind_name(name, bound, shown)) == Take::HeldElsewhere) {
      // The file is this process's now, so the holder's number is not in
      // it: the holder's file was removed under it.
      return fail(another_installer_message("unknown"));
    }
    // The lock is what counts: a /run too full for the number does not
    // stop the run (the leftovers that fill it are cleared once it holds).
    std::optional<std::string> warning;
    if (auto written = write_holder(file.get(), shown); !written)
      warning = fmt::format("warning: {} — the lock holds without this installer's number", written.error());
    return InstallLock(std::move(file), std::move(bound), std::move(warning));
  }
}

}  // namespace brannix
