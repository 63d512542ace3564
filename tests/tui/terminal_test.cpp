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

class StdioIsTerminal : public ::testing::TestWithParam<TerminalCase> {};

// Asks in a child whose standard input and output are put on a terminal or
// on a pipe as the row says; the answer comes back as the exit code.
TEST_P(StdioIsTerminal, NeedsBothStreamsOnATerminal) {
  const TerminalCase& row = GetParam();
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  Fd master_fd(master);
  Fd terminal_fd(terminal);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd pipe_read(pipe_ends[0]);
  Fd pipe_write(pipe_ends[1]);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (dup2(row.input_is_terminal ? terminal : pipe_ends[0], STDIN_FILENO) < 0 ||
        dup2(row.output_is_terminal ? terminal : pipe_ends[1], STDOUT_FILENO) < 0)
      _exit(2);
    _exit(stdio_is_terminal() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not set up the child's streams";
  EXPECT_EQ(WEXITSTATUS(status) == 1, row.expected);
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
  int master = -1;
  int terminal = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &terminal, name, nullptr, nullptr), 0);
  Fd master_fd(master);
  Fd terminal_fd(terminal);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd pipe_read(pipe_ends[0]);
  Fd pipe_write(pipe_ends[1]);
  const std::string path = row.path == "pty" ? std::string(name) : row.path;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (dup2(row.stdio_on_terminal ? terminal : pipe_ends[0], STDIN_FILENO) < 0 ||
        dup2(row.stdio_on_terminal ? terminal : pipe_ends[1], STDOUT_FILENO) < 0)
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
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AttachTerminal, ::testing::Values(
  AttachCase{"TerminalOverPipes", "pty", false, true},
  AttachCase{"UnopenableKeepsATerminalStdio", "/nonexistent/tty", true, true},
  AttachCase{"UnopenableWithoutATerminalFails", "/nonexistent/tty", false, false},
  AttachCase{"NotATerminalFailsAndPutsTheStreamsBack", "/dev/null", false, false}
), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
