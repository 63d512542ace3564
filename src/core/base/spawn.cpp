#include "core/base/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/base/raw_syscall.hpp"
#include "core/base/text.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace brannix {

namespace {

// Where tools are looked up when the installer was given no PATH, as an
// initramfs' init often gives none: the install tools live in the sbin
// directories.
constexpr std::string_view default_search_path = standard_search_path;

// The environment tools get, and the PATH they are looked up in.
struct SpawnEnvironment {
  std::vector<std::string> entries;
  std::string path;
};

// The absolute directories of a PATH, in its order. An empty element or a
// relative one names the current folder (or one below it), where whatever
// lies there would run as root.
std::string absolute_directories(std::string_view path) {
  std::string kept;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view directory = path.substr(begin, end - begin);
    if (directory.starts_with('/')) {
      if (!kept.empty())
        kept.push_back(':');
      kept += directory;
    }
    begin = end + 1;
  }
  return kept;
}

// The environment as it is now, with the PATH the installer looks in: the
// set one's absolute directories, or the default where none is set or none
// is left. A tool that starts programs of its own (chroot its shell, the
// shell kernel-install) gets that PATH and so looks where the installer
// looked.
SpawnEnvironment current_environment() {
  SpawnEnvironment environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with("PATH="))
      environment.entries.emplace_back(*entry);
  const char* path = std::getenv("PATH");
  environment.path = path != nullptr ? absolute_directories(path) : std::string();
  if (environment.path.empty())
    environment.path = default_search_path;
  environment.entries.push_back(fmt::format("PATH={}", environment.path));
  return environment;
}

// The environment as keep_spawn_environment took it; it lives as long as
// the process.
std::atomic<const SpawnEnvironment*> kept_environment{nullptr};

// A program named without a slash is looked up in PATH here, before the
// fork, so that the child has nothing left to do but async-signal-safe
// calls. The errno of the lookup otherwise: ENOENT, or EACCES when only
// unusable candidates were found.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.empty())
    return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos)
    return name;
  const std::string path_list = spawn_search_path();
  const std::string_view path = path_list;
  int error = ENOENT;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string_view::npos)
      end = path.size();
    // Every directory is absolute (absolute_directories).
    const std::string_view directory = path.substr(begin, end - begin);
    std::string candidate = fmt::format("{}/{}", directory, name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      error = EACCES;
    }
    begin = end + 1;
  }
  return std::unexpected(error);
}

// What the child reads, prepared by the parent: plain values and
// pointers to memory that stays put until the exec, so that the child runs
// no library code at all.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;
  int streams[3] = {-1, -1, -1};  // what becomes fd 0, 1 and 2
  // Receives the errno of a failed step (close-on-exec).
  int report = -1;
  pid_t parent = -1;
  // Readable once the parent process has exited; set for a child of a
  // PID namespace of its own, which sees no number for its parent.
  int parent_exit_event = -1;
  // Where close_range is missing, every descriptor below this one is
  // marked close-on-exec instead.
  int descriptor_limit = 0;
};

// The child shares the installer's memory (and its thread's TLS, errno
// included) until the exec, on a stack of its own: it makes only raw
// system calls, writes nothing but that stack and runs without sanitizer
// instrumentation, whose bookkeeping is the parent's.
#define BRANNIX_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// The kernel's struct sigaction (x86_64 and aarch64 alike).
struct KernelSigaction {
  unsigned long handler = 0;  // SIG_DFL
  unsigned long flags = 0;
  unsigned long restorer = 0;
  unsigned long mask = 0;
};

[[noreturn]] BRANNIX_CHILD_CODE void child_failed(const ChildPlan& plan, long result) {
  const int error = static_cast<int>(-result);
  (void)raw::call(SYS_write, plan.report, &error, sizeof error);
  (void)raw::call(SYS_exit_group, 127);
  __builtin_unreachable();
}

BRANNIX_CHILD_CODE bool parent_has_exited(const ChildPlan& plan) {
  if (plan.parent_exit_event < 0)
    return raw::call(SYS_getppid) != plan.parent;
  pollfd ended{plan.parent_exit_event, POLLIN, 0};
  const timespec now{0, 0};
  return raw::call(SYS_ppoll, &ended, 1, &now, nullptr, 0) != 0;
}

