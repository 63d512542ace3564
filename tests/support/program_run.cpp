/*
 * Runs a spawned program until it ends or a deadline passes, draining its standard output and
 * error through poll so a full pipe never stalls it, and keeping at most 1 MiB of each. Once both
 * pipes close, it waits for the process itself through a pidfd within the same deadline, and only
 * then collects its exit status. At the deadline it returns what it has read with no status.
 */
#include "support/program_run.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/os_error.hpp"

namespace brannix::test {

namespace {

// 1 MiB per stream; bytes past this are still read, then dropped.
constexpr std::size_t kept_bytes = 1 << 20;

}  // namespace

Result<ProgramRun> run_program(const SpawnRequest& request, std::chrono::milliseconds timeout) {
  PipedChild piped = TRY(spawn_piped(request));
  // Closes our end of standard input at once, so a program that reads it sees end of file.
  piped.input.reset();
  ProgramRun run;
  std::array<Fd*, 2> streams = {&piped.output, &piped.errors};
  std::array<std::string*, 2> kept = {&run.output, &run.errors};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (piped.output.valid() || piped.errors.valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return run;  // the Child's destructor kills it
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < streams.size(); ++i)
      fds[i] = {streams[i]->valid() ? streams[i]->get() : -1, POLLIN, 0};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // On EINTR, ready is negative, so the read loop is skipped and poll runs again with the time
    // left.
    if (ready < 0 && errno != EINTR)
      return fail(errno_message("poll"));
    for (std::size_t i = 0; ready > 0 && i < streams.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      // End of file or a read error closes that stream; the outer loop ends once both are closed.
      if (got <= 0) {
        streams[i]->reset();
        continue;
      }
      // Space left under the cap, never below zero: with 1048000 bytes kept and 8192 read, 576 are
      // appended and the rest dropped.
      const std::size_t room = kept_bytes - std::min(kept_bytes, kept[i]->size());
      kept[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  // The streams may close before the program ends: wait for its end as an
  // event, within the same deadline.
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, piped.child.pid(), 0)));
  if (!ended)
    return fail(errno_message("pidfd_open"));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return run;
    pollfd fd{ended.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0)
      break;
    if (ready < 0 && errno != EINTR)
      return fail(errno_message("poll"));
  }
  // The pidfd has reported the end, so this wait does not block.
  run.status = TRY(piped.child.wait());
  return run;
}

}  // namespace brannix::test
