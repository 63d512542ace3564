#include "support/timed_stop.hpp"

#include <sys/syscall.h>

#include <cstdint>
#include <fstream>
#include <sstream>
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

// Whether a connection whose remote end is `port` (a client of a server
// there) holds received bytes nobody read yet, in the kernel's table
// ("sl local rem st tx_queue:rx_queue …", addresses and queues in hex).
bool unread_from(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues))
        continue;
      const auto colon = remote.rfind(':');
      const auto split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos)
        continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && std::stoul(queues.substr(split + 1), nullptr, 16) != 0)
        return true;
    }
  }
  return false;
}

}  // namespace

bool wait_until_read_all(pid_t thread, std::uint16_t port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!in_poll(thread) || unread_from(port)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