// Every descriptor above the standard streams closes at the exec: what the
// installer, its libraries or its own parent left open without
// close-on-exec never reaches a tool.
BRANNIX_CHILD_CODE void close_the_rest_on_exec(int limit) {
  if (raw::call(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  for (int fd = 3; fd < limit; ++fd)
    (void)raw::call(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// From the clone to the exec; the errno of a failed step goes to the
// report pipe.
BRANNIX_CHILD_CODE int exec_child(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  (void)raw::call(SYS_setpgid, 0, 0);
  if (const long armed = raw::call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); armed < 0)
    child_failed(plan, armed);
  // The parent may have ended before the death signal was armed.
  if (parent_has_exited(plan))
    child_failed(plan, -ESRCH);
  // Handlers end at exec by themselves; what the installer ignores would
  // not.
  const KernelSigaction defaults;
  for (int number = 1; number < NSIG; ++number)
    if (number != SIGKILL && number != SIGSTOP)
      (void)raw::call(SYS_rt_sigaction, number, &defaults, nullptr, sizeof defaults.mask);
  const unsigned long none = 0;
  (void)raw::call(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  // Moved above the standard streams first, so that no dup overwrites a
  // source still to be used.
  int moved[3];
  for (int fd = 0; fd < 3; ++fd) {
    const long copy = raw::call(SYS_fcntl, plan.streams[fd], F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
      child_failed(plan, copy);
    moved[fd] = static_cast<int>(copy);
  }
  for (int fd = 0; fd < 3; ++fd)
    if (const long duplicated = raw::call(SYS_dup3, moved[fd], fd, 0); duplicated < 0)
      child_failed(plan, duplicated);
  close_the_rest_on_exec(plan.descriptor_limit);
  if (plan.directory != nullptr)
    if (const long changed = raw::call(SYS_chdir, plan.directory); changed < 0)
      child_failed(plan, changed);
  child_failed(plan, raw::call(SYS_execve, plan.path, plan.argv, plan.envp));
}

struct Pipe {
  Fd read;
  Fd write;
};

constexpr int fed_pipe_size = 1 << 20;

Result<Pipe> make_pipe(std::string_view line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(errno_message(fmt::format("spawn `{}`", line)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> open_null(int flags, std::string_view line) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0)
    return fail(errno_message(fmt::format("spawn `{}`: open /dev/null", line)));
  return Fd(fd);
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 1 << 20;  // the kernel's default ceiling (fs.nr_open)
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// Why the kernel made no child of the kind asked for: a flag unknown (an
// emulator, an old kernel, a filter), no privilege for a PID namespace, or
// the namespaces' limits reached.
bool clone_refused(int error) {
  return error == EINVAL || error == EPERM || error == ENOSPC || error == EUSERS || error == ENOSYS;
}

// Far more than the child's few frames need.
constexpr std::size_t child_stack_size = 64 * 1024;

// The child's stack, with a guard page below it: an overrun faults instead
// of writing the parent's memory.
class ChildStack {
 public:
  ChildStack() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), size_(child_stack_size + page_) {
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
      return;
    base_ = static_cast<char*>(base);
    if (::mprotect(base_, page_, PROT_NONE) != 0) {
      const int error = errno;
      ::munmap(base_, size_);
      base_ = nullptr;
      errno = error;
    }
  }
  ~ChildStack() {
    if (base_ != nullptr)
      ::munmap(base_, size_);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  // Stacks grow down on both targets.
  [[nodiscard]] void* top() const { return base_ + size_; }

 private:
  std::size_t page_;
  std::size_t size_;
  char* base_ = nullptr;
};

using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);

// libc's own clone. ThreadSanitizer's takes every clone for a fork and
// resets its bookkeeping in the child, which in a child that shares this
// memory is the parent's.
CloneCall libc_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneCall found = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    must(symbol != nullptr, "spawn: libc's clone not found");
    return reinterpret_cast<CloneCall>(symbol);
  }();
  return found;
#else
  return &::clone;
#endif
}

// The way posix_spawn starts a child: on a stack of its own, sharing this
// memory, this thread suspended until the child's exec or exit. No page
// table is copied, whatever the installer's size.
pid_t clone_sharing_memory(ChildPlan& plan, int flags) {
  ChildStack stack;
  if (!stack)
    return -1;
  return libc_clone()(&exec_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD | flags, &plan);
}

// The way fork starts one: the child goes on here on a copy of this
// memory; every pointer argument the kernel would use is null.
pid_t clone_copying_memory(ChildPlan& plan, int flags) {
  const long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0)
    exec_child(&plan);
  return static_cast<pid_t>(pid);
}

// With `parent_exit_event`, the child is the first process of a PID
// namespace of its own; the plan tells it which it is. Where the kernel
// (or an emulator, or a filter) refuses a child that shares memory, it is
// started as fork would; where it refuses the namespace, without one.
pid_t start_child(ChildPlan& plan, int parent_exit_event) {
  if (parent_exit_event >= 0) {
    plan.parent_exit_event = parent_exit_event;
    pid_t pid = clone_sharing_memory(plan, CLONE_NEWPID);
    if (pid > 0 || !clone_refused(errno))
      return pid;
    pid = clone_copying_memory(plan, CLONE_NEWPID);
    if (pid > 0 || !clone_refused(errno))
      return pid;
    plan.parent_exit_event = -1;
  }
  const pid_t pid = clone_sharing_memory(plan, 0);
  if (pid > 0 || !clone_refused(errno))
    return pid;
  return clone_copying_memory(plan, 0);
}

// Forks and execs; the child's streams are the given descriptors, which
// stay open here until the exec has happened.
Result<Child> start(std::span<const std::string> argv, const std::array<int, 3>& streams, const char* directory,
                    char* const* envp, Stop* stop, bool own_pid_namespace) {
  must(!argv.empty(), "spawn: empty argument list");
  std::string line = command_line(argv);
  auto path = find_program(argv[0]);
  if (!path)
    return fail(errno_message(fmt::format("spawn `{}`", line), path.error()));
  const std::string program = std::move(*path);
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& arg : argv)
    arguments.push_back(const_cast<char*>(arg.c_str()));
  arguments.push_back(nullptr);
  Pipe report = TRY(make_pipe(line));
  ChildPlan plan;
  plan.path = program.c_str();
  plan.argv = arguments.data();
  plan.envp = envp;
  plan.directory = directory;
  std::copy(streams.begin(), streams.end(), plan.streams);
  plan.report = report.write.get();
  plan.parent = ::getpid();
  plan.descriptor_limit = descriptor_limit();
  // Without it the child of a namespace could not tell that the parent
  // ended before its death signal was armed: no namespace then.
  const Fd parent_exit_event = own_pid_namespace ? open_process(plan.parent) : Fd();

  // No handler may run in the child, on its memory, before its signals
  // are back at their defaults: neither the installer's nor libc's own.
  // The kernel's call, since pthread_sigmask leaves libc's two internal
  // signals (thread cancellation, set*id across threads) unblocked; the
  // kernel keeps SIGKILL and SIGSTOP out of every mask by itself.
  const unsigned long all = ~0UL;
  unsigned long previous = 0;
  must(raw::call(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all) == 0, "spawn: rt_sigprocmask failed");
  const pid_t pid = start_child(plan, parent_exit_event ? parent_exit_event.get() : -1);
  const int fork_error = errno;
  must(raw::call(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous) == 0,
       "spawn: rt_sigprocmask failed");
  if (pid < 0)
    return fail(errno_message(fmt::format("spawn `{}`", line), fork_error));
  // Also here, so that the group exists before anyone signals it.
  (void)::setpgid(pid, pid);
  report.write.reset();

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    Child failed(pid, line);
    (void)failed.wait();
    return fail(errno_message(fmt::format("spawn `{}`", line), child_error));
  }
  if (stop != nullptr && !stop->enter(pid)) {
    (void)::kill(-pid, SIGKILL);
    stop->note_killed();
    stop = nullptr;
  }
  return Child(pid, std::move(line), stop, open_process(pid));
}

// The inherited environment with the extra variables in place of equal
// names.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  const auto add = [&](std::string_view text) {
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::ranges::any_of(extra, [&](const auto& pair) { return pair.first == name; });
    if (!replaced)
      entries.emplace_back(text);
  };
  if (const SpawnEnvironment* kept = kept_environment.load(std::memory_order_acquire)) {
    for (const std::string& entry : kept->entries)
      add(entry);
  } else {
    for (const std::string& entry : current_environment().entries)
      add(entry);
  }
  for (const auto& [name, value] : extra)
    entries.push_back(name + "=" + value);
  return entries;
}

