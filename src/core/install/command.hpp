#pragma once

// Every external tool of the install runs through here: one "$ {}" log
// line, the tool's output copied into the log line by line while it runs,
// and every failure as one error text. In dry-run nothing is started.

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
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
};

// The program and its arguments joined by single spaces, unquoted, with
// invalid UTF-8 replaced.
[[nodiscard]] std::string command_line(const Command& command);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string exit_status_text(const ExitStatus& status);

// Output lines longer than this are cut and marked, so one enormous line
// cannot become one enormous log entry copied to every listener.
inline constexpr std::size_t max_output_line = 4096;
inline constexpr std::string_view cut_line_marker = " […line cut at 4 KiB]";

// Splits a child's output into log lines: "\n" ends a line (a "\r" just
// before it is dropped), an unfinished last line is kept, invalid UTF-8 is
// replaced, and a line is cut at max_output_line bytes with the marker
// (the rest up to its end is dropped).
class OutputLines {
 public:
  explicit OutputLines(InstallSink& sink) : sink_(sink) {}
  void feed(const char* bytes, std::size_t size);
  // The end of the stream: logs an unfinished last line.
  void finish();

 private:
  static constexpr std::size_t kept_line_bytes = max_output_line + 2;
  void emit(bool ended);

  InstallSink& sink_;
  std::string line_;
  bool dropped_ = false;  // bytes of this line were past kept_line_bytes
};

// Copies a child's standard output and standard error into the log, one
// reader thread per stream, until both streams end; join() (or the
// destructor) waits for both readers.
class OutputCapture {
 public:
  OutputCapture(InstallSink& sink, Fd output, Fd error);
  ~OutputCapture() { join(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  void join();

 private:
  std::thread output_;
  std::thread error_;
};

// Runs the tool with standard input on /dev/null; "spawn `{}`: {}",
// "wait `{}`: {}", "`{}` exited with {}".
[[nodiscard]] Result<void> run_command(const InstallContext& context, const Command& command);

// Copies `source` into the child's standard input in 8 KiB chunks while
// its output is captured, then closes the input (also after a failure) and
// waits for the readers. Returns the copy's error, if any.
[[nodiscard]] Result<void> feed_stdin(InstallSink& sink, PipedChild& child, ByteReader& source);

// Starts the tool with its input on a pipe, feeds `source` ("$ {} < {}"
// with `source_label`) and waits: "wait `{}`: {}", "streaming {} into
// `{}`: {}", "`{}` exited with {}", in that order of precedence.
[[nodiscard]] Result<void> run_fed_command(const InstallContext& context, const Command& command,
                                           ByteReader& source, std::string_view source_label);

// Logs the outcome of a digest check of data already on the target; a
// mismatch is the error unless `mismatch_only_warns`.
[[nodiscard]] Result<void> report_digest(InstallSink& sink, std::string_view name, const DigestCheck& check,
                                         bool mismatch_only_warns);

// A zstd-compressed send stream (profile pack or /home seed), hashed and
// counted as it is read, decompressed and piped into `btrfs receive
// <directory>`; the digest is checked after a successful receive.
[[nodiscard]] Result<void> receive_stream(const InstallContext& context, std::string_view directory,
                                          const ImageRef& pack, std::string_view name, bool mismatch_only_warns,
                                          ByteProgress& progress);

}  // namespace brannix
