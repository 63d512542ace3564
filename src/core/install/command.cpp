#include "core/install/command.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/archive/zstd_reader.hpp"
#include "core/base/os_error.hpp"
#include "core/base/saturating.hpp"
#include "core/fetch/fetch.hpp"
#include "core/install/progress.hpp"
#include "core/menu/origin.hpp"
#include "core/base/text.hpp"

namespace brannix {

namespace {

constexpr std::size_t read_chunk = 8192;

// Where a cut may fall: never inside a UTF-8 sequence.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t at = std::min(limit, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}

}  // namespace

std::string command_line(const Command& command) {
  std::string line = from_utf8_lossy(command.program);
  for (const auto& argument : command.arguments) {
    line.push_back(' ');
    line += from_utf8_lossy(argument);
  }
  return line;
}

std::string exit_status_text(const ExitStatus& status) {
  if (const auto code = status.code())
    return fmt::format("exit status: {}", *code);
  if (const auto number = status.signal()) {
    const char* name = ::sigabbrev_np(*number);
    const std::string named = name ? fmt::format(" (SIG{})", name) : std::string();
    return fmt::format("signal: {}{}{}", *number, named, status.core_dumped() ? " (core dumped)" : "");
  }
  return "exit status: unknown";
}

void OutputLines::feed(const char* bytes, std::size_t size) {
  std::string_view rest(bytes, size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    // Two bytes beyond the limit tell a cut line from one of exactly the
    // limit followed by "\r".
    const std::size_t room = kept_line_bytes - std::min(line_.size(), kept_line_bytes);
    line_.append(piece.substr(0, room));
    if (piece.size() > room)
      dropped_ = true;
    if (end == std::string_view::npos)
      return;
    emit(true);
    rest.remove_prefix(end + 1);
  }
}

void OutputLines::finish() {
  if (!line_.empty() || dropped_)
    emit(false);
}

void OutputLines::emit(bool ended) {
  if (ended && !dropped_ && line_.ends_with('\r'))
    line_.pop_back();
  if (dropped_ || line_.size() > max_output_line) {
    line_.resize(cut_point(line_, max_output_line));
    line_ = from_utf8_lossy(line_);
    line_ += cut_line_marker;
  } else {
    line_ = from_utf8_lossy(line_);
  }
  sink_.log(std::move(line_));
  line_.clear();
  dropped_ = false;
}

OutputCapture::OutputCapture(InstallSink& sink, Fd output, Fd error) {
  auto reader = [&sink](Fd stream) {
    OutputLines lines(sink);
    char buffer[read_chunk];
    for (;;) {
      const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      // The end, or a read error: either ends this stream's copy.
      if (n <= 0)
        break;
      lines.feed(buffer, static_cast<std::size_t>(n));
    }
    lines.finish();
  };
  if (output)
    output_ = std::thread(reader, std::move(output));
  if (error)
    error_ = std::thread(reader, std::move(error));
}

void OutputCapture::join() {
  if (output_.joinable())
    output_.join();
  if (error_.joinable())
    error_.join();
}

namespace {

std::vector<std::string> argv_of(const Command& command) {
  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  return argv;
}

Result<void> exited_well(const std::string& line, Result<ExitStatus> status) {
  if (!status)
    return fail(std::move(status).error());
  if (!status->success())
    return fail(fmt::format("`{}` exited with {}", line, exit_status_text(*status)));
  return {};
}

Result<void> write_input(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(os_error_text(errno));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> run_command(const InstallContext& context, const Command& command) {
  const std::string line = command_line(command);
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] {}", line));
    return {};
  }
  context.log(fmt::format("$ {}", line));
  const auto argv = argv_of(command);
  PipedChild child = TRY(spawn_piped(argv, false, command.environment));
  {
    OutputCapture capture(context.sink, std::move(child.output), std::move(child.error));
  }
  return exited_well(line, child.child.wait());
}

Result<void> feed_stdin(InstallSink& sink, PipedChild& child, ByteReader& source) {
  OutputCapture capture(sink, std::move(child.output), std::move(child.error));
  Result<void> copied;
  char buffer[read_chunk];
  for (;;) {
    auto n = source.read(buffer, sizeof buffer);
    if (!n) {
      copied = fail(std::move(n).error());
      break;
    }
    if (*n == 0)
      break;
    if (auto written = write_input(child.input.get(), buffer, *n); !written) {
      copied = std::move(written);
      break;
    }
  }
  // The tool sees the end of its input, also after a failed copy.
  child.input.reset();
  capture.join();
  return copied;
}

Result<void> run_fed_command(const InstallContext& context, const Command& command, ByteReader& source,
                             std::string_view source_label) {
  const std::string line = command_line(command);
  context.log(fmt::format("$ {} < {}", line, source_label));
  const auto argv = argv_of(command);
  PipedChild child = TRY(spawn_piped(argv, true, command.environment));
  if (!child.input)
    return fail("failed to open child stdin");
  auto copied = feed_stdin(context.sink, child, source);
  auto status = child.child.wait();
  if (!status)
    return fail(std::move(status).error());
  if (!copied)
    return fail(fmt::format("streaming {} into `{}`: {}", source_label, line, copied.error()));
  return exited_well(line, std::move(status));
}

Result<void> report_digest(InstallSink& sink, std::string_view name, const DigestCheck& check,
                           bool mismatch_only_warns) {
  auto message = digest_check_message(check, name);
  if (!message) {
    sink.log(fmt::format("{}: sha256 verified", name));
    return {};
  }
  sink.log(*message);
  if (check.kind != DigestCheck::Kind::Mismatch)
    return {};
  if (!mismatch_only_warns)
    return fail(std::move(*message));
  sink.log(fmt::format("warning: {} was already written to the target; do not boot this installation", name));
  return {};
}

namespace {

// Adds the size of every read to a running total and reports it.
class CountingReader final : public ByteReader {
 public:
  CountingReader(ReaderBox inner, ByteProgress& progress) : inner_(std::move(inner)), progress_(progress) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = TRY(inner_->read(buffer, size));
    count_ = saturating_add(count_, n);
    progress_.update(count_);
    return n;
  }

 private:
  ReaderBox inner_;
  ByteProgress& progress_;
  std::uint64_t count_ = 0;
};

}  // namespace

Result<void> receive_stream(const InstallContext& context, std::string_view directory, const ImageRef& pack,
                            std::string_view name, bool mismatch_only_warns, ByteProgress& progress) {
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] zstd -d {} | btrfs receive {}", pack.location, directory));
    return {};
  }
  ReaderBox raw = TRY(open_artifact(pack.location, pack.origin));
  auto hashing = std::make_unique<HashingReader>(std::move(raw));
  HashingReader& hasher = *hashing;
  auto counting = std::make_unique<CountingReader>(std::move(hashing), progress);
  auto decoder = ZstdReader::create(std::move(counting));
  if (!decoder)
    return fail(fmt::format("zstd {}: {}", pack.location, decoder.error()));
  const Command receive{"btrfs", {"receive", std::string(directory)}, {}};
  TRY_VOID(run_fed_command(context, receive, **decoder, pack.location));
  return report_digest(context.sink, name, check_digest(hasher.take_context(), pack.sha256), mismatch_only_warns);
}

}  // namespace brannix
