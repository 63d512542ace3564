#include "core/base/process.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <linux/capability.h>

#include "core/base/fd.hpp"
#include "support/emulation.hpp"
#include "support/processes.hpp"
#include "support/seccomp.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_stop.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// A process that is not our child ended within the wait.
bool ends_within(const Fd& process, int milliseconds) {
  pollfd ready{process.get(), POLLIN, 0};
  int got;
  do {
    got = ::poll(&ready, 1, milliseconds);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// Through syscall(): the board's cross headers declare the pidfd calls
// without C linkage.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Fd open_process(pid_t pid) {
  const int fd = open_pidfd(pid);
  EXPECT_GE(fd, 0) << "pidfd_open " << pid << ": " << std::strerror(errno);
  return Fd(fd);
}

// A grandchild still alive after the test is ended by it.
void end_process(const Fd& process) {
  if (process.valid())
    (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
}

// The lines a tool wrote, gathered from the reader threads.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    };
  }
};

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  // test(1) compares its arguments as given: a shell would split the
  // space, run after the semicolon and expand the star.
  const std::string same[] = {"test", "a b;false *", "=", "a b;false *"};
  auto status = run_quiet(same);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());

  const std::string differ[] = {"test", "a", "=", "b"};
  status = run_quiet(differ);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code(), 1);
}

TEST(Process, StandardStreamsGoToTheNullDevice) {
  const std::string argv[] = {"sh", "-c",
                              "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 3; done"};
  auto status = run_quiet(argv);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code(), 0);
}

TEST(Process, ChildGetsSigpipeBackAtItsDefault) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE still ignored the shell would survive the signal and
  // exit 0.
  const std::string argv[] = {"sh", "-c", "kill -PIPE $$; exit 0"};
  auto status = run_quiet(argv);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal(), SIGPIPE);
  EXPECT_FALSE(status->success());
}

// What the installer blocks and ignores stays with the installer: the tool
// starts with no signal blocked, none ignored, and in a process group of
// its own.
TEST(Process, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGHUP, SIGINT, SIGTERM})
    sigaddset(&stops, number);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &previous), 0);
  const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto previous_quit = std::signal(SIGQUIT, SIG_IGN);
  Lines status;
  auto run = run_piped(SpawnRequest{{"cat", "/proc/self/status"}, {}, std::nullopt, false}, status.sink());
  Lines stat;
  auto group = run_piped(SpawnRequest{{"cat", "/proc/self/stat"}, {}, std::nullopt, false}, stat.sink());
  std::signal(SIGQUIT, previous_quit);
  std::signal(SIGPIPE, previous_pipe);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(group) << group.error();

  std::vector<std::string> masks;
  for (const auto& line : status.lines)
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
      masks.push_back(line);
  EXPECT_EQ(masks, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));

  // "pid (cat) state ppid pgrp …"
  ASSERT_EQ(stat.lines.size(), 1u);
  std::istringstream fields(stat.lines[0].substr(stat.lines[0].rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  pid_t pgrp = 0;
  fields >> state >> parent >> pgrp;
  EXPECT_EQ(parent, ::getpid());
  EXPECT_EQ(pgrp, std::stoi(stat.lines[0]));
}

// The stand-in for the installer: a child process in which `run` starts a
// tool, reports the number of a process to watch and waits to be killed.
// The number, or -1 when it could not say.
using Report = std::function<void(pid_t)>;
pid_t start_stand_in(const std::function<void(const Report&)>& run, pid_t& installer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return -1;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  installer = ::fork();
  if (installer < 0)
    return -1;
  if (installer == 0) {
    run([&](pid_t pid) { (void)!::write(write_end.get(), &pid, sizeof pid); });
    ::_exit(0);
  }
  write_end.reset();
  pid_t named = -1;
  if (::read(read_end.get(), &named, sizeof named) != static_cast<ssize_t>(sizeof named))
    return -1;
  return named;
}

// The installer killed with SIGKILL leaves no tool behind: the tool's
// death signal is armed between fork and exec.
TEST(Process, ChildDiesWithTheInstaller) {
  pid_t installer = -1;
  const pid_t tool = start_stand_in(
      [](const Report& report) {
        const std::string argv[] = {"sleep", "100000"};
        auto started = spawn_quiet(argv);
        report(started ? started->pid() : -1);
        ::pause();
      },
      installer);
  ASSERT_GT(installer, 0);
  ASSERT_GT(tool, 0);
  const Fd process = open_process(tool);
  ASSERT_EQ(::kill(installer, SIGKILL), 0);
  ASSERT_EQ(::waitpid(installer, nullptr, 0), installer);
  const bool ended = ends_within(process, 20000);
  end_process(process);
  EXPECT_TRUE(ended) << "the tool outlived the installer";
}

// The stop ends the running tool with everything it started (its
// whole process group), and the wait reports the kill.
TEST(Process, InterruptionEndsTheToolsWholeGroup) {
  Stop stop;
  std::mutex started_mutex;
  pid_t background = -1;
  // The shell starts a second process in its group and says which; the
  // line is where the stop is asked for.
  SpawnRequest request{{"sh", "-c", "sleep 100000 >/dev/null 2>&1 & echo $!; wait"}, {}, std::nullopt, false};
  request.stop = &stop;
  auto run = run_piped(request, [&](std::string line) {
    std::lock_guard lock(started_mutex);
    background = std::stoi(line);
    stop.request(SIGTERM);
  });
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.signal(), SIGKILL);
  EXPECT_EQ(stop.signal(), SIGTERM);
  ASSERT_GT(background, 0);
  // Not our child: reaped by init once dead, or already gone.
  const int fd = open_pidfd(background);
  if (fd >= 0) {
    const Fd process(fd);
    const bool ended = ends_within(process, 20000);
    end_process(process);
    EXPECT_TRUE(ended) << "the group's other process outlived the stop";
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

// After the stop a tool of the operation is killed as soon as it exists;
// a tool started without it (the clean-up's) runs as usual.
TEST(Process, AfterAnInterruptionOnlyToolsWithoutItRun) {
  Stop stop;
  stop.request(SIGINT);
  stop.request(SIGTERM);
  EXPECT_EQ(stop.signal(), SIGINT);
  const std::string hung[] = {"sleep", "100000"};
  auto killed = run_quiet(hung, &stop);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->signal(), SIGKILL);
  const std::string cleanup[] = {"true"};
  auto ran = run_quiet(cleanup);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success());
}

