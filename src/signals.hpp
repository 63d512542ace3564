#pragma once

// The signals that stop or hang up the installer are events of the
// program, never its end: they are blocked in every thread (the entry
// point sets the signal policy before the first thread starts, and
// threads inherit the mask), and one thread takes them from a signalfd and
// hands each on. The terminal toolkit's own handlers for them therefore
// never run.

#include <signal.h>

#include <functional>
#include <thread>

#include "core/base/fd.hpp"

namespace brannix {

// The signals the signal thread takes: SIGHUP (a hang-up), SIGINT and
// SIGTERM (stops).
[[nodiscard]] sigset_t taken_signals();

// The process's signal policy, set once before any thread starts: the
// taken signals blocked in the calling thread, and so in every thread it
// starts from then on (signals that arrive meanwhile stay pending for the
// signal thread), and SIGPIPE ignored, so that a child that closes its
// end of a pipe never ends the installer (children get it back at its
// default).
void set_signal_policy();

// The one thread that takes the taken signals, each handed to `handler`
// on that thread in the order they came. The destructor stops and joins
// it; signals after that stay pending.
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
