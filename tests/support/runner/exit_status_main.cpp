// brannix-exit-status DIR -- PROGRAM [ARGUMENT]...: runs the program as its
// child and, once the child has ended, writes how it ended to DIR/end
// ("exit N" or "signal N"). The child's process id goes to DIR/pid first.
// The tmux tests start programs through it because tmux does not always
// record a pane's exit status; both files appear whole (written, then
// renamed), so a reader never sees half a line.
//
// It stays in the terminal's foreground group beside its child: Ctrl+C and
// the like reach the child directly and are ignored here; a hang-up or a
// SIGTERM sent to this process is passed on to the child, which then ends
// as it would have on its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view usage =
      "usage: brannix-exit-status DIR -- PROGRAM [ARGUMENT]...\n"
      "  runs PROGRAM and writes its pid to DIR/pid and how it ended to DIR/end\n";
  // Only DIR: what follows "--" is the program's.
  if (const auto answered =
          brannix::test::answer_arguments({argv + 1, argc > 1 ? 1u : 0u}, 1, "brannix-exit-status", usage, 125))
    return *answered;
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fputs(usage.data(), stderr);
    return 125;
  }
  const std::string directory = argv[1];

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
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "brannix-exit-status: %s: %s\n", argv[3], std::strerror(errno));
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