// A bounded stop kills the tool that outlasts its bound, with its group;
// dropped before the bound, it asks for nothing and does not wait for it.
TEST(Process, ABoundedStopEndsAToolAtItsBoundOnly) {
  {
    StopAfter bound(std::chrono::milliseconds(200));
    const std::string hung[] = {"sh", "-c", "sleep 100000; exit 0"};
    auto killed = run_quiet(hung, &bound.stop());
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->signal(), SIGKILL);
    EXPECT_TRUE(bound.expired());
  }
  // An hour's bound: the drop ends its timer at once.
  StopAfter bound(std::chrono::hours(1));
  const std::string quick[] = {"true"};
  auto ran = run_quiet(quick, &bound.stop());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success());
  EXPECT_FALSE(bound.expired());
}

// A bounded stop within the operation's stop ends its tool at that stop,
// long before its bound, and starts none once the stop was requested; the
// bound has not passed then.
TEST(Process, ABoundedStopWithinTheOperationsEndsAtItsStop) {
  Stop operation;
  {
    StopAfter bound(std::chrono::hours(1), &operation);
    std::thread stopper([&] {
      // The tool exists before the stop: its group is registered or
      // killed at its start either way.
      (void)operation.request(SIGTERM);
    });
    const std::string hung[] = {"sh", "-c", "sleep 100000; exit 0"};
    auto killed = run_quiet(hung, &bound.stop());
    stopper.join();
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->signal(), SIGKILL);
    EXPECT_FALSE(bound.expired());
    EXPECT_EQ(bound.stop().signal(), SIGTERM);
  }
  StopAfter after(std::chrono::hours(1), &operation);
  const std::string hung[] = {"sleep", "100000"};
  auto ran = run_quiet(hung, &after.stop());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->signal(), SIGKILL);
  EXPECT_FALSE(after.expired());
}

