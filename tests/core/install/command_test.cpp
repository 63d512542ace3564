// The command runner against real children: exit codes, signals, output on
// either stream, line endings, long and invalid lines, big outputs, and
// feeding standard input to a tool that may not read it.

#include "core/install/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fetch/fetch.hpp"
#include "core/install/filesystem.hpp"
#include "options.hpp"
#include "support/emulation.hpp"
#include "support/processes.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// The installer ignores SIGPIPE for its whole life, so a write into a pipe
// whose reader is gone is an error value; so does this test program.
[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

Options real_run() {
  Options options;
  options.dry_run = false;
  return options;
}

Command shell(std::string script) {
  return Command{"sh", {"-c", std::move(script)}, {}};
}

// The log without the runner's own "$ " line.
std::vector<std::string> output_of(const test::RecordingSink& sink) {
  auto lines = sink.lines();
  if (!lines.empty() && lines.front().starts_with("$ "))
    lines.erase(lines.begin());
  return lines;
}

struct RunCase {
  const char* name;
  std::string script;
  std::string error;  // empty: success
  std::vector<std::string> output;
};

class RunCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommand, ReportsTheToolsEndAndCopiesItsOutput) {
  const auto& c = GetParam();
  const Options options = real_run();
  test::RecordingSink sink;
  const InstallContext context{options, sink};
  const Command command = shell(c.script);
  const auto result = run_command(context, command);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("`sh -c {}` exited with {}", c.script, c.error));
  }
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().front(), "$ sh -c " + c.script);
  EXPECT_EQ(output_of(sink), c.output);
}

