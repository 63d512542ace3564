// brannix-exit-status [--watch PID] DIR -- PROGRAM [ARGUMENT]...: runs the
// program as its child and, once the child has ended, writes how it ended
// to DIR/end ("exit N" or "signal N"). The child's process id goes to
// DIR/pid first. The tmux tests start programs through it because tmux
// does not always record a pane's exit status; both files appear whole
// (written, then renamed), so a reader never sees half a line.
//
// It stays in the terminal's foreground group beside its child: Ctrl+C and
// the like reach the child directly and are ignored here; a hang-up or a
// SIGTERM sent to this process is passed on to the child, which then ends
// as it would have on its own.
//
// With --watch, the session ends with process PID (the test that started
// it), however that ends: a watcher of its own session waits for PID and
// for the tmux server (this process's parent); when PID is gone first, it
// ends the server, then whatever of the pane's process group outlives the
// hang-up, and removes DIR. A test that is killed (a timeout) leaves no
// server and no program behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "helper_arguments.hpp"

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int signal_number) {
  if (child_pid > 0)
    ::kill(child_pid, signal_number);
}

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "brannix-exit-status: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(125);
}

void write_whole(const std::string& directory, const char* name, const std::string& text) {
  const std::string path = directory + "/" + name;
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    die("open " + partial);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      die("write " + partial);
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    die("close " + partial);
  if (::rename(partial.c_str(), path.c_str()) != 0)
    die("rename " + partial);
}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(signal_number, &action, nullptr) != 0)
    die("sigaction");
}

int open_process(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether a process group still exists.
bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether the process of a pidfd has ended (its pidfd is readable).
bool has_ended(int process) {
  pollfd ended = {process, POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

// Through the pidfd, never by number: once the process has ended its
// number may be another's.
void send_signal(int process, int signal_number) {
  ::syscall(SYS_pidfd_send_signal, process, signal_number, nullptr, 0);
}

// Polls until `done` holds or `limit` has passed.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The watcher's whole life: it returns only to end.
void watch(int test, int server_process, pid_t group, const std::string& directory) {
  pollfd ended[2] = {{test, POLLIN, 0}, {server_process, POLLIN, 0}};
  while (::poll(ended, 2, -1) < 0) {
    if (errno != EINTR)
      return;
  }
  // The server went first: the test ended the session itself.
  if ((ended[0].revents & POLLIN) == 0)
    return;
  // Its end hangs the pane up; what survives that within the time the
  // test support gives it is killed.
  send_signal(server_process, SIGTERM);
  using namespace std::chrono_literals;
  if (!wait_until([&] { return !exists(-group); }, 5s))
    ::kill(-group, SIGKILL);
  if (!wait_until([&] { return has_ended(server_process); }, 5s))
    send_signal(server_process, SIGKILL);
  wait_until([&] { return !exists(-group) && has_ended(server_process); }, 10s);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// Starts the watcher of `test` (a pidfd) in a session of its own, so that
// the pane's hang-up does not reach it, with no descriptor on the pane's
// terminal, so that it keeps nothing of the pane open.
void start_watcher(int test, const std::string& directory) {
  const pid_t server = ::getppid();
  const int server_process = open_process(server);
  if (server_process < 0)
    die("pidfd_open of the tmux server");
  const pid_t group = ::getpgrp();
  const pid_t watcher = ::fork();
  if (watcher < 0)
    die("fork");
  if (watcher > 0) {
    ::close(server_process);
    return;
  }
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd)
    ::dup2(null, fd);
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    ::signal(signal_number, SIG_IGN);
  watch(test, server_process, group, directory);
  ::_exit(0);
}

std::optional<pid_t> process_number(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view usage =
      "usage: brannix-exit-status [--watch PID] DIR -- PROGRAM [ARGUMENT]...\n"
      "  runs PROGRAM and writes its pid to DIR/pid and how it ended to DIR/end\n"
      "  --watch PID  once process PID has ended, ends the tmux server this runs\n"
      "               under and the pane's programs, and removes DIR\n";
  int at = 1;
  std::optional<pid_t> watched;
  if (argc > 2 && std::string_view(argv[1]) == "--watch") {
    watched = process_number(argv[2]);
    if (!watched) {
      std::fprintf(stderr, "brannix-exit-status: not a process id: %s\n", argv[2]);
      std::fputs(usage.data(), stderr);
      return 125;
    }
    at = 3;
  }
  // Only DIR: what follows "--" is the program's.
  if (const auto answered = brannix::test::answer_arguments({argv + at, argc > at ? 1u : 0u}, 1,
                                                            "brannix-exit-status", usage, 125))
    return *answered;
  if (argc < at + 3 || std::string_view(argv[at + 1]) != "--") {
    std::fputs(usage.data(), stderr);
    return 125;
  }
  const std::string directory = argv[at];
  char** program = argv + at + 2;
  if (watched) {
    const int test = open_process(*watched);
    if (test < 0 && errno != ESRCH)
      die("pidfd_open of the watched process");
    // Gone already: the session ends at once.
    if (test < 0) {
      ::kill(::getppid(), SIGTERM);
      return 125;
    }
    start_watcher(test, directory);
    ::close(test);
  }

  // Held back until the child's id is known, so none is lost or reaches
  // this process with its default action in between.
  sigset_t passed, previous;
  ::sigemptyset(&passed);
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
    ::sigaddset(&passed, signal_number);
  if (::sigprocmask(SIG_BLOCK, &passed, &previous) != 0)
    die("sigprocmask");

  const pid_t child = ::fork();
  if (child < 0)
    die("fork");
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::execvp(program[0], program);
    std::fprintf(stderr, "brannix-exit-status: %s: %s\n", program[0], std::strerror(errno));
    ::_exit(127);
  }
  child_pid = child;
  set_handler(SIGHUP, pass_on);
  set_handler(SIGTERM, pass_on);
  set_handler(SIGINT, SIG_IGN);
  set_handler(SIGQUIT, SIG_IGN);
  if (::sigprocmask(SIG_SETMASK, &previous, nullptr) != 0)
    die("sigprocmask");
  write_whole(directory, "pid", std::to_string(child) + "\n");

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      die("waitpid");
  }
  if (WIFSIGNALED(status)) {
    write_whole(directory, "end", "signal " + std::to_string(WTERMSIG(status)) + "\n");
    return 128 + WTERMSIG(status);
  }
  write_whole(directory, "end", "exit " + std::to_string(WEXITSTATUS(status)) + "\n");
  return WEXITSTATUS(status);
}
