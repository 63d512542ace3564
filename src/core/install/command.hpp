#pragma once

// Every external tool of the install runs through here: one "$ {}" log
// line, the tool's output copied into the log line by line while it runs,
// and every failure as one error text. In dry-run nothing is started.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/reader.hpp"
#include "core/base/result.hpp"
#include "core/install/sink.hpp"

namespace brannix {

struct ImageRef;
class ByteProgress;
struct DigestCheck;

struct Command {
  std::string program;
  std::vector<std::string> arguments;
  // Added to the tool's environment; never shown.
  std::vector<std::pair<std::string, std::string>> environment;
  // The tool starts programs of its own (a script, a chroot): it runs as
  // the first process of a PID namespace of its own, so that none of them
  // outlives it.
  bool starts_programs = false;
};

// The program and its arguments joined by single spaces, unquoted, with
// invalid UTF-8 replaced.
[[nodiscard]] std::string command_line(const Command& command);

// Runs the tool with standard input on /dev/null; its output lines reach
// the log as the process helpers read them (one entry per line, cut at
// output_line_limit with a marker). A stop of the run kills the tool (its
// whole process group); once stopped, nothing starts. "interrupted by
// signal {}", "spawn `{}`: {}", "wait `{}`: {}", "`{}` exited with {}".
[[nodiscard]] Result<void> run_command(const InstallContext& context, const Command& command);

// The same, also handing every output line to `seen` once the log has it,
// for a caller that repeats what the tool said. `seen` runs on the
// runner's reader thread, never after the runner returned.
[[nodiscard]] Result<void> run_command(const InstallContext& context, const Command& command, const LineSink& seen);

// Copies `source` into `fd` in 8 KiB chunks until it ends; with a context,
// a stop of its run ends the copy before the next chunk. Errors: the
// reader's, the bare reason of a failed write, "interrupted by signal {}".
// `refused`, when given, is set when a write into `fd` failed.
[[nodiscard]] Result<void> copy_to_fd(ByteReader& source, int fd, const InstallContext* context = nullptr,
                                      bool* refused = nullptr);

// Starts the tool with its input on a pipe and copies `source` into it in
// 8 KiB chunks on the calling thread while the output is captured; the
// input is closed when the copy ends, also after a failure ("$ {} < {}"
// with `source_label`). Errors: "wait `{}`: {}"; "`{}` exited with {}"
// when the tool failed and its input refused the copy (a tool that ends
// early closes it: the broken pipe follows from its failure); "streaming
// {} into `{}`: {}" when the copy failed otherwise (the source, a stop)
// or the tool ended well; then "`{}` exited with {}".
[[nodiscard]] Result<void> run_fed_command(const InstallContext& context, const Command& command, ByteReader& source,
                                           std::string_view source_label);

// Logs the outcome of a digest check of data already on the target. A
// mismatch is the error; with `mismatch_only_warns` (fetch mode Stream) it
// is logged first as a warning that the data was already written.
[[nodiscard]] Result<void> report_digest(InstallSink& sink, std::string_view name, const DigestCheck& check,
                                         bool mismatch_only_warns);

// Code the install would run that nothing vouches for: a server download
// over plain http with no published digest. "refusing {name}: {location}
// comes over plain http and no sha256 is published for it".
[[nodiscard]] Result<void> check_download_trust(const ImageRef& image, std::string_view name);

// Adds the size of every read to a running total and hands the total to
// the transfer's progress.
class CountingReader final : public ByteReader {
 public:
  CountingReader(ReaderBox inner, ByteProgress& progress);

  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;
  [[nodiscard]] std::uint64_t count() const { return count_; }

 private:
  ReaderBox inner_;
  ByteProgress& progress_;
  std::uint64_t count_ = 0;
};

// Why a body that runs past its published size is stopped: "more than its
// published size of {} bytes".
[[nodiscard]] std::string beyond_published_size(std::uint64_t size);

// Why a body that ends before its published size is refused: "it ended
// after {} of its published {} bytes".
[[nodiscard]] std::string short_of_published_size(std::uint64_t got, std::uint64_t size);

// Holds a body to its published size, both ways: the read that would carry
// the total past `size` fails with beyond_published_size before its bytes
// are handed on, so nothing past the size is written, and an end before
// the size fails with short_of_published_size. A size of 0 (none
// published) passes everything. Errors of the inner reader pass unchanged.
class PublishedSizeReader final : public ByteReader {
 public:
  PublishedSizeReader(ReaderBox inner, std::uint64_t size);

  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  ReaderBox inner_;
  std::uint64_t size_;
  std::uint64_t count_ = 0;
};

// A zstd-compressed send stream (profile pack or /home seed), hashed and
// counted as it is read, decompressed and piped into `btrfs receive
// --chroot --max-errors 1 <directory>`; the digest is checked after a
// successful receive. Whether the pack is trusted at all is decided
// before the target is touched (check_artifacts_trust).
[[nodiscard]] Result<void> receive_stream(const InstallContext& context, std::string_view directory,
                                          const ImageRef& pack, std::string_view name, bool mismatch_only_warns,
                                          ByteProgress& progress);

}  // namespace brannix
