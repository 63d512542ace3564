// brannix-installer-look: the installer's look for another live installer
// (another_live_installer), run from a program of its own, so that a test
// can start copies, links and replacements of one executable file beside
// it and see what the look counts.
//
//   brannix-installer-look look          prints the number found, or "none"
//   brannix-installer-look look-beside-child
//                                        the same, while a child of its own
//                                        that has not exec'd (it runs this
//                                        executable) lives
//   brannix-installer-look wait          waits until its standard input
//                                        ends (at most a minute)

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/removable/process_scan.hpp"

namespace {

// Until standard input ends or the bound passes.
void wait_for_input_end() {
  char buffer[256];
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, 60000);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return;
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0 && !(got < 0 && errno == EINTR))
      return;
  }
}

std::string look() {
  const auto found = brannix::another_live_installer();
  return found ? std::to_string(*found) : "none";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "wait") {
    wait_for_input_end();
    return 0;
  }
  if (mode == "look") {
    std::printf("%s\n", look().c_str());
    return 0;
  }
  if (mode == "look-beside-child") {
    int held[2];
    if (::pipe2(held, O_CLOEXEC) != 0)
      return 1;
    const pid_t child = ::fork();
    if (child < 0)
      return 1;
    if (child == 0) {
      ::close(held[1]);
      char byte;
      while (::read(held[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(held[0]);
    const std::string found = look();
    ::close(held[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::printf("%s\n", found.c_str());
    return 0;
  }
  std::fputs("usage: brannix-installer-look look | look-beside-child | wait\n", stderr);
  return 2;
}