// The environment as an envp array; `entries` must outlive it.
std::vector<char*> environment_array(std::vector<std::string>& entries) {
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

std::string spawn_search_path() {
  if (const SpawnEnvironment* kept = kept_environment.load(std::memory_order_acquire))
    return kept->path;
  return current_environment().path;
}

Fd open_process(pid_t pid) {
  // Through syscall(): the board's cross headers declare the pidfd calls
  // without C linkage.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Result<ToolStart> tool_start(const std::string& name) {
  auto program = find_program(name);
  if (!program)
    return fail(errno_message(fmt::format("spawn `{}`", command_line(std::span(&name, 1))), program.error()));
  return ToolStart{std::move(*program), environment_with({})};
}

void keep_spawn_environment() {
  auto kept = std::make_unique<SpawnEnvironment>(current_environment());
  const SpawnEnvironment* none = nullptr;
  must(kept_environment.compare_exchange_strong(none, kept.get(), std::memory_order_acq_rel),
       "keep_spawn_environment: the environment was kept already");
  // Readers may hold it from now on, to the end of the process.
  (void)kept.release();
}

std::string command_line(std::span<const std::string> argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty())
      line.push_back(' ');
    line += from_utf8_lossy(arg);
  }
  return line;
}

Child::~Child() {
  abandon();
}

