/*
 * Turns SIGHUP, SIGINT and SIGTERM into calls on one thread. set_signal_policy blocks them before
 * other threads start. SignalThread then reads them from a signalfd, polling it beside an eventfd
 * that its destructor writes to end the loop. The policy must be set first: a thread started
 * without the mask could still take these signals the usual way.
 */
#include "signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"

namespace brannix {

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGHUP, SIGINT, SIGTERM})
    sigaddset(&set, number);
  return set;
}

void set_signal_policy() {
  const sigset_t set = taken_signals();
  // pthread_sigmask returns the error number instead of setting errno, hence os_error_text(error).
  const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  must(error == 0, fmt::format("block the taken signals: {}", os_error_text(error)));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
    die(errno_message("ignore SIGPIPE"));
}

SignalThread::SignalThread(std::function<void(int)> handler) : handler_(std::move(handler)) {
  const sigset_t set = taken_signals();
  signals_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_)
    die(errno_message("signalfd"));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_)
    die(errno_message("eventfd"));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    die(fmt::format("start the signal thread: {}", error.what()));
  }
}

SignalThread::~SignalThread() {
  const std::uint64_t one = 1;
  // An eventfd write is always 8 bytes, and any nonzero count wakes the poll; a short or failed
  // write stops the program.
  const bool told = ::write(stop_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  must(told, told ? "" : errno_message("stop the signal thread"));
  thread_.join();
}

void SignalThread::run() {
  for (;;) {
    pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno != EINTR)
        die(errno_message("signal thread: poll"));
      continue;
    }
    // The stop event is checked before the signalfd, so a signal that arrives together with it
    // stays pending.
    if ((ready[1].revents & POLLIN) != 0)
      return;
    if ((ready[0].revents & POLLIN) == 0)
      continue;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals_.get(), &info, sizeof info);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got != static_cast<ssize_t>(sizeof info))
      die(errno_message("signal thread: read"));
    handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace brannix
