#pragma once

// A tool's output, read line by line while it runs, so that the tool never
// blocks on a full pipe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/fd.hpp"

namespace brannix {

class Child;

// Receives one output line, possibly on a thread other than the caller's.
using LineSink = std::function<void(std::string)>;

inline constexpr std::size_t output_buffer_size = 8 * 1024;
// Longer lines are cut there (at a character boundary) and marked; the
// rest of such a line is read and dropped.
inline constexpr std::size_t output_line_limit = 4 * 1024;
inline constexpr std::string_view output_line_cut_marker = "… (line cut)";

// How long the output of a child that has exited is still read: what its
// leftovers still hold open is closed then.
inline constexpr std::chrono::milliseconds output_drain_time{1000};

// Copies a child's two output streams into one sink as they come: each
// line without its line break (a carriage return before it removed too);
// a last line without a break counts; invalid UTF-8 becomes U+FFFD. A
// stream ends at its end or its first read error, which is dropped. With
// `watched`, the copy also ends once that child has exited: what is left
// of its process group is killed, and the streams are read for at most
// output_drain_time more, so that a descendant holding them open cannot
// hold the step. The child must not be reaped before the copy has ended.
void copy_child_output(Fd output, Fd errors, const LineSink& sink, const Child* watched = nullptr);

// copy_child_output on a thread of its own. finish() (or the destructor)
// waits until it has ended.
class OutputCapture {
 public:
  OutputCapture(Fd output, Fd errors, LineSink sink, const Child* watched = nullptr);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  void finish();

 private:
  LineSink sink_;
  std::thread reader_;
};

}  // namespace brannix
