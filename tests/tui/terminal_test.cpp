#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "tui/terminal.hpp"
#include "tui/tui.hpp"

namespace brannix {
namespace {

struct TerminalCase {
  std::string name;
  bool input_is_terminal;
  bool output_is_terminal;
  bool expected;
};

void PrintTo(const TerminalCase& row, std::ostream* os) {
  *os << row.name;
}

// A terminal (pty) and a pipe for a child's standard streams.
class ChildStreams {
 public:
  ChildStreams() {
    int master = -1;
    int terminal = -1;
    int ends[2] = {-1, -1};
    opened_ = openpty(&master, &terminal, name_, nullptr, nullptr) == 0 && pipe2(ends, O_CLOEXEC) == 0;
    master_ = Fd(master);
    terminal_ = Fd(terminal);
    pipe_read_ = Fd(ends[0]);
    pipe_write_ = Fd(ends[1]);
  }

  [[nodiscard]] bool opened() const { return opened_; }
  [[nodiscard]] std::string terminal_path() const { return name_; }

  // In the child: 0 and 1 on the terminal or on the pipe.
  [[nodiscard]] bool put(bool input_on_terminal, bool output_on_terminal) const {
    return dup2(input_on_terminal ? terminal_.get() : pipe_read_.get(), STDIN_FILENO) >= 0 &&
           dup2(output_on_terminal ? terminal_.get() : pipe_write_.get(), STDOUT_FILENO) >= 0;
  }

 private:
  bool opened_ = false;
  char name_[256] = {};
  Fd master_, terminal_, pipe_read_, pipe_write_;
};

// The child's exit code; -1 when it did not exit.
int exit_code_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

class StdioIsTerminal : public ::testing::TestWithParam<TerminalCase> {};

// Asks in a child whose standard input and output are put on a terminal or
// on a pipe as the row says; the answer comes back as the exit code.
TEST_P(StdioIsTerminal, NeedsBothStreamsOnATerminal) {
  const TerminalCase& row = GetParam();
  const ChildStreams streams;
  ASSERT_TRUE(streams.opened());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!streams.put(row.input_is_terminal, row.output_is_terminal))
      _exit(2);
    _exit(stdio_is_terminal() ? 1 : 0);
  }
  const int code = exit_code_of(child);
  ASSERT_NE(code, 2) << "could not set up the child's streams";
  ASSERT_GE(code, 0);
  EXPECT_EQ(code == 1, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StdioIsTerminal,
                         ::testing::Values(TerminalCase{"Both", true, true, true},
                                           TerminalCase{"InputOnly", true, false, false},
                                           TerminalCase{"OutputOnly", false, true, false},
                                           TerminalCase{"Neither", false, false, false}),
                         [](const auto& info) { return info.param.name; });

struct AttachCase {
  std::string name;
  // "pty": the terminal's own path; anything else is used as it is.
  std::string path;
  bool stdio_on_terminal;
  bool attaches;
};

void PrintTo(const AttachCase& row, std::ostream* os) {
  *os << row.name;
}

class AttachTerminal : public ::testing::TestWithParam<AttachCase> {};

// In a child: 0 and 1 on a pipe (or on the terminal), then attach. The
// exit code names the first check that failed (0: all held).
TEST_P(AttachTerminal, PutsTheTerminalOnZeroAndOneAndBackAfterwards) {
  const AttachCase& row = GetParam();
  const ChildStreams streams;
  ASSERT_TRUE(streams.opened());
  const std::string path = row.path == "pty" ? streams.terminal_path() : row.path;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!streams.put(row.stdio_on_terminal, row.stdio_on_terminal))
      _exit(2);
    {
      auto attached = TerminalDescriptors::attach(path.c_str());
      if (attached.has_value() != row.attaches)
        _exit(3);
      if (attached && !stdio_is_terminal())
        _exit(4);
    }
    // Whatever happened, the streams are the ones the child had.
    if (stdio_is_terminal() != row.stdio_on_terminal)
      _exit(5);
    _exit(0);
  }
  EXPECT_EQ(exit_code_of(child), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AttachTerminal, ::testing::Values(
  AttachCase{"TerminalOverPipes", "pty", false, true},
  AttachCase{"UnopenableKeepsATerminalStdio", "/nonexistent/tty", true, true},
  AttachCase{"UnopenableWithoutATerminalFails", "/nonexistent/tty", false, false},
  AttachCase{"NotATerminalFailsAndPutsTheStreamsBack", "/dev/null", false, false}
), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
