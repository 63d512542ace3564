#pragma once

// Where the install's steps send their log lines and progress. In the
// program this is the Controller (each call is one state update that every
// listener sees); tests record the calls. Steps may call it from the
// command runner's reader threads, so an implementation must be
// thread-safe.

#include <string>

#include "core/base/result.hpp"

namespace brannix {

class Stop;
struct Options;

class InstallSink {
 public:
  virtual ~InstallSink() = default;
  virtual void log(std::string line) = 0;
  // A fraction of the whole run; the receiver clamps it to 0..1.
  virtual void set_progress(float fraction) = 0;
};

// What every step is handed: the run's options (dry-run above all), the
// sink and the run's stop.
struct InstallContext {
  const Options& options;
  InstallSink& sink;
  // Once it was requested, no step starts and the running tool is killed.
  // The clean-up (unmounting) runs without it.
  Stop* stop = nullptr;

  [[nodiscard]] bool dry_run() const;
  void log(std::string line) const { sink.log(std::move(line)); }
  // "interrupted by signal {}" once the stop was requested, recorded as
  // work the stop ended (Stop::end_work_if_requested).
  [[nodiscard]] Result<void> end_work_if_stopped() const;
  // This run without its stop, for the clean-up that has to follow it;
  // with `bound`, the clean-up's own stop.
  [[nodiscard]] InstallContext for_cleanup(Stop* bound = nullptr) const { return {options, sink, bound}; }
};

}  // namespace brannix