const std::string four_k(output_line_limit, 'x');
const std::string cut = four_k + std::string(output_line_cut_marker);

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommand,
    ::testing::Values(
        RunCase{"success", "echo one; echo two", "", {"one", "two"}},
        RunCase{"stderr_only", "echo oops >&2; exit 0", "", {"oops"}},
        RunCase{"exit_code", "echo before; exit 1", "exit status: 1", {"before"}},
        RunCase{"exit_code_high", "exit 255", "exit status: 255", {}},
        RunCase{"killed", "kill -KILL $$", "signal: 9 (SIGKILL)", {}},
        RunCase{"terminated", "echo last words >&2; kill -TERM $$", "signal: 15 (SIGTERM)", {"last words"}},
        RunCase{"crlf", "printf 'one\\r\\ntwo\\r\\n'", "", {"one", "two"}},
        // Only a "\r" right before the line end goes.
        RunCase{"inner_cr", "printf 'a\\rb\\n\\r\\n'", "", {"a\rb", ""}},
        RunCase{"no_final_newline", "printf 'first\\nlast'", "", {"first", "last"}},
        RunCase{"empty_lines", "printf 'a\\n\\n\\nb\\n'", "", {"a", "", "", "b"}},
        RunCase{"invalid_utf8", "printf 'ok \\377\\376 still\\nnext\\n'", "", {"ok \uFFFD\uFFFD still", "next"}},
        RunCase{"long_line_cut", "head -c 100000 /dev/zero | tr '\\0' x; printf '\\nafter\\n'", "", {cut, "after"}},
        RunCase{"long_line_without_end", "head -c 9000 /dev/zero | tr '\\0' x", "", {cut}},
        // Exactly the limit, with or without "\r": whole.
        RunCase{"exactly_the_limit", "head -c 4096 /dev/zero | tr '\\0' x; printf '\\r\\n'", "", {four_k}},
        RunCase{"one_past_the_limit", "head -c 4097 /dev/zero | tr '\\0' x; echo", "", {cut}},
        // The cut never splits a UTF-8 sequence: 4095 bytes and a two-byte
        // character do not fit, so the character goes whole.
        RunCase{"cut_before_a_character",
                "head -c 4095 /dev/zero | tr '\\0' x; printf '\\303\\251tail\\n'",
                "",
                {std::string(output_line_limit - 1, 'x') + std::string(output_line_cut_marker)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, ACoreDumpIsNamed) {
  test::TempDir dir;
  const Options options = real_run();
  test::RecordingSink sink;
  const auto result =
      run_command({options, sink}, shell("cd " + dir.str() + " && ulimit -c unlimited && kill -SEGV $$"));
  ASSERT_FALSE(result);
  // A machine that forbids core files still reports the signal.
  EXPECT_TRUE(result.error().ends_with("exited with signal: 11 (SIGSEGV) (core dumped)") ||
              result.error().ends_with("exited with signal: 11 (SIGSEGV)"))
      << result.error();
}

TEST(RunCommand, OutputFarBeyondThePipeBufferOnBothStreams) {
  const Options options = real_run();
  test::RecordingSink sink;
  // Both streams at once: a runner that drained one after the other would
  // leave the tool blocked on the other's full pipe.
  const auto result = run_command({options, sink}, shell("i=0; while [ $i -lt 20000 ]; do echo out$i; echo err$i >&2; "
                                                         "i=$((i+1)); done"));
  ASSERT_TRUE(result) << result.error();
  const auto lines = output_of(sink);
  ASSERT_EQ(lines.size(), 40000u);
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& line : lines)
    (line.starts_with("out") ? out : err).push_back(line);
  ASSERT_EQ(out.size(), 20000u);
  ASSERT_EQ(err.size(), 20000u);
  // Each stream keeps its order.
  for (int i = 0; i < 20000; i += 997) {
    EXPECT_EQ(out[i], "out" + std::to_string(i));
    EXPECT_EQ(err[i], "err" + std::to_string(i));
  }
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  const Options options = real_run();
  test::RecordingSink sink;
  // cat would wait forever on an inherited terminal or pipe.
  const auto result = run_command({options, sink}, Command{"cat", {}, {}});
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(output_of(sink), std::vector<std::string>{});
}

TEST(RunCommand, AToolThatCannotStart) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot report posix_spawn's exec failure";
  const Options options = real_run();
  test::RecordingSink sink;
  const auto result = run_command({options, sink}, Command{"/nonexistent/mkfs.btrfs", {"-f", "/dev/x"}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "spawn `/nonexistent/mkfs.btrfs -f /dev/x`: No such file or directory (os error 2)");
}

TEST(RunCommand, AddedEnvironmentReachesTheToolButNotTheLog) {
  const Options options = real_run();
  test::RecordingSink sink;
  const auto result =
      run_command({options, sink}, Command{"sh", {"-c", "echo tmp=$TMPDIR"}, {{"TMPDIR", "/run/elsewhere"}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"$ sh -c echo tmp=$TMPDIR", "tmp=/run/elsewhere"}));
}

TEST(RunCommand, DryRunStartsNothing) {
  test::TempDir dir;
  const fs::path marker = dir / "ran";
  Options options;  // dry-run is the default
  test::RecordingSink sink;
  const auto result = run_command({options, sink}, Command{"touch", {marker.string() + " with space"}, {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"[dry-run] touch " + marker.string() + " with space"});
  EXPECT_FALSE(fs::exists(marker.string() + " with space"));
}

// A sink that asks for the stop when the tool says it has started.
class StoppingSink final : public InstallSink {
 public:
  explicit StoppingSink(Stop& stop) : stop_(stop) {}
  void log(std::string line) override {
    if (line == "started")
      stop_.request(SIGTERM);
    recorded.log(std::move(line));
  }
  void set_progress(float) override {}

  test::RecordingSink recorded;

 private:
  Stop& stop_;
};

// The run's stop kills the running tool with what it started, and no step
// starts after it; the clean-up still runs.
TEST(RunCommand, AStopEndsTheToolAndEveryLaterStepButNotTheCleanUp) {
  const Options options = real_run();
  Stop stop;
  StoppingSink sink(stop);
  const InstallContext context{options, sink, &stop};
  const std::string script = "sleep 100000 & echo started; wait";
  const auto stopped = run_command(context, shell(script));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), fmt::format("`sh -c {}` exited with signal: 9 (SIGKILL)", script));

  const auto next = run_command(context, shell("echo never"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "interrupted by signal 15");
  EXPECT_FALSE(sink.recorded.has_line("never"));
  EXPECT_FALSE(sink.recorded.has_line("$ sh -c echo never"));

  const Options dry;
  const InstallContext dry_context{dry, sink, &stop};
  EXPECT_TRUE(unmount_tree(dry_context, "/run/brannixos-install"));
  EXPECT_TRUE(sink.recorded.has_line("[dry-run] umount -R /run/brannixos-install"));
}

// A tool that starts programs of its own (a script, a chroot) takes them
// along when it ends: the step returns with the tool, and none of them is
// left, also one that left the tool's process group.
TEST(RunCommand, NothingAToolThatStartsProgramsLeftOutlivesIt) {
  using namespace std::chrono_literals;
  const test::Sleeper sleeper;
  const Options options = real_run();
  test::RecordingSink sink;
  const Command command{
      .program = "sh", .arguments = {"-c", sleeper.script("exit 0")}, .environment = {}, .starts_programs = true};
  const auto [ended, result] = test::finishes_within(
      60s, [&] { return run_command({options, sink}, command); },
      [&] {
        for (const auto& line : output_of(sink))
          if (const auto pid = test::Sleeper::pid_in(line))
            test::kill_process(*pid);
      });
  ASSERT_TRUE(ended) << "the step waited for the holder of its output";
  EXPECT_TRUE(result) << result.error();
  const auto lines = output_of(sink);
  ASSERT_EQ(lines.size(), 1u);
  const auto descendant = test::Sleeper::pid_in(lines[0]);
  ASSERT_TRUE(descendant) << lines[0];
  if (const auto why = test::own_pid_namespaces_unavailable(); !why.empty()) {
    // The plain child's descendant lives on there.
    test::kill_process(*descendant);
    GTEST_SKIP() << why;
  }
  const bool gone = test::process_ends_within(*descendant, 20s);
  test::kill_process(*descendant);
  EXPECT_TRUE(gone) << "the descendant outlived its tool";
}

TEST(CommandLine, JoinsUnquotedAndReplacesInvalidText) {
  EXPECT_EQ(command_line(Command{"mount", {"-o", "a b", "/dev/x", "/run/y"}, {{"HIDDEN", "1"}}}),
            "mount -o a b /dev/x /run/y");
  EXPECT_EQ(command_line(Command{"echo", {"\xff"}, {}}), "echo \uFFFD");
  EXPECT_EQ(command_line(Command{"sync", {}, {}}), "sync");
}

// A source of `size` bytes of one letter.
class Letters final : public ByteReader {
 public:
  explicit Letters(std::size_t size) : left_(size) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, left_);
    std::fill_n(buffer, n, 'y');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

class FailingSource final : public ByteReader {
 public:
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (served_)
      return fail("zstd: Data corruption detected");
    served_ = true;
    std::fill_n(buffer, std::min<std::size_t>(size, 100), 'z');
    return std::min<std::size_t>(size, 100);
  }

 private:
  bool served_ = false;
};