// A wait learns of the stop as it is requested, from another thread:
// through the wake descriptor that a poll watches, and in wait_for and
// sleep_unless_stopped, whose long waits end at once with the stop's error.
TEST(Process, TheStopWakesWhatWaitsForIt) {
  Stop stop;
  EXPECT_TRUE(end_work_if_stopped(&stop));
  EXPECT_TRUE(end_work_if_stopped(nullptr));
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  pollfd wake{stop.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wake, 1, 0), 0) << "readable before the stop";
  EXPECT_NE(::fcntl(stop.wake_fd(), F_GETFD) & FD_CLOEXEC, 0);

  // Once this thread sleeps in its wait.
  const pid_t sleeper = ::gettid();
  std::thread stopper([&] {
    EXPECT_TRUE(test::wait_until_polling(sleeper));
    stop.request(SIGTERM);
  });
  // Far longer than any machine takes to run the other thread.
  const auto slept = sleep_unless_stopped(&stop, std::chrono::minutes(10));
  stopper.join();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error(), "interrupted by signal 15");
  EXPECT_EQ(end_work_if_stopped(&stop).error(), "interrupted by signal 15");
  EXPECT_TRUE(stop.wait_for(std::chrono::minutes(10)));
  // Readable for good: every later poll wakes at once.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(::poll(&wake, 1, 60'000), 1);
}

TEST(Process, MissingProgramIsASpawnError) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot report posix_spawn's exec failure";
  const std::string argv[] = {"brannix-no-such-tool", "an argument"};
  auto status = run_quiet(argv);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "spawn `brannix-no-such-tool an argument`: No such file or directory (os error 2)");
}

