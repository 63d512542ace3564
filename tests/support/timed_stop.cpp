#include "support/timed_stop.hpp"

#include <sys/syscall.h>

#include <fstream>
#include <string>
#include <thread>

namespace brannix::test {

namespace {

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// The system call a sleeping thread is in ("7 0x…" on x86-64; "running"
// while it runs), or, where an emulator runs this program and the kernel
// numbers the host's calls, the kernel function it sleeps in
// ("poll_schedule_timeout").
bool in_poll(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  const std::string call = first_word(task + "/syscall");
#ifdef SYS_poll
  if (call == std::to_string(SYS_poll))
    return true;
#endif
  if (call == std::to_string(SYS_ppoll))
    return true;
  return call != "running" && first_word(task + "/wchan").find("poll") != std::string::npos;
}

}  // namespace

bool wait_until_polling(pid_t thread, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // No event tells that a thread went to sleep: look every few
  // milliseconds.
  while (!in_poll(thread)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brannix::test
