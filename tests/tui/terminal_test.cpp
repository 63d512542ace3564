#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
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

// Locales compiled into a folder of their own, found through LOCPATH as
// the root's /usr/lib/locale would be. glibc finds C.utf8 in its own
// folder all the same; a root without it is the initramfs test's.
class LocaleFolder {
 public:
  LocaleFolder() {
    if (!std::filesystem::is_regular_file("/usr/share/i18n/locales/en_US") ||
        !std::filesystem::is_directory("/usr/lib/locale/C.utf8")) {
      unavailable_ = "no en_US locale source (locales) or C.utf8 (libc-bin) here";
      return;
    }
    for (const char* charset : {"UTF-8", "ISO-8859-1"}) {
      const std::string name = std::string("en_US.") + charset;
      auto compiled =
          test::run_program({.argv = {"/usr/bin/localedef", "-i", "en_US", "-f", charset, (dir_ / name).string()}});
      if (!compiled || !compiled->status || !compiled->status->success()) {
        unavailable_ = "localedef cannot compile " + name;
        return;
      }
    }
  }
  [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
  [[nodiscard]] std::string path() const { return dir_.str(); }

 private:
  test::TempDir dir_{"brannix-locales"};
  std::string unavailable_;
};

struct LocaleCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> lc_all;  // what LC_ALL is afterwards
};

void PrintTo(const LocaleCase& row, std::ostream* os) {
  *os << row.name;
}

class TerminalLocale : public ::testing::TestWithParam<LocaleCase> {
 protected:
  static void SetUpTestSuite() { folder = new LocaleFolder; }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static LocaleFolder* folder;
};

LocaleFolder* TerminalLocale::folder = nullptr;

// The locale the environment names is kept when it loads and is UTF-8,
// else C.utf8 is named; either way the toolkit's own set-up then loads a
// UTF-8 locale.
TEST_P(TerminalLocale, KeepsTheNamedUtf8LocaleElseNamesCUtf8) {
  const LocaleCase& row = GetParam();
  if (!folder->unavailable().empty())
    GTEST_SKIP() << folder->unavailable();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LANG"})
      ::unsetenv(name);
    ::setenv("LOCPATH", folder->path().c_str(), 1);
    for (const auto& [name, value] : row.environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    set_terminal_locale();
    const char* lc_all = std::getenv("LC_ALL");
    if ((lc_all != nullptr) != row.lc_all.has_value() || (lc_all && *row.lc_all != lc_all))
      _exit(2);
    // As the toolkit's set-up takes it.
    if (std::setlocale(LC_ALL, "") == nullptr)
      _exit(3);
    _exit(std::string_view(nl_langinfo(CODESET)) == "UTF-8" ? 0 : 4);
  }
  EXPECT_EQ(exit_code_of(child), 0) << "2: another LC_ALL; 3: the toolkit's locale does not load; 4: not UTF-8";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminalLocale,
    ::testing::Values(
        LocaleCase{"UnsetTakesCUtf8", {}, "C.utf8"},
        LocaleCase{"NamedUtf8IsKept", {{"LANG", "en_US.UTF-8"}}, std::nullopt},
        LocaleCase{"Utf8CtypeBesideAnotherLangIsKept",
                   {{"LANG", "en_US.ISO-8859-1"}, {"LC_CTYPE", "en_US.UTF-8"}},
                   std::nullopt},
        LocaleCase{"NamedInLcAllIsKept", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.ISO-8859-1"}}, "en_US.UTF-8"},
        LocaleCase{"NotUtf8TakesCUtf8", {{"LANG", "en_US.ISO-8859-1"}}, "C.utf8"},
        LocaleCase{"NotInTheRootTakesCUtf8", {{"LANG", "de_DE.UTF-8"}}, "C.utf8"},
        // The toolkit loads every category at once: one missing fails them all.
        LocaleCase{"PartlyInTheRootTakesCUtf8", {{"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "en_US.UTF-8"}}, "C.utf8"},
        LocaleCase{"LcAllOverridesTheRest", {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "C.utf8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
