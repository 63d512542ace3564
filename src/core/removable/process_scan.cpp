#include "core/removable/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/spawn.hpp"
#include "core/base/text.hpp"
#include "core/removable/mount_table.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

using Clock = std::chrono::steady_clock;

// A maps text far beyond any real one; the bound only keeps a runaway file
// from taking all memory.
constexpr std::size_t maps_limit = 64u << 20;

Fd open_below(int directory, const char* name, int flags) {
  return Fd(::openat(directory, name, flags | O_RDONLY | O_CLOEXEC));
}

// Where a symbolic link below a directory points; absent when it cannot be
// read (the process is gone, or the entry is no link).
std::optional<std::string> read_link_at(int directory, const char* name) {
  std::array<char, 4096 + 64> target{};
  const ssize_t length = ::readlinkat(directory, name, target.data(), target.size());
  if (length < 0)
    return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> read_at(int directory, const char* name, std::size_t limit) {
  const Fd file = open_below(directory, name, 0);
  if (!file)
    return std::nullopt;
  auto text = read_whole_file(file.get(), name, limit);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// The entry names of an open directory; the descriptor stays the caller's.
std::vector<std::string> entry_names(int directory) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr)
    return names;
  // readdir keeps its own position: a duplicate shares it, so start over.
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Whether a maps text maps a file at or below `path`; a line's file is
// what follows its first five fields.
bool maps_below(std::string_view maps, std::string_view path) {
  for (auto line : table_lines(maps)) {
    const auto parts = table_fields(line, 5);
    if (parts.size() < 5)
      continue;
    std::string_view rest = line.substr(static_cast<std::size_t>(parts[4].data() + parts[4].size() - line.data()));
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      continue;
    if (path_at_or_below(rest.substr(start), path))
      return true;
  }
  return false;
}

bool uses_path(int process, std::string_view path) {
  for (const char* link : {"root", "cwd"})
    if (const auto target = read_link_at(process, link); target && path_at_or_below(*target, path))
      return true;
  if (const Fd fds = open_below(process, "fd", O_DIRECTORY)) {
    for (const std::string& fd : entry_names(fds.get()))
      if (const auto target = read_link_at(fds.get(), fd.c_str()); target && path_at_or_below(*target, path))
        return true;
  }
  const auto maps = read_at(process, "maps", maps_limit);
  return maps && maps_below(*maps, path);
}

std::optional<pid_t> process_number(std::string_view entry) {
  const auto number = parse_unsigned(entry, 10, 0x7FFFFFFF);
  if (!number || *number == 0 || entry.starts_with('+'))
    return std::nullopt;
  return static_cast<pid_t>(*number);
}

// The pidfd of the process whose /proc directory is `directory`: the
// number is opened, and only when the directory still names a live (or
// not yet reaped) process afterwards was the number still its own at that
// moment. Nothing where the kernel gives none, or for a directory that is
// no process's.
Fd exit_event_of(int directory, pid_t pid) {
  Fd event = open_process(pid);
  struct stat info {};
  if (event && ::fstatat(directory, "stat", &info, 0) != 0)
    event.reset();
  return event;
}

}  // namespace

std::vector<PathUser> processes_using(std::string_view path) {
  const std::string proc = host_paths().real("/proc");
  const Fd table = Fd(::open(proc.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!table)
    return {};
  // A process of another mount namespace sees other mounts under the same
  // names: its paths are not ours.
  const Fd self = open_below(table.get(), "self", O_DIRECTORY);
  const auto own_namespace = self ? read_link_at(self.get(), "ns/mnt") : std::nullopt;
  const pid_t caller = ::getpid();
  std::vector<pid_t> numbers;
  for (const std::string& entry : entry_names(table.get()))
    if (const auto pid = process_number(entry); pid && *pid != caller)
      numbers.push_back(*pid);
  std::ranges::sort(numbers);
  std::vector<PathUser> users;
  for (const pid_t pid : numbers) {
    Fd directory = open_below(table.get(), std::to_string(pid).c_str(), O_DIRECTORY);
    if (!directory || read_link_at(directory.get(), "ns/mnt") != own_namespace || !uses_path(directory.get(), path))
      continue;
    const auto comm = read_at(directory.get(), "comm", 4096);
    std::string_view name = comm ? std::string_view(*comm) : std::string_view();
    while (name.ends_with('\n'))
      name.remove_suffix(1);
    Fd exit_event = exit_event_of(directory.get(), pid);
    users.push_back(
        PathUser{ProcessHandle(std::move(directory), std::move(exit_event)), pid, replace_control_chars(name)});
  }
  return users;
}

bool end_process(const ProcessHandle& process, std::chrono::milliseconds bound) {
  // Through syscall(): the board's cross headers declare the pidfd calls
  // without C linkage. A /proc directory names its process as a pidfd
  // does.
  if (::syscall(SYS_pidfd_send_signal, process.directory(), SIGKILL, nullptr, 0) != 0)
    return errno == ESRCH;
  if (process.exit_event() < 0)
    return true;
  const auto deadline = Clock::now() + bound;
  pollfd ended{process.exit_event(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

}  // namespace brannix
