#include "core/base/install_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"

namespace brannix {

namespace {

using namespace std::chrono_literals;

// The holder writes its number right after it took the lock: a reader
// that finds none yet (or the number of a holder that ended before it)
// looks again, this often and this long.
constexpr auto holder_read_step = 10ms;
constexpr int holder_read_steps = 50;
// Far more than a process number's digits.
constexpr std::size_t holder_text_limit = 64;
// Room for every look made while the holder runs: it never accepts, so a
// looker's connection stays queued until the holder ends. A full queue
// only sends the looker to the kernel's table.
constexpr int name_backlog = SOMAXCONN;
// The kernel's table of Unix sockets, far beyond any board's.
constexpr std::size_t socket_table_limit = 16u << 20;
constexpr std::size_t status_limit = 64u << 10;
// SOCK_STREAM as the table writes it.
constexpr std::string_view stream_type = "0001";

// The locks this process holds now: its own lock is no other installer's.
std::atomic<int> held_here{0};

// A decimal number that is all of `text`.
std::optional<unsigned long> decimal(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A process number: above 0, as the kernel hands them out.
std::optional<pid_t> number_in(std::string_view text) {
  const auto value = decimal(text);
  if (!value || *value == 0 || *value > 0x7FFFFFFF)
    return std::nullopt;
  return static_cast<pid_t>(*value);
}

bool process_lives(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The first line of the lock file, when it is the number of a process that
// lives: one that ended long ago (killed, its number left) is not named.
std::string holder_of(int fd) {
  for (int step = 0; step < holder_read_steps; ++step) {
    char text[holder_text_limit] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string_view line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    if (const auto pid = number_in(line); pid && process_lives(*pid))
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
  std::string text;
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
  LockName out;
  out.text = fmt::format("brannixos-installer.lock@{}:{}:{}", major(status.st_dev), minor(status.st_dev),
                         status.st_ino);
  out.address.sun_family = AF_UNIX;
  // sun_path[0] stays 0: an abstract name, in no directory at all.
  const std::size_t size = std::min(out.text.size(), sizeof out.address.sun_path - 1);
  std::memcpy(out.address.sun_path + 1, out.text.data(), size);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return out;
}

// Who has the name bound; nothing where it could not be found out.
struct NameHolder {
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;

  // Root, or the installer's own user where it is not root (a test's): no
  // one else could hold the lock's file either.
  [[nodiscard]] bool trusted() const { return uid == 0u || uid == ::geteuid(); }
  [[nodiscard]] std::string pid_text() const { return pid ? std::to_string(*pid) : "unknown"; }
};

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The inodes of the stream sockets bound to the abstract name (the
// kernel's table of this network namespace shows it after an "@"): the
// listener and the connections queued on it alike. A name is bound once
// per kind of socket: one of another kind is another name.
std::set<std::string> sockets_named(const std::string& proc, std::string_view name) {
  std::set<std::string> inodes;
  const auto table = read_file(proc + "/net/unix", "/proc/net/unix", socket_table_limit);
  if (!table)
    return inodes;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const auto fields = fields_of(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Num, RefCount, Protocol, Flags, Type, St, Inode, Path.
    if (fields.size() == 8 && fields[4] == stream_type && fields[7].starts_with('@') && fields[7].substr(1) == name)
      inodes.emplace(fields[6]);
  }
  return inodes;
}

// The effective user of a process, from its status (the owner of its
// /proc directory is root for a process that dropped root).
std::optional<uid_t> user_of(int process) {
  const Fd status(::openat(process, "status", O_RDONLY | O_CLOEXEC));
  if (!status)
    return std::nullopt;
  const auto text = read_file(status.get(), "status", status_limit);
  if (!text)
    return std::nullopt;
  const std::size_t at = text->find("\nUid:");
  if (at == std::string::npos)
    return std::nullopt;
  const std::string_view line = std::string_view(*text).substr(at + 1, text->find('\n', at + 1) - at - 1);
  const auto fields = fields_of(line);
  if (fields.size() < 3)
    return std::nullopt;
  // Uid: real, effective, saved, filesystem.
  const auto uid = decimal(fields[2]);
  if (!uid || *uid > 0xFFFFFFFEul)
    return std::nullopt;
  return static_cast<uid_t>(*uid);
}

std::vector<std::string> entries_of(int directory) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr)
    return names;
  while (const dirent* entry = ::readdir(listing))
    names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

// The process that holds one of the sockets open, by its descriptors.
NameHolder process_holding(const std::string& proc, const std::set<std::string>& inodes) {
  const Fd table(::open(proc.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!table)
    return {};
  for (const std::string& entry : entries_of(table.get())) {
    const auto pid = number_in(entry);
    if (!pid)
      continue;
    const Fd process(::openat(table.get(), entry.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    const Fd fds = process ? Fd(::openat(process.get(), "fd", O_DIRECTORY | O_RDONLY | O_CLOEXEC)) : Fd();
    if (!fds)
      continue;
    for (const std::string& fd : entries_of(fds.get())) {
      std::array<char, 64> target{};
      const ssize_t length = ::readlinkat(fds.get(), fd.c_str(), target.data(), target.size());
      const std::string_view link(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
      if (link.starts_with("socket:[") && link.ends_with(']') &&
          inodes.contains(std::string(link.substr(8, link.size() - 9))))
        return NameHolder{*pid, user_of(process.get())};
    }
  }
  return {};
}

// Who has the name bound now, if anyone: the listener's credentials as the
// kernel gives them to a connection (sent nothing; never accepted). What
// does not listen (another kind of socket, a name not listened on yet) or
// takes no more connections is looked for in the kernel's tables.
std::optional<NameHolder> name_holder(const LockName& name) {
  const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket) {
    int connected;
    do {
      connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length);
    } while (connected < 0 && errno == EINTR);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (connected == 0 && ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
      return NameHolder{peer.pid > 0 ? std::optional<pid_t>(peer.pid) : std::nullopt, peer.uid};
  }
  const std::string proc = host_paths().real("/proc");
  const std::set<std::string> inodes = sockets_named(proc, name.text);
  if (inodes.empty())
    return std::nullopt;
  return process_holding(proc, inodes);
}

std::string name_warning(const NameHolder& holder, std::string_view then) {
  return fmt::format("warning: the install lock's name is held by pid {} (uid {}), which is not root — {}",
                     holder.pid_text(), holder.uid ? std::to_string(*holder.uid) : "unknown", then);
}

// The name bound and listened on; an empty one when another has it.
Result<Fd> listen_on(const LockName& name, std::string_view shown) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return fail(errno_message(fmt::format("lock {}", shown)));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) < 0) {
    if (errno == EADDRINUSE)
      return Fd();
    return fail(errno_message(fmt::format("lock {}", shown)));
  }
  if (::listen(socket.get(), name_backlog) < 0)
    return fail(errno_message(fmt::format("lock {}", shown)));
  return socket;
}

// The number of the holder of a lock file that another holds: the root
// listener's on the name, else the one its file holds.
std::string holder_number(const LockName& name, int file) {
  if (const auto holder = name_holder(name); holder && holder->trusted())
    return holder->pid_text();
  return holder_of(file);
}

}  // namespace

InstallLock::InstallLock(Fd file, Fd name, bool numbered, std::vector<std::string> warnings)
    : file_(std::move(file)), name_(std::move(name)), numbered_(numbered), warnings_(std::move(warnings)) {
  if (held())
    ++held_here;
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      numbered_(std::exchange(other.numbered_, false)),
      warnings_(std::move(other.warnings_)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    numbered_ = std::exchange(other.numbered_, false);
    warnings_ = std::move(other.warnings_);
  }
  return *this;
}

InstallLock::~InstallLock() {
  release();
}

void InstallLock::release() {
  if (held())
    --held_here;
  // Taken out while it is still held: a number left in the file would be
  // read as a live holder's once another process had it.
  if (numbered_ && file_)
    (void)::ftruncate(file_.get(), 0);
  numbered_ = false;
  file_.reset();
  name_.reset();
}

std::string another_installer_message(std::string_view holder) {
  return fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", holder);
}

InstallLockLook install_lock_holder() {
  const std::string_view shown = install_lock_path;
  const std::string real = host_paths().real(shown);
  InstallLockLook look;
  if (held_here.load() > 0)
    return look;
  // The holder's file may have been removed under it; its name stays.
  if (const auto name = lock_name(real, shown)) {
    if (const auto holder = name_holder(*name)) {
      if (holder->trusted()) {
        look.holder = holder->pid_text();
        return look;
      }
      look.warnings.push_back(name_warning(*holder, "it holds no lock"));
    }
  }
  // Whatever lock the take would meet: a share in the way counts too.
  const auto file = open_regular_file(real, shown, "open", FinalLink::Refuse);
  if (file && own_lock_file(file->get(), real) && whole_file_locked_elsewhere(file->get(), F_WRLCK).value_or(false))
    look.holder = holder_of(file->get());
  return look;
}

Result<InstallLock> look_at_install_lock() {
  InstallLockLook look = install_lock_holder();
  if (look.holder)
    return fail(another_installer_message(*look.holder));
  return InstallLock(std::move(look.warnings));
}

Result<InstallLock> take_install_lock() {
  const std::string_view shown = install_lock_path;
  const std::string real = host_paths().real(shown);
  const LockName name = TRY(lock_name(real, shown));
  OwnFileLock file = TRY(lock_own_file(real, shown, O_RDWR, F_WRLCK, OtherFile::Refuse));
  if (!file.held)
    return fail(another_installer_message(holder_number(name, file.file.get())));
  std::vector<std::string> warnings;
  Fd bound = TRY(listen_on(name, shown));
  // A name that another has bound: a root listener holds the lock (its file
  // was removed under it); anyone else's is passed over. One that went
  // meanwhile is bound after all.
  for (int look = 0; !bound; ++look) {
    const auto holder = name_holder(name);
    if (holder && holder->trusted())
      return fail(another_installer_message(holder->pid_text()));
    if (holder || look > 0) {
      warnings.push_back(name_warning(holder.value_or(NameHolder{}),
                                      "it holds no lock; this installer holds the lock by its file alone"));
      break;
    }
    bound = TRY(listen_on(name, shown));
  }
  // The lock is what counts: a /run too full for the number does not
  // stop the run (the leftovers that fill it are cleared once it holds).
  // The file is the installer's own on /run's own filesystem
  // (lock_own_file), so nothing of another's is written.
  bool numbered = false;
  if (auto written = write_holder(file.file.get(), shown); written)
    numbered = true;
  else
    warnings.push_back(fmt::format("warning: {} — the lock holds without this installer's number", written.error()));
  return InstallLock(std::move(file.file), std::move(bound), numbered, std::move(warnings));
}

}  // namespace brannix
