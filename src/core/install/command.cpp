#include "core/install/command.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/archive/zstd_reader.hpp"
#include "core/base/fd.hpp"
#include "core/base/saturating.hpp"
#include "core/catalog/catalog.hpp"
#include "core/fetch/fetch.hpp"
#include "core/install/progress.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

namespace {

// A feed or an image moves in pieces this large: fewer system calls, and
// each piece fills much of the feed's pipe at once.
constexpr std::size_t copy_chunk = 256 * 1024;

std::vector<std::string> argv_of(const Command& command) {
  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  return argv;
}

SpawnRequest request_of(const InstallContext& context, const Command& command, bool pipe_input) {
  SpawnRequest request{argv_of(command), command.environment, std::nullopt, pipe_input};
  request.stop = context.stop;
  request.own_pid_namespace = command.starts_programs;
  return request;
}

LineSink log_lines(InstallSink& sink) {
  return [&sink](std::string line) { sink.log(std::move(line)); };
}

Result<void> exited_well(const std::string& line, const ExitStatus& status) {
  if (!status.success())
    return fail(fmt::format("`{}` exited with {}", line, status.description()));
  return {};
}

}  // namespace

Result<void> copy_to_fd(ByteReader& source, int fd, const InstallContext* context, bool* refused) {
  // On the heap: too large for a worker's stack.
  const auto buffer = std::make_unique_for_overwrite<char[]>(copy_chunk);
  for (;;) {
    if (context != nullptr)
      TRY_VOID(context->end_work_if_stopped());
    const std::size_t n = TRY(source.read(buffer.get(), copy_chunk));
    if (n == 0)
      return {};
    if (auto written = write_all(fd, std::string_view(buffer.get(), n)); !written) {
      if (refused != nullptr)
        *refused = true;
      return written;
    }
  }
}

std::string command_line(const Command& command) {
  return brannix::command_line(argv_of(command));
}

Result<void> run_command(const InstallContext& context, const Command& command) {
  return run_command(context, command, {});
}

Result<void> run_command(const InstallContext& context, const Command& command, const LineSink& seen) {
  const std::string line = command_line(command);
  TRY_VOID(context.end_work_if_stopped());
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] {}", line));
    return {};
  }
  context.log(fmt::format("$ {}", line));
  LineSink sink = log_lines(context.sink);
  if (seen)
    sink = [&context, &seen](std::string output) {
      context.log(output);
      seen(std::move(output));
    };
  const PipedRun run = TRY(run_piped(request_of(context, command, false), sink));
  return exited_well(line, run.status);
}

Result<void> run_fed_command(const InstallContext& context, const Command& command, ByteReader& source,
                             std::string_view source_label) {
  const std::string line = command_line(command);
  TRY_VOID(context.end_work_if_stopped());
  context.log(fmt::format("$ {} < {}", line, source_label));
  bool refused = false;
  const PipedRun run = TRY(run_piped(request_of(context, command, true), log_lines(context.sink),
                                     [&](int input) { return copy_to_fd(source, input, &context, &refused); }));
  // A tool that failed closes its input: the broken pipe is its failure's
  // consequence, and how it ended is the cause (its own words are in the
  // log). What the source or a stop ended stays the error: the tool only
  // saw its input cut short.
  if (!run.fed && !(refused && !run.status.success()))
    return fail(fmt::format("streaming {} into `{}`: {}", source_label, line, run.fed.error()));
  return exited_well(line, run.status);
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
  // Streamed data is on the target already; it stays there, but what did
  // not verify is never booted, snapshotted or chrooted into.
  if (mismatch_only_warns)
    sink.log(fmt::format("warning: {} was already written to the target; do not boot this installation", name));
  return fail(std::move(*message));
}

Result<void> check_download_trust(const ImageRef& image, std::string_view name) {
  if (image.origin.is_local() || image.location.starts_with("https://") || published_digest(image.sha256))
    return {};
  return fail(
      fmt::format("refusing {}: {} comes over plain http and no sha256 is published for it", name, image.location));
}

CountingReader::CountingReader(ReaderBox inner, ByteProgress& progress)
    : inner_(std::move(inner)), progress_(progress) {}

Result<std::size_t> CountingReader::read(char* buffer, std::size_t size) {
  const std::size_t n = TRY(inner_->read(buffer, size));
  count_ = saturating_add(count_, n);
  progress_.update(count_);
  return n;
}

std::string beyond_published_size(std::uint64_t size) {
  return fmt::format("more than its published size of {} bytes", size);
}

std::string short_of_published_size(std::uint64_t got, std::uint64_t size) {
  return fmt::format("it ended after {} of its published {} bytes", got, size);
}

PublishedSizeReader::PublishedSizeReader(ReaderBox inner, std::uint64_t size)
    : inner_(std::move(inner)), size_(size) {}

Result<std::size_t> PublishedSizeReader::read(char* buffer, std::size_t size) {
  const std::size_t n = TRY(inner_->read(buffer, size));
  if (size_ == 0)
    return n;
  if (n == 0 && size != 0 && count_ < size_)
    return fail(short_of_published_size(count_, size_));
  count_ = saturating_add(count_, n);
  if (count_ > size_)
    return fail(beyond_published_size(size_));
  return n;
}

Result<void> receive_stream(const InstallContext& context, std::string_view directory, const ImageRef& pack,
                            std::string_view name, bool mismatch_only_warns, ByteProgress& progress) {
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] zstd -d {} | btrfs receive {}", pack.location, directory));
    return {};
  }
  ReaderBox raw = TRY(open_artifact(pack.location, pack.origin, context.stop));
  // A pack that runs on past its published size is cut off there, before
  // the receive sees a byte of what lies beyond; one that ends before it
  // fails the receive.
  auto hashing = std::make_unique<HashingReader>(std::make_unique<PublishedSizeReader>(std::move(raw), pack.size));
  HashingReader& hasher = *hashing;
  auto counting = std::make_unique<CountingReader>(std::move(hashing), progress);
  auto decoder = ZstdReader::create(std::move(counting));
  if (!decoder)
    return fail(fmt::format("zstd {}: {}", pack.location, decoder.error()));
  // The stream comes from the bundle: confined to its directory, so a link
  // it makes cannot carry a later write outside, and ended at its first
  // error.
  const Command receive{"btrfs", {"receive", "--chroot", "--max-errors", "1", std::string(directory)}, {}};
  TRY_VOID(run_fed_command(context, receive, **decoder, pack.location));
  return report_digest(context.sink, name, check_digest(hasher.take_context(), pack.sha256), mismatch_only_warns);
}

}  // namespace brannix
