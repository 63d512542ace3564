// Real child processes whose output is copied line by line, with piped
// input, extra environment and a working directory.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "support/emulation.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// Collects lines from both reader threads.
class Lines {
 public:
  // The sink captures this, so the Lines object must outlive the run that calls it; both reader
  // threads may call it at once, hence the lock.
  LineSink sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  // Swaps the gathered lines out under the lock and leaves the vector empty, so a later take
  // returns only lines that arrived since.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The installer ignores SIGPIPE for its whole life; so do these tests, so
// that a write into a closed pipe is an error, not the end of the test.
class OutputCopy : public ::testing::Test {
 protected:
  // The handler in force before the test is kept and put back in TearDown, so other suites see
  // SIGPIPE as they left it.
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

// Runs the script through sh -c; the request's other fields are left empty, unset or false.
SpawnRequest shell(std::string script) {
  return SpawnRequest{{"sh", "-c", std::move(script)}, {}, std::nullopt, false};
}

std::string repeated(char c, std::size_t count) {
  return std::string(count, c);
}

TEST_F(OutputCopy, LinesOfOneStream) {
  // Kept as a std::string so the expected rows can append it to a cut line.
  const std::string cut = std::string(output_line_cut_marker);
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> lines;
  };
  // Rows of script and expected lines. A final "\r\n" loses both bytes, but a lone "\r" is kept.
  // Each invalid byte becomes one U+FFFD, so two bad bytes give two. For the character row: limit
  // - 1 bytes of 'a' then the two bytes of "ü" put that character's second byte one past the
  // limit, so the cut falls before "ü" and the line keeps limit - 1 bytes plus the marker; "tail"
  // is dropped with the rest of the cut line.
  const std::vector<Case> cases = {
      {"plain lines", "printf 'one\\ntwo\\n'", {"one", "two"}},
      {"standard error alone", "printf 'oops\\n' >&2", {"oops"}},
      {"no final newline", "printf 'one\\nlast'", {"one", "last"}},
      {"nothing at all", "true", {}},
      {"empty lines stay", "printf '\\n\\na\\n\\n'", {"", "", "a", ""}},
      {"CRLF line ends", "printf 'dos\\r\\nline\\r\\n'", {"dos", "line"}},
      {"a carriage return inside a line stays", "printf 'a\\rb\\n'", {"a\rb"}},
      {"a carriage return at the end of the stream stays", "printf 'a\\r'", {"a\r"}},
      {"invalid UTF-8 is replaced and the rest is read",
       "printf 'bad \\377\\376 x\\nnext\\n'",
       {"bad \xEF\xBF\xBD\xEF\xBF\xBD x", "next"}},
      {"valid UTF-8 is kept",
       "printf 'gr\\303\\274\\303\\237e\\n'",
       {"gr\xC3\xBC\xC3\x9F"
        "e"}},
      {"a line of the limit is whole",
       fmt::format("printf '%s\\r\\n' {}", repeated('x', output_line_limit)),
       {repeated('x', output_line_limit)}},
      {"a longer line is cut and marked, the next one is whole",
       fmt::format("printf '%s\\nafter\\n' {}", repeated('y', 3 * output_line_limit)),
       {repeated('y', output_line_limit) + cut, "after"}},
      {"one byte over the limit is cut",
       fmt::format("printf '%s\\n' {}", repeated('z', output_line_limit + 1)),
       {repeated('z', output_line_limit) + cut}},
      {"a cut never splits a character",
       fmt::format("printf '%s\\303\\274tail\\n' {}", repeated('a', output_line_limit - 1)),
       {repeated('a', output_line_limit - 1) + cut}},
      {"a long last line without newline is cut",
       fmt::format("printf '%s' {}", repeated('q', output_line_limit + 10)),
       {repeated('q', output_line_limit) + cut}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Lines lines;
    // A failed start shows its message; a started run still has its status checked separately.
    auto run = run_piped(shell(row.script), lines.sink());
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << run->status.description();
    EXPECT_EQ(lines.take(), row.lines);
  }
}

// Both streams at once, each far larger than a pipe buffer: the child
// finishes only if both are drained while it runs.
TEST_F(OutputCopy, BothStreamsLargerThanAPipeKeepTheirOwnOrder) {
  // 20000 lines per stream, each "out N" or "err N", is far more than one pipe buffer holds.
  constexpr int count = 20000;
  Lines lines;
  auto run = run_piped(shell(fmt::format("i=0; while [ $i -lt {} ]; do echo \"out $i\"; echo \"err $i\" >&2; "
                                         "i=$((i+1)); done",
                                         count)),
                       lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  const std::vector<std::string> all = lines.take();
  // Every line of both streams arrives exactly once.
  ASSERT_EQ(all.size(), 2U * count);
  int next_out = 0;
  int next_err = 0;
  // Each stream has its own counter, so only the order within a stream is checked, never how the
  // two interleave.
  for (const std::string& line : all) {
    if (line.starts_with("out "))
      EXPECT_EQ(line, fmt::format("out {}", next_out++));
    else
      EXPECT_EQ(line, fmt::format("err {}", next_err++));
  }
  EXPECT_EQ(next_out, count);
  EXPECT_EQ(next_err, count);
}

TEST_F(OutputCopy, ChildThatClosesItsOutputEarlyStillEnds) {
  Lines lines;
  // Standard output closes after "first" while standard error stays open: the run must keep
  // reading errors after one stream ends, and return the exit code 3.
  auto run = run_piped(shell("echo first; exec 1>&-; sleep 0.2; echo still >&2; exit 3"), lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code(), 3);
  const auto all = lines.take();
  EXPECT_EQ(all, (std::vector<std::string>{"first", "still"}));
}

// Lines of the form "started {pid}" name a process to clean up after.
std::vector<pid_t> started_processes(const std::vector<std::string>& lines) {
  // Lines that test::Sleeper::pid_in does not recognise are skipped.
  std::vector<pid_t> pids;
  for (const std::string& line : lines)
    if (const auto pid = test::Sleeper::pid_in(line))
      pids.push_back(*pid);
  return pids;
}

// A step ends with its first process, not with the last holder of its
// pipes: what the tool left in its group is killed, and what left the
// group is no longer waited for once the output has been drained.
TEST_F(OutputCopy, AStepEndsWithItsFirstProcess) {
  using namespace std::chrono_literals;
  const test::Sleeper sleeper;
  struct Case {
    std::string name;
    std::string script;
    int code;
    bool left_in_group;  // the holder is killed with the group
  };
  const std::vector<Case> cases = {
      {"a process of its group holds the output", "sleep 100000 & echo \"started $!\"; exit 3", 3, true},
      {"a process that left its group holds the output", sleeper.script("exit 0"), 0, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Lines lines;
    // Bounded at 60 seconds; the third callable kills any holder named so far, so a run that waits
    // on a holder can still return.
    const auto [ended, result] = test::finishes_within(
        60s, [&] { return run_piped(shell(row.script), lines.sink()); },
        [&] {
          for (const pid_t pid : started_processes(lines.take()))
            test::kill_process(pid);
        });
    // Taken after the run so every holder that was named is killed below, whether or not the
    // checks pass.
    const std::vector<std::string> seen = lines.take();
    const std::vector<pid_t> holders = started_processes(seen);
    ASSERT_TRUE(ended) << "the step waited for the holder of its output";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status.code(), row.code);
    ASSERT_EQ(holders.size(), 1u);
    // The holder itself writes nothing; only its "started" line is expected.
    EXPECT_EQ(seen.size(), 1u);
    // Only a holder left in the tool's group is expected to die with the step; the other is still
    // alive and is killed just below.
    if (row.left_in_group) {
      EXPECT_TRUE(test::process_ends_within(holders[0], 20s)) << "the tool's group outlived the step";
    }
    test::kill_process(holders[0]);
  }
}

TEST_F(OutputCopy, FeedReachesStandardInputAndIsClosedAfterwards) {
  Lines lines;
  SpawnRequest request = shell("while read -r line; do echo \"got $line\"; done; echo eof");
  request.pipe_input = true;
  // The feed callable receives the input descriptor; what write_all returns becomes run->fed.
  auto run = run_piped(request, lines.sink(), [](int input) { return write_all(input, "a\nb\n", "input"); });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->fed);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(lines.take(), (std::vector<std::string>{"got a", "got b", "eof"}));
}

TEST_F(OutputCopy, FeedIntoAToolThatStoppedReadingFailsWithoutHanging) {
  Lines lines;
  SpawnRequest request = shell("echo bye; exit 0");
  request.pipe_input = true;
  // 4 MiB is far larger than the pipe holds, so the write is still blocked when the shell exits
  // and closes its end; with SIGPIPE ignored the write then fails with EPIPE, error 32, instead of
  // killing the test.
  const std::string big(4 << 20, 'x');
  auto run = run_piped(request, lines.sink(), [&](int input) { return write_all(input, big, "input"); });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  ASSERT_FALSE(run->fed);
  EXPECT_NE(run->fed.error().find("Broken pipe (os error 32)"), std::string::npos) << run->fed.error();
  EXPECT_EQ(lines.take(), std::vector<std::string>{"bye"});
}

// The pipe's capacity as the kernel reports it on either end.
int pipe_size(int fd) {
  // Returns the capacity in bytes, or -1 if fd is not a pipe.
  return ::fcntl(fd, F_GETPIPE_SZ);
}

// A fed tool's input holds a mebibyte where the kernel allows it (it may
// refuse: pipe-max-size, the per-user pipe pages); its output pipes keep
// the default, as the log's reader expects.
TEST_F(OutputCopy, FedInputPipeHoldsAMebibyteAndTheOutputPipesTheDefault) {
  // A pipe of this process measures the default capacity and whether 1 << 20 bytes (1048576) may
  // be set here at all.
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const Fd probe_read(probe[0]);
  const Fd probe_write(probe[1]);
  const int default_size = pipe_size(probe[1]);
  // F_SETPIPE_SZ returns the capacity actually set; anything but exactly 1048576, including -1,
  // skips the test.
  if (::fcntl(probe[1], F_SETPIPE_SZ, 1 << 20) != 1 << 20)
    GTEST_SKIP() << "this kernel does not give a pipe a mebibyte here";

  SpawnRequest request = shell("cat >/dev/null");
  request.pipe_input = true;
  auto started = spawn_piped(request);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(pipe_size(started->input.get()), 1 << 20);
  EXPECT_EQ(pipe_size(started->output.get()), default_size);
  EXPECT_EQ(pipe_size(started->errors.get()), default_size);
  // Closing the input gives cat its end of file; without it the wait below would block forever.
  started->input.reset();
  auto status = started->child.wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST_F(OutputCopy, ExtraEnvironmentAndWorkingDirectory) {
  test::TempDir dir;
  Lines lines;
  SpawnRequest request = shell("echo \"$BRANNIX_EXTRA|$HOME\"; pwd");
  // HOME is an inherited variable, so its value shows that an extra entry replaces the inherited
  // one.
  request.environment = {{"BRANNIX_EXTRA", "a b"}, {"HOME", "/replaced"}};
  request.working_directory = dir.str();
  auto run = run_piped(request, lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(lines.take(), (std::vector<std::string>{"a b|/replaced", dir.str()}));
}

TEST_F(OutputCopy, StandardInputIsTheNullDeviceUnlessPiped) {
  Lines lines;
  // cat reads end of file from /dev/null at once and exits, so no line follows the readlink
  // output.
  auto run = run_piped(shell("readlink /proc/$$/fd/0; cat"), lines.sink());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(lines.take(), std::vector<std::string>{"/dev/null"});
}

TEST_F(OutputCopy, StartFailuresNameTheCommand) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot report posix_spawn's exec failure";
  Lines lines;
  // The argument "x y" appears unquoted in the message, joined to the program by a space.
  auto missing = run_piped(SpawnRequest{{"brannix-no-such-tool", "x y"}, {}, std::nullopt, false}, lines.sink());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn `brannix-no-such-tool x y`: No such file or directory (os error 2)");

  SpawnRequest request = shell("true");
  // A missing working directory fails the start too, and the message names the command, not the
  // directory.
  request.working_directory = "/brannix-no-such-dir";
  auto no_dir = run_piped(request, lines.sink());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "spawn `sh -c true`: No such file or directory (os error 2)");
}

TEST_F(OutputCopy, ExitStatusDescriptions) {
  Lines lines;
  auto failed = run_piped(shell("exit 1"), lines.sink());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.description(), "exit status: 1");
  // The shell kills itself; the description gives both the number and the name of the signal.
  auto killed = run_piped(shell("kill -KILL $$"), lines.sink());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.description(), "signal: 9 (SIGKILL)");
}

TEST_F(OutputCopy, CommandLineJoinsArgumentsUnquoted) {
  // The space in "a label" is not quoted, and the invalid byte 0xFF is shown as U+FFFD.
  const std::string argv[] = {"mkfs.btrfs", "-L", "a label", "bad\xFF"};
  EXPECT_EQ(command_line(argv), "mkfs.btrfs -L a label bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brannix
