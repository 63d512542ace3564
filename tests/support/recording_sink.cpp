/*
 * Records install log lines and progress values under one mutex, so reader threads may log while a
 * test takes copies or waits. log notifies the condition variable only after releasing the lock.
 * wait_for_line_starting checks every recorded line, so a line logged before the wait began also
 * counts.
 */
#include "support/recording_sink.hpp"

#include <signal.h>

#include <algorithm>

namespace brannix::test {

void RecordingSink::log(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  logged_.notify_all();
}

void RecordingSink::set_progress(float fraction) {
  std::lock_guard lock(mutex_);
  progress_.push_back(fraction);
}

std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<float> RecordingSink::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::vector<std::string> RecordingSink::lines_starting(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (line.starts_with(prefix))
      out.push_back(line);
  return out;
}

bool RecordingSink::has_line(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool RecordingSink::wait_for_line_starting(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait and after every wake, so spurious wakes are
  // harmless.
  return logged_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  });
}

// The return value exists only to initialize a constant; the result of the signal call is not
// checked.
bool ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace brannix::test
