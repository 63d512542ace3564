#pragma once

// An InstallSink that records every line and progress value, for tests of
// the install steps. Thread-safe: the command runner's readers log from
// their own threads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/sink.hpp"

namespace brannix::test {

class RecordingSink final : public InstallSink {
 public:
  void log(std::string line) override;
  void set_progress(float fraction) override;

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::vector<float> progress() const;
  // The lines that begin with `prefix`, in order.
  [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const;
  // Whether a line equals `line`.
  [[nodiscard]] bool has_line(std::string_view line) const;
  // Waits (at most `timeout`) until a line begins with `prefix`; whether
  // one did.
  [[nodiscard]] bool wait_for_line_starting(std::string_view prefix,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::vector<std::string> lines_;
  std::vector<float> progress_;
};

// The installer ignores SIGPIPE for its whole life, so a write into a pipe
// whose reader is gone is an error value; a test program of the command
// runner must do the same. Returns true, for a namespace-scope constant.
bool ignore_sigpipe();

}  // namespace brannix::test