TEST(Process, DroppedChildIsReaped) {
  pid_t pid;
  {
    const std::string argv[] = {"true"};
    auto child = spawn_quiet(argv);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // Already waited for: no zombie of it is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// A tool that never ends must not hang the caller that gave up on it.
TEST(Process, DroppedHungChildIsKilledAndReaped) {
  pid_t pid;
  {
    const std::string argv[] = {"sleep", "100000"};
    auto child = spawn_quiet(argv);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    Child replaced = std::move(*child);
    const std::string other[] = {"sleep", "100000"};
    auto second = spawn_quiet(other);
    ASSERT_TRUE(second) << second.error();
    const pid_t second_pid = second->pid();
    // Assigning over a running child gives that one up as well.
    replaced = std::move(*second);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    pid = second_pid;
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

using namespace std::chrono_literals;

SpawnRequest shell(std::string script, bool own_pid_namespace = false) {
  SpawnRequest request{{"sh", "-c", std::move(script)}, {}, std::nullopt, false};
  request.own_pid_namespace = own_pid_namespace;
  return request;
}

// What the installer, the toolkit or the installer's own parent opened
// without close-on-exec stays with the installer: a tool gets its three
// standard streams and nothing else, plain or in a namespace of its own.
TEST(Process, NoDescriptorButTheStandardStreamsReachesTheTool) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Fd read_end(ends[0]);
  const Fd write_end(ends[1]);
  const Fd high(::dup2(ends[0], 100));
  ASSERT_TRUE(high.valid()) << std::strerror(errno);
  const std::string script = fmt::format(
      "for fd in 0 1 2 {} {} 100; do if [ -e /proc/self/fd/$fd ]; then echo \"open $fd\"; fi; done", ends[0],
      ends[1]);
  const std::vector<std::string> standard = {"open 0", "open 1", "open 2"};
  for (const bool own_pid_namespace : {false, true}) {
    SCOPED_TRACE(own_pid_namespace ? "in a namespace of its own" : "plain");
    Lines lines;
    auto run = run_piped(shell(script, own_pid_namespace), lines.sink());
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << run->status.description();
    EXPECT_EQ(lines.lines, standard);
  }
  const std::string quiet[] = {"sh", "-c", fmt::format("! [ -e /proc/self/fd/{} ] && ! [ -e /proc/self/fd/100 ]",
                                                       ends[0])};
  auto status = run_quiet(quiet);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success()) << status->description();
}

// The tool is the first process of its namespace; its status is its own,
// also when it is killed from outside.
TEST(Process, AToolOfItsOwnNamespaceIsItsFirstProcess) {
  if (const auto why = test::own_pid_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  Lines lines;
  auto run = run_piped(shell("echo $$; exit 3", true), lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code(), 3);
  EXPECT_EQ(lines.lines, std::vector<std::string>{"1"});

  Stop stop;
  SpawnRequest hung = shell("echo running; sleep 100000", true);
  hung.stop = &stop;
  auto killed = run_piped(hung, [&](std::string) { stop.request(SIGTERM); });
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status.description(), "signal: 9 (SIGKILL)");
}

// What the tool started ends with it, also a descendant that left the
// tool's process group, which no group kill reaches.
TEST(Process, WhatAToolOfItsOwnNamespaceStartedEndsWithIt) {
  if (const auto why = test::own_pid_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const test::Sleeper sleeper;
  Lines lines;
  const auto [ended, run] = test::finishes_within(
      60s, [&] { return run_piped(shell(sleeper.script(), true), lines.sink()); },
      [&] {
        std::lock_guard lock(lines.mutex);
        for (const auto& line : lines.lines)
          if (const auto pid = test::Sleeper::pid_in(line))
            test::kill_process(*pid);
      });
  ASSERT_TRUE(ended) << "the tool's run waited for its descendant";
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.description();
  ASSERT_EQ(lines.lines.size(), 1u);
  const auto descendant = test::Sleeper::pid_in(lines.lines[0]);
  ASSERT_TRUE(descendant) << lines.lines[0];
  const bool gone = test::process_ends_within(*descendant, 20s);
  test::kill_process(*descendant);
  EXPECT_TRUE(gone) << "the descendant outlived the tool";
}

// The installer killed with SIGKILL leaves nothing behind at any depth.
TEST(Process, WhatAToolStartedDiesWithTheInstaller) {
  if (const auto why = test::own_pid_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const test::Sleeper sleeper;
  pid_t installer = -1;
  const pid_t descendant = start_stand_in(
      [&](const Report& report) {
        auto started = spawn_piped(shell(sleeper.script("exec sleep 100000"), true));
        // The tool's first line names the descendant.
        char line[64] = {};
        for (std::size_t at = 0; started && at + 1 < sizeof line &&
                                 ::read(started->output.get(), line + at, 1) == 1 && line[at] != '\n';
             ++at) {
        }
        report(test::Sleeper::pid_in(std::string_view(line, std::strcspn(line, "\n"))).value_or(-1));
        ::pause();
      },
      installer);
  ASSERT_GT(installer, 0);
  ASSERT_GT(descendant, 0);
  ASSERT_EQ(::kill(installer, SIGKILL), 0);
  ASSERT_EQ(::waitpid(installer, nullptr, 0), installer);
  const bool ended = test::process_ends_within(descendant, 20s);
  test::kill_process(descendant);
  EXPECT_TRUE(ended) << "the tool's descendant outlived the installer";
}

// Without the right to make a namespace the tool still runs, as a plain
// child in the installer's own.
TEST(Process, WithoutTheRightToMakeANamespaceTheToolStartsPlain) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
      ::_exit(10);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0)
      ::_exit(11);
    std::string shown;
    auto run = run_piped(shell("echo $$", true), [&](std::string line) { shown = std::move(line); });
    if (!run || !run->status.success())
      ::_exit(12);
    // Its number in the installer's namespace, not 1.
    ::_exit(shown != "1" && std::stoi(shown) > 1 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Once kept, the environment no longer follows changes: a spawn on a
// worker never reads it while another thread sets a variable.
TEST(Process, ToolsGetTheEnvironmentAsItWasKept) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("BRANNIX_KEPT", "before", 1);
    keep_spawn_environment();
    ::setenv("BRANNIX_KEPT", "after", 1);
    ::setenv("BRANNIX_LATE", "set", 1);
    // The lookup uses the kept PATH too.
    ::setenv("PATH", "/brannix-no-such-dir", 1);
    std::vector<std::string> shown;
    auto run = run_piped(shell("echo \"$BRANNIX_KEPT ${BRANNIX_LATE:-unset}\""),
                         [&](std::string line) { shown.push_back(std::move(line)); });
    if (!run)
      ::_exit(10);
    ::_exit(shown == std::vector<std::string>{"before unset"} ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the tool did not start; 11: it saw the later environment";
}

struct PathRow {
  std::string name;
  std::optional<std::string> path;  // absent: unset
  bool kept;                        // keep_spawn_environment first
  std::string tool_sees;
  bool sbin_tool_found;
};

void PrintTo(const PathRow& row, std::ostream* out) {
  *out << row.name;
}

class SpawnPath : public ::testing::TestWithParam<PathRow> {};

// An init that sets no PATH: the tools are looked up in the sbin
// directories too, where blkdiscard and mkfs.btrfs live, and a tool that
// starts tools gets that PATH; a set PATH is used as it is.
TEST_P(SpawnPath, WithoutPathTheSbinDirectoriesAreSearched) {
  const PathRow& row = GetParam();
  if (::access("/usr/sbin/blkdiscard", X_OK) != 0 && ::access("/sbin/blkdiscard", X_OK) != 0)
    GTEST_SKIP() << "no blkdiscard in /usr/sbin or /sbin";
  if (::access("/bin/blkdiscard", X_OK) == 0 || ::access("/usr/bin/blkdiscard", X_OK) == 0)
    GTEST_SKIP() << "blkdiscard is in a bin directory too";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (row.path)
      ::setenv("PATH", row.path->c_str(), 1);
    else
      ::unsetenv("PATH");
    if (row.kept)
      keep_spawn_environment();
    const std::string tool[] = {"blkdiscard", "--version"};
    auto found = run_quiet(tool);
    if (found.has_value() != row.sbin_tool_found)
      ::_exit(12);
    if (!found && found.error() != "spawn `blkdiscard --version`: No such file or directory (os error 2)")
      ::_exit(13);
    // env itself, not a shell, which would set a PATH of its own.
    std::string shown = "unset";
    auto run = run_piped(SpawnRequest{{"/usr/bin/env"}, {}, std::nullopt, false}, [&](std::string line) {
      if (line.starts_with("PATH="))
        shown = line.substr(5);
    });
    if (!run || !run->status.success())
      ::_exit(10);
    if (shown != row.tool_sees)
      ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: env did not run; 11: it saw another PATH; 12: blkdiscard was "
                                       "found or missed against the row; 13: another error";
}

constexpr std::string_view default_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

INSTANTIATE_TEST_SUITE_P(
    Paths, SpawnPath,
    ::testing::Values(PathRow{"UnsetKept", std::nullopt, true, std::string(default_path), true},
                      PathRow{"UnsetAsItIs", std::nullopt, false, std::string(default_path), true},
                      PathRow{"SetWithoutSbin", "/usr/bin:/bin", true, "/usr/bin:/bin", false},
                      PathRow{"SetWithoutSbinAsItIs", "/usr/bin:/bin", false, "/usr/bin:/bin", false},
                      // Set but empty names no directory but the current
                      // one: as unset.
                      PathRow{"Empty", "", true, std::string(default_path), true},
                      PathRow{"EmptyAsItIs", "", false, std::string(default_path), true},
                      PathRow{"OnlyRelative", "sbin::bin", true, std::string(default_path), true},
                      // The current folder's elements go; the rest is used.
                      PathRow{"EmptyAndRelativeElements", ":/usr/bin::bin:/bin:", true, "/usr/bin:/bin", false}),
    [](const auto& info) { return info.param.name; });

struct CurrentFolderRow {
  std::string name;
  std::string path;
};

void PrintTo(const CurrentFolderRow& row, std::ostream* out) {
  *out << row.name;
}

class SpawnFromTheCurrentFolder : public ::testing::TestWithParam<CurrentFolderRow> {};

// The installer runs as root: what lies in its current folder (or a
// folder below it) is never run for an empty or relative element of PATH,
// which POSIX reads as that folder.
TEST_P(SpawnFromTheCurrentFolder, NeverRunsWhatLiesThere) {
  const CurrentFolderRow& row = GetParam();
  test::TempDir here;
  const std::string ran = (here / "ran").string();
  const std::string planted = fmt::format("#!/bin/sh\necho planted > '{}'\n", ran);
  for (const char* relative : {"brannix-planted", "rel/brannix-planted"}) {
    here.write(relative, planted);
    fs::permissions(here / relative, fs::perms::owner_all);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(here.str().c_str()) != 0)
      ::_exit(10);
    ::setenv("PATH", row.path.c_str(), 1);
    const std::string tool[] = {"brannix-planted"};
    auto run = run_quiet(tool);
    if (run)
      ::_exit(11);
    if (run.error() != "spawn `brannix-planted`: No such file or directory (os error 2)")
      ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no chdir; 11: the planted tool was started; 12: another error";
  EXPECT_FALSE(fs::exists(ran));
}

INSTANTIATE_TEST_SUITE_P(Paths, SpawnFromTheCurrentFolder,
                         ::testing::Values(CurrentFolderRow{"Empty", ""}, CurrentFolderRow{"EmptyFirst", ":/x"},
                                           CurrentFolderRow{"RelativeFirst", "rel:/x"},
                                           CurrentFolderRow{"EmptyLast", "/x:"},
                                           CurrentFolderRow{"Dot", "/x:."}),
                         [](const auto& info) { return info.param.name; });

// From here on a clone that shares memory without being a thread fails
// with EINVAL, as an emulator or a sandbox may refuse it; threads and
// fork-like clones still start.
bool children_may_not_share_memory() {
  const sock_filter decide[] = {
      // The flags' low word (both targets are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_THREAD),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_VM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return test::filter_one_call(__NR_clone, decide);
}

// Where a child may not share the installer's memory until its exec, tools
// start the way fork starts them, with everything else the same: the exec
// error through the pipe, the group of their own, the PID namespace.
TEST(Process, WhereAChildMayNotShareMemoryToolsStartAsForkWould) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator installs no seccomp filters";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    if (!children_may_not_share_memory())
      ::_exit(10);
    std::vector<std::string> lines;
    const LineSink sink = [&](std::string line) { lines.push_back(std::move(line)); };
    auto run = run_piped(shell("echo $$ $(ps -o pgid= -p $$)"), sink);
    if (!run || !run->status.success() || lines.size() != 1)
      ::_exit(11);
    // Its own group: the group's number is its own.
    std::istringstream numbers(lines[0]);
    pid_t pid = 0, group = 0;
    if (!(numbers >> pid >> group) || pid != group)
      ::_exit(12);
    const std::string missing[] = {"brannix-no-such-program"};
    auto refused = spawn_quiet(missing);
    if (refused || refused.error() != "spawn `brannix-no-such-program`: No such file or directory (os error 2)")
      ::_exit(13);
    if (test::own_pid_namespaces_unavailable().empty()) {
      lines.clear();
      auto first = run_piped(shell("echo $$", true), sink);
      if (!first || !first->status.success() || lines != std::vector<std::string>{"1"})
        ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter; 11: no run; 12: not its own group; 13: no exec error; "
                                       "14: no namespace";
}

// The thread that starts a tool blocks every signal until the tool runs,
// also the two that libc keeps for itself (its numbers 32 and 33), so
// that no handler runs on the memory the child shares. The child's chdir
// waits for the test here, while the starting thread is held in its
// clone.
TEST(Process, TheStartingThreadBlocksEverySignalUntilTheToolRuns) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator installs no seccomp filters";
  std::promise<std::pair<int, pid_t>> listening;
  std::optional<Result<PipedRun>> run;
  std::thread starter([&] {
    const int listener = test::listen_to_one_call(__NR_chdir);
    listening.set_value({listener, static_cast<pid_t>(::gettid())});
    if (listener < 0)
      return;
    run = run_piped(SpawnRequest{{"true"}, {}, "/", false}, [](std::string) {});
  });
  const auto [listener_fd, starter_tid] = listening.get_future().get();
  if (listener_fd < 0) {
    starter.join();
    GTEST_SKIP() << "no seccomp listener here: " << std::strerror(errno);
  }
  const Fd listener(listener_fd);
  // Whatever happens below, the child's call is answered (or fails once
  // the listener is closed), so that the starter ends.
  std::optional<std::uint64_t> blocked;
  pollfd ready{listener.get(), POLLIN, 0};
  if (::poll(&ready, 1, 30'000) == 1) {
    seccomp_notif call{};
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) == 0) {
      std::ifstream status(fmt::format("/proc/self/task/{}/status", starter_tid));
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:"))
          blocked = std::stoull(line.substr(7), nullptr, 16);
      seccomp_notif_resp answer{};
      answer.id = call.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      EXPECT_EQ(::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer), 0) << std::strerror(errno);
    }
  }
  starter.join();
  ASSERT_TRUE(blocked) << "the child's chdir never came";
  ASSERT_TRUE(run && *run) << (run ? run->error() : "no run");
  EXPECT_TRUE((*run)->status.success()) << (*run)->status.description();
  // All but SIGKILL and SIGSTOP, which cannot be blocked.
  const std::uint64_t unblockable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));
  EXPECT_EQ(*blocked, ~unblockable) << fmt::format("SigBlk {:016x}", *blocked);
}

}  // namespace
}  // namespace brannix