std::optional<int> Child::reap(bool block, int& error) {
  const int flags = block ? 0 : WNOHANG;
  if (stop_ != nullptr) {
    // Ended but not reaped yet: its number still names the group.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0 && info.si_pid == 0)
      return std::nullopt;
    if (waited == 0 && info.si_code == CLD_KILLED && info.si_status == SIGKILL && stop_->signal())
      stop_->note_killed();
    stop_->leave(pid_);
    stop_ = nullptr;
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, flags);
  } while (done < 0 && errno == EINTR);
  if (done < 0)
    error = errno;
  if (done <= 0)
    return std::nullopt;
  return status;
}

void Child::abandon() {
  if (pid_ <= 0)
    return;
  // Nobody will read what it does any more: one that has not ended is
  // ended with everything it started, so a hung tool cannot hang its
  // caller's cleanup.
  int error = 0;
  if (!reap(false, error) && error == 0) {
    if (::kill(-pid_, SIGKILL) != 0)
      (void)::kill(pid_, SIGKILL);
    (void)reap(true, error);
  }
  pid_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      command_line_(std::move(other.command_line_)),
      stop_(std::exchange(other.stop_, nullptr)),
      exit_event_(std::move(other.exit_event_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    command_line_ = std::move(other.command_line_);
    stop_ = std::exchange(other.stop_, nullptr);
    exit_event_ = std::move(other.exit_event_);
  }
  return *this;
}

bool Child::exited() const {
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  return waited == 0 && info.si_pid != 0;
}

void Child::end_group() const {
  (void)::kill(-pid_, SIGKILL);
}

Result<ExitStatus> Child::wait() {
  must(pid_ > 0, "wait: the child was already waited for");
  int error = 0;
  const std::optional<int> status = reap(true, error);
  pid_ = -1;
  if (!status)
    return fail(errno_message(fmt::format("wait `{}`", command_line_), error));
  return ExitStatus(*status);
}

Result<Child> spawn_quiet(std::span<const std::string> argv, Stop* stop) {
  must(!argv.empty(), "spawn: empty argument list");
  const std::string line = command_line(argv);
  const Fd input = TRY(open_null(O_RDONLY, line));
  const Fd output = TRY(open_null(O_WRONLY, line));
  std::vector<std::string> entries = environment_with({});
  std::vector<char*> envp = environment_array(entries);
  return start(argv, {input.get(), output.get(), output.get()}, nullptr, envp.data(), stop, false);
}

Result<ExitStatus> run_quiet(std::span<const std::string> argv, Stop* stop) {
  Child child = TRY(spawn_quiet(argv, stop));
  return child.wait();
}

Result<PipedChild> spawn_piped(const SpawnRequest& request) {
  must(!request.argv.empty(), "spawn: empty argument list");
  const std::string line = command_line(request.argv);
  std::optional<Pipe> input;
  Fd null_input;
  if (request.pipe_input) {
    input = TRY(make_pipe(line));
    // A feed writes large pieces; a larger pipe lets the tool read while
    // the next one is made. The kernel may refuse (pipe-max-size, the
    // per-user pipe pages): the default pipe works too.
    ::fcntl(input->write.get(), F_SETPIPE_SZ, fed_pipe_size);
  } else
    null_input = TRY(open_null(O_RDONLY, line));
  Pipe output = TRY(make_pipe(line));
  Pipe errors = TRY(make_pipe(line));

  std::vector<std::string> entries = environment_with(request.environment);
  std::vector<char*> envp = environment_array(entries);

  const char* directory = request.working_directory ? request.working_directory->c_str() : nullptr;
  Child child =
      TRY(start(request.argv, {input ? input->read.get() : null_input.get(), output.write.get(), errors.write.get()},
                directory, envp.data(), request.stop, request.own_pid_namespace));
  // Our copies of the child's ends are closed here, so that the readers see
  // the end of the output when the child (and its children) close theirs.
  return PipedChild{std::move(child), input ? std::move(input->write) : Fd(), std::move(output.read),
                    std::move(errors.read)};
}

}  // namespace brannix
