#include "core/base/output_copy.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/spawn.hpp"
#include "core/base/text.hpp"

namespace brannix {

namespace {

using Clock = std::chrono::steady_clock;

// How often a child without an exit event is looked at while its output
// is copied.
constexpr std::chrono::milliseconds exit_poll_interval{100};

// Cuts a long line at a character boundary and marks it.
std::string cut_line(std::string line) {
  std::size_t end = output_line_limit;
  // Step back over continuation bytes so no character is split.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++back)
    --end;
  line.resize(end);
  std::string shown = from_utf8_lossy(line);
  shown += output_line_cut_marker;
  return shown;
}

// One line being gathered: at most one byte past the limit is kept, so
// that a carriage return right after a full-length line is still seen.
class LineBuffer {
 public:
  void add(std::string_view bytes) {
    if (overflow_)
      return;
    const std::size_t room = output_line_limit + 1 - line_.size();
    if (bytes.size() > room) {
      line_.append(bytes.substr(0, room));
      overflow_ = true;
      return;
    }
    line_.append(bytes);
  }

  [[nodiscard]] bool empty() const { return line_.empty() && !overflow_; }

  std::string take(bool ended_by_break) {
    std::string line = std::exchange(line_, {});
    const bool overflow = std::exchange(overflow_, false);
    if (ended_by_break && !overflow && !line.empty() && line.back() == '\r')
      line.pop_back();
    if (overflow || line.size() > output_line_limit)
      return cut_line(std::move(line));
    return from_utf8_lossy(line);
  }

 private:
  std::string line_;
  bool overflow_ = false;
};

// The lines of one stream, as its bytes come.
class StreamLines {
 public:
  void add(std::string_view bytes, const LineSink& sink) {
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
      line_.add(bytes.substr(0, end));
      sink(line_.take(true));
    }
    line_.add(bytes);
  }

  // The stream's end: a last line without a break counts.
  void end(const LineSink& sink) {
    if (!line_.empty())
      sink(line_.take(false));
  }

 private:
  LineBuffer line_;
};

struct OutputStream {
  Fd fd;
  StreamLines lines;
};

// One read of a stream that poll found ready; its end or a read error
// ends it.
void read_ready(OutputStream& stream, std::vector<char>& buffer, const LineSink& sink) {
  ssize_t count;
  do {
    count = ::read(stream.fd.get(), buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  if (count > 0) {
    stream.lines.add(std::string_view(buffer.data(), static_cast<std::size_t>(count)), sink);
    return;
  }
  stream.lines.end(sink);
  stream.fd.reset();
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

void copy_child_output(Fd output, Fd errors, const LineSink& sink, const Child* watched) {
  std::array<OutputStream, 2> streams{OutputStream{std::move(output), {}}, OutputStream{std::move(errors), {}}};
  std::vector<char> buffer(output_buffer_size);
  const int exit_event = watched != nullptr ? watched->exit_event() : -1;
  // Set once the watched child has exited.
  std::optional<Clock::time_point> drained_by;
  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<OutputStream*, 2> polled{};
    nfds_t count = 0;
    for (OutputStream& stream : streams)
      if (stream.fd) {
        polled[count] = &stream;
        fds[count++] = {stream.fd.get(), POLLIN, 0};
      }
    const nfds_t stream_count = count;
    if (stream_count == 0)
      break;
    const bool watching = watched != nullptr && !drained_by;
    if (watching && exit_event >= 0)
      fds[count++] = {exit_event, POLLIN, 0};
    int timeout = -1;
    if (drained_by)
      timeout = milliseconds_until(*drained_by);
    else if (watching && exit_event < 0)
      timeout = static_cast<int>(exit_poll_interval.count());
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    for (nfds_t i = 0; i < stream_count; ++i)
      if (fds[i].revents != 0)
        read_ready(*polled[i], buffer, sink);
    const bool has_exited = exit_event >= 0 ? count > stream_count && fds[stream_count].revents != 0
                                            : watching && watched->exited();
    if (watching && has_exited) {
      // What the child left running in its group goes with it; what left
      // the group gets a moment to finish its last lines.
      watched->end_group();
      drained_by = Clock::now() + output_drain_time;
    }
    if (drained_by && Clock::now() >= *drained_by)
      break;
  }
  for (OutputStream& stream : streams)
    if (stream.fd) {
      stream.lines.end(sink);
      stream.fd.reset();
    }
}

OutputCapture::OutputCapture(Fd output, Fd errors, LineSink sink, const Child* watched) : sink_(std::move(sink)) {
  try {
    reader_ = std::thread([this, output = std::move(output), errors = std::move(errors), watched]() mutable {
      copy_child_output(std::move(output), std::move(errors), sink_, watched);
    });
  } catch (const std::system_error& error) {
    die(fmt::format("cannot start an output reader thread: {}", error.what()));
  }
}

OutputCapture::~OutputCapture() {
  finish();
}

void OutputCapture::finish() {
  if (reader_.joinable())
    reader_.join();
}

}  // namespace brannix
