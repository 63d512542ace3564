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
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/install_lock.hpp"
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

// What is known of a process for the look for installers.
struct ProcessEntry {
  pid_t parent = 0;
  bool installer = false;
};

// The fields of a stat text the look needs: the number (as the procfs
// that holds it counts), the state and the parent's number, the first
// before the name in parentheses (which may hold anything, parentheses
// too), the others after it.
struct StatFields {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
};

std::optional<StatFields> stat_fields(std::string_view stat) {
  const auto open = stat.find(" (");
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const auto number = parse_unsigned(stat.substr(0, open), 10, 0x7FFFFFFF);
  const auto fields = table_fields(stat.substr(close + 1), 2);
  if (!number || fields.size() < 2 || fields[0].size() != 1)
    return std::nullopt;
  const auto parent = parse_unsigned(fields[1], 10, 0x7FFFFFFF);
  if (!parent)
    return std::nullopt;
  return StatFields{static_cast<pid_t>(*number), fields[0][0], static_cast<pid_t>(*parent)};
}

// Whether the entry of `pid` is its thread group's, a process: a number
// looked up in /proc reaches any thread too, shown as a process of its
// own beside its leader (readdir lists leaders alone).
bool leads_its_thread_group(int process, pid_t pid) {
  const auto status = read_at(process, "status", 16384);
  if (!status)
    return false;
  for (const auto line : table_lines(*status))
    if (line.starts_with("Tgid:")) {
      const auto fields = table_fields(line.substr(5), 1);
      return fields.size() == 1 && parse_unsigned(fields[0], 10, 0x7FFFFFFF) == static_cast<std::uint64_t>(pid);
    }
  return false;
}

constexpr std::string_view deleted_mark = " (deleted)";

// An executable as the look compares it: the file (through the exe link,
// which reaches it even once it is removed) and its path without the mark.
struct Executable {
  struct stat file {};
  std::string path;
  bool replaced = false;
};

std::optional<Executable> executable_of(int process) {
  Executable executable;
  if (::fstatat(process, "exe", &executable.file, 0) != 0)
    return std::nullopt;
  auto path = read_link_at(process, "exe");
  if (!path)
    return std::nullopt;
  executable.replaced = path->ends_with(deleted_mark);
  if (executable.replaced)
    path->resize(path->size() - deleted_mark.size());
  executable.path = std::move(*path);
  return executable;
}

bool same_program(const Executable& a, const Executable& b) {
  return same_inode(a.file, b.file) || ((a.replaced || b.replaced) && a.path == b.path);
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

std::optional<pid_t> another_live_installer() {
  const std::string proc = host_paths().real("/proc");
  const Fd table = Fd(::open(proc.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!table)
    return std::nullopt;
  // This process by the number /proc gives it, which is getpid()'s only
  // when /proc is of this process's own PID namespace.
  const Fd self = open_below(table.get(), "self", O_DIRECTORY);
  const auto self_stat = self ? read_at(self.get(), "stat", 4096) : std::nullopt;
  const auto self_fields = self_stat ? stat_fields(*self_stat) : std::nullopt;
  const auto own = self ? executable_of(self.get()) : std::nullopt;
  if (!self_fields || !own)
    return std::nullopt;
  const pid_t self_pid = self_fields->pid;

  std::map<pid_t, ProcessEntry> processes;
  for (const std::string& entry : entry_names(table.get())) {
    const auto pid = process_number(entry);
    if (!pid)
      continue;
    const Fd directory = open_below(table.get(), entry.c_str(), O_DIRECTORY);
    const auto stat = directory ? read_at(directory.get(), "stat", 4096) : std::nullopt;
    const auto fields = stat ? stat_fields(*stat) : std::nullopt;
    if (!fields || !leads_its_thread_group(directory.get(), fields->pid))
      continue;
    // A process that has ended (a zombie, or one being reaped) is no
    // installer, whatever its entry still shows.
    const bool ended = fields->state == 'Z' || fields->state == 'X';
    const auto executable = ended ? std::nullopt : executable_of(directory.get());
    processes[*pid] = ProcessEntry{fields->parent, executable && same_program(*executable, *own)};
  }
  // Up a family, bounded: numbers are read at different moments, and a
  // parent that ended meanwhile may have left its number to another.
  const auto descends_from_self = [&](pid_t pid) {
    for (int step = 0; step < 4096 && pid > 0; ++step) {
      if (pid == self_pid)
        return true;
      const auto found = processes.find(pid);
      if (found == processes.end())
        return false;
      pid = found->second.parent;
    }
    return false;
  };
  for (const auto& [pid, entry] : processes) {
    if (!entry.installer || descends_from_self(pid))
      continue;
    pid_t top = pid;
    for (int step = 0; step < 4096; ++step) {
      const auto parent = processes.find(processes.at(top).parent);
      if (parent == processes.end() || !parent->second.installer)
        break;
      top = parent->first;
    }
    return top;
  }
  return std::nullopt;
}

Result<void> refuse_while_another_installer_lives() {
  if (const auto other = another_live_installer())
    return fail(another_installer_message(std::to_string(*other)));
  return {};
}

}  // namespace brannix
