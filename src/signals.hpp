#pragma once

// The signals that stop or hang up the installer are events of the
// program, never its end: they are blocked in every thread (the entry
// point blocks them before the first thread starts, and threads inherit
// the mask), and one thread takes them from a signalfd and hands each on.
// The terminal toolkit's own handlers for them therefore never run.

#include <signal.h>

#include <functional>
#include <thread>

#include "core/base/fd.hpp"

namespace brannix {

// SIGHUP, SIGINT and SIGTERM.
[[nodiscard]] sigset_t stop_signals();

// Blocks the stop signals in the calling thread, and so in every thread
// it starts from then on. Signals that arrive meanwhile stay pending for
// the signal thread.
void block_stop_signals();

// The one thread that takes the stop signals, each handed to `handler` on
// that thread in the order they came. The destructor stops and joins it;
// signals after that stay pending.
class SignalThread {
 public:
  explicit SignalThread(std::function<void(int)> handler);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void run();

  std::function<void(int)> handler_;
  Fd signals_;
  Fd stop_;
  std::thread thread_;
};

}  // namespace brannix