struct FedCase {
  const char* name;
  std::string script;
  std::size_t bytes;
  bool failing_source;
  std::string error;  // "" success; else the expected text after "`sh -c {script}`"
  std::vector<std::string> output;
};

class FedCommand : public ::testing::TestWithParam<FedCase> {};

TEST_P(FedCommand, FeedsTheInputAndReportsTheFirstFailure) {
  const auto& c = GetParam();
  const Options options = real_run();
  test::RecordingSink sink;
  Letters letters(c.bytes);
  FailingSource failing;
  ByteReader& source = c.failing_source ? static_cast<ByteReader&>(failing) : letters;
  const auto result = run_fed_command({options, sink}, shell(c.script), source, "kernel-install script");
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format(fmt::runtime(c.error), c.script));
  }
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().front(), "$ sh -c " + c.script + " < kernel-install script");
  EXPECT_EQ(output_of(sink), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FedCommand,
    ::testing::Values(FedCase{"counted", "wc -c", 1u << 20, false, "", {"1048576"}},
                      FedCase{"read_then_failed",
                              "cat >/dev/null; echo nope >&2; exit 3",
                              1000,
                              false,
                              "`sh -c {}` exited with exit status: 3",
                              {"nope"}},
                      // A tool that ends well without reading it all: the copy fails on
                      // the closed pipe, and that is the error.
                      FedCase{"never_reads",
                              "exit 0",
                              4u << 20,
                              false,
                              "streaming kernel-install script into `sh -c {}`: Broken pipe (os error 32)",
                              {}},
                      FedCase{"reads_part_then_ends_well",
                              "head -c 1000 >/dev/null; exit 0",
                              4u << 20,
                              false,
                              "streaming kernel-install script into `sh -c {}`: Broken pipe (os error 32)",
                              {}},
                      // A tool that fails closes its input: its end is the error, not the
                      // broken pipe that follows from it (far more is fed than the pipe
                      // holds, so the copy always runs into the closed input).
                      FedCase{"never_reads_fails",
                              "echo early >&2; exit 1",
                              4u << 20,
                              false,
                              "`sh -c {}` exited with exit status: 1",
                              {"early"}},
                      FedCase{"reads_part_then_fails",
                              "head -c 1000 >/dev/null; echo refused >&2; exit 1",
                              4u << 20,
                              false,
                              "`sh -c {}` exited with exit status: 1",
                              {"refused"}},
                      FedCase{"reads_part_then_killed",
                              "head -c 1000 >/dev/null; kill -9 $$",
                              4u << 20,
                              false,
                              "`sh -c {}` exited with signal: 9 (SIGKILL)",
                              {}},
                      // The source breaks: the tool still sees the end of its input.
                      FedCase{"source_fails",
                              "wc -c",
                              0,
                              true,
                              "streaming kernel-install script into `sh -c {}`: zstd: Data corruption detected",
                              {"100"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
