/*
 * Test helpers for processes that a tool leaves behind or that hold lock files. Processes are
 * watched and killed through pidfds, so a number that is already gone counts as ended rather than
 * as an error. A Sleeper's shell text hands the descendant's number back through a FIFO. Each
 * LockHolder is a forked child that takes its lock, reports over a pipe, then pauses until end()
 * kills and reaps it. in_a_child runs work in a forked child and collects its text through a pipe.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/emulation.hpp"

namespace brannix::test {

namespace {

// Through syscall(): the board's cross headers declare the pidfd calls
// without C linkage.
int open_pidfd(pid_t pid) {
  // Flags 0; on failure it gives -1 with errno set, which both callers test.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

bool process_ends_within(pid_t pid, std::chrono::milliseconds bound) {
  // A failed open with ESRCH means the process is already gone, so it counts as ended; any other
  // failure counts as not ended.
  const int fd = open_pidfd(pid);
  if (fd < 0)
    return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  int got;
  do {
    // A pidfd turns readable when its process ends. An EINTR restarts the wait with the whole
    // bound again. A result of 0 is a timeout.
    got = ::poll(&ended, 1, static_cast<int>(bound.count()));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == 1;
}

void kill_process(pid_t pid) {
  // Once the pidfd is open, the signal goes to that process even if its number is later reused; a
  // process already gone is simply skipped.
  const int fd = open_pidfd(pid);
  if (fd < 0)
    return;
  (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

Sleeper::Sleeper() {
  const std::string fifo = (dir_ / "pid").string();
  // The FIFO lives in the Sleeper's own temporary directory, so each Sleeper has its own.
  if (::mkfifo(fifo.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo " + fifo);
}

std::string Sleeper::script(std::string_view then) const {
  const std::string fifo = (dir_ / "pid").string();
  // The shell opens /proc/self/stat for its own read: its number in the
  // procfs's PID namespace, which is the test's. It hands the number over
  // through the FIFO before it becomes the sleep.
  return "setsid sh -c 'read -r pid rest </proc/self/stat; echo \"$pid\" >" + fifo +
         "; exec sleep 100000' & read -r pid <" + fifo + "; echo \"started $pid\"; " + std::string(then);
}

std::optional<pid_t> Sleeper::pid_in(std::string_view line) {
  constexpr std::string_view prefix = "started ";
  if (!line.starts_with(prefix))
    return std::nullopt;
  try {
    // stol stops at the first non-digit, so "started 4242\n" gives 4242; a line with no number
    // throws and gives nullopt.
    return static_cast<pid_t>(std::stol(std::string(line.substr(prefix.size()))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string own_pid_namespaces_unavailable() {
  if (under_emulation())
    return "the emulator refuses the flag for a PID namespace";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:"))
      continue;
    // Skips the seven characters of "CapEff:" and parses the rest as a hex mask; stoull skips the
    // leading whitespace. Bit 21 is CAP_SYS_ADMIN.
    const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
    constexpr int sys_admin = 21;
    if ((effective & (1ull << sys_admin)) == 0)
      return "no CAP_SYS_ADMIN to make a PID namespace";
    return {};
  }
  // Reached only when no CapEff line was found.
  return "cannot read the capabilities from /proc/self/status";
}

LockHolder LockHolder::running(const std::function<bool()>& hold, std::string_view what) {
  // The pipe is a readiness handshake: the child writes one byte only after `hold` succeeds.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) < 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(ready[0]);
    // _exit skips the atexit handlers and the test framework's teardown in the child.
    if (!hold() || ::write(ready[1], "x", 1) != 1)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  // The holder exists before the read, so a throw below still kills and reaps the child through
  // its destructor.
  LockHolder holder(pid);
  char got = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &got, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // The parent closed its write end, so a child that exits without writing gives EOF (0) here, not
  // a hang.
  if (n != 1)
    throw std::runtime_error("the lock holder could not " + std::string(what));
  return holder;
}

namespace {

// A lock over the whole file `path` for the life of the process: its
// descriptor, or -1.
int lock_whole_file(const std::string& path, int flags, short type) {
  // Made as an installer makes its lock files: closed to everyone else.
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  // l_start and l_len stay 0, so the lock spans the whole file, growth included. F_OFD_SETLKW
  // waits for any conflicting lock. The lock belongs to the open description, so the descriptor
  // returned must stay open to keep it.
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return fd >= 0 && ::fcntl(fd, F_OFD_SETLKW, &whole) == 0 ? fd : -1;
}

}  // namespace

LockHolder LockHolder::start(const std::string& path) {
  return running(
      [&] {
        // Only plain calls here: the test may have threads.
        const int fd = lock_whole_file(path, O_RDWR, F_WRLCK);
        // Truncating first keeps a longer earlier number from leaving stray digits behind the new
        // one.
        if (fd < 0 || ::ftruncate(fd, 0) < 0)
          return false;
        char digits[16];
        char* at = digits + sizeof digits;
        *--at = '\n';
        // The digits are built backwards by hand, so that after the fork only plain system calls
        // run. For pid 4242 the file gets "4242\n", 5 bytes.
        for (pid_t rest = ::getpid(); rest > 0; rest /= 10)
          *--at = static_cast<char>('0' + rest % 10);
        const auto size = static_cast<std::size_t>(digits + sizeof digits - at);
        return ::write(fd, at, size) == static_cast<ssize_t>(size);
      },
      "lock " + path);
}

LockHolder LockHolder::running_as(const OtherUser& user, const std::function<bool()>& hold, std::string_view what) {
  return running(
      [&] {
        // The groups go first, then the gid, then the uid: once the uid is dropped, the child
        // could no longer change its groups.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(user.group, user.group, user.group) == 0 &&
               ::setresuid(user.uid, user.uid, user.uid) == 0 && hold();
      },
      what);
}

std::expected<OtherUser, std::string> user_nobody() {
  if (::geteuid() != 0)
    return std::unexpected("needs root to run processes as another user");
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr)
    return std::unexpected("no user nobody");
  return OtherUser{entry->pw_uid, entry->pw_gid};
}

bool read_lock_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  // The lock is taken without waiting, so a held write lock makes it fail. The descriptor is left
  // open, so a lock that was taken lasts for the child's life.
  return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

LockHolder LockHolder::share(const std::string& path) {
  return running([&] { return lock_whole_file(path, O_RDONLY, F_RDLCK) >= 0; }, "share the lock of " + path);
}

void LockHolder::end() {
  // A moved-from or already ended holder has -1 and does nothing, so the destructor after end() is
  // harmless.
  if (pid_ <= 0)
    return;
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  // Reaping leaves no zombie behind and makes sure the kernel has dropped the child's locks before
  // this returns.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string in_a_child(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    // When the pipe or the fork fails, the failure is recorded in the test and the caller gets an
    // empty string.
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(ends[0]);
    ::close(ends[1]);
    return {};
  }
  if (child == 0) {
    ::close(ends[0]);
    const std::string text = work();
    // The text goes out in one write call; a short write exits with 1, which the wait below
    // reports.
    const bool written = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // Reads until EOF, which comes when the child exits: the parent closed its own write end first.
  // An error other than EINTR ends the read with whatever text was gathered.
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    else if (errno != EINTR)
      break;
  }
  ::close(ends[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  EXPECT_EQ(waited, child) << "wait: " << std::strerror(errno);
  // A child that did not exit normally with 0 fails the test, but its text is still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with wait status " << status;
  return text;
}

}  // namespace brannix::test
