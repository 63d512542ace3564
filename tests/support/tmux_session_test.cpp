// The tmux driver itself: sizes and TERM reach the program, keys arrive as
// the bytes a terminal sends, screens and underlines read back, waits fail
// with the screen, and nothing outlives a dropped session.

#include "support/tmux_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/spawn.hpp"
#include "support/processes.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// Every test on this fixture is skipped when tmux cannot run. The shell helper starts sh -c with
// the given script in a session of its own, so each test owns its server and screen.
class TmuxDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason means tmux cannot run here. Skipping in SetUp stops the test body before
    // any session is started.
    if (const std::string why = tmux_unavailable(); !why.empty())
      GTEST_SKIP() << why;
  }

  // Scripts here end in exec sleep 600. exec replaces the shell without a new process, so the
  // pane's program keeps its pid and stays alive while the test reads the screen.
  static TmuxSession shell(const std::string& script, int columns = 100, int rows = 30, std::string term = "linux") {
    auto session =
        TmuxSession::start({.argv = {"sh", "-c", script}, .columns = columns, .rows = rows, .term = std::move(term)});
    // A failed start is recorded as a test failure here, because callers take the session by value
    // rather than a Result.
    if (!session)
      ADD_FAILURE() << session.error();
    return std::move(session).value();
  }
};

// One terminal size and TERM value for the parameterized size check.
struct TerminalRow {
  int columns;
  int rows;
  std::string term;
};

// Names the row in failure messages, e.g. "72x24 vt100".
void PrintTo(const TerminalRow& row, std::ostream* out) {
  *out << row.columns << "x" << row.rows << " " << row.term;
}

class TmuxTerminal : public TmuxDriver, public ::testing::WithParamInterface<TerminalRow> {};

// stty size prints rows then columns. For 100x30 it prints "30 100".
TEST_P(TmuxTerminal, TheProgramSeesItsSizeAndTerm) {
  const TerminalRow& row = GetParam();
  TmuxSession session = shell("stty size; echo \"TERM=$TERM\"; exec sleep 600", row.columns, row.rows, row.term);
  // The script prints the TERM line after the size line. Once TERM shows, the size line is already
  // on the screen.
  auto screen = session.wait_for(fmt::format("TERM={}", row.term));
  ASSERT_TRUE(screen) << screen.error();
  // The trailing newline anchors the match to the end of the line. "24 72\n" cannot match inside
  // "24 720".
  EXPECT_NE(screen->find(fmt::format("{} {}\n", row.rows, row.columns)), std::string::npos) << *screen;
  // Every row of the terminal is captured, the last one too (no status
  // line takes it).
  EXPECT_EQ(std::count(screen->begin(), screen->end(), '\n'), row.rows) << *screen;
}

// Covers the default size, a small vt100 terminal and an odd width of 73. The name generator gives
// names like "72x24_vt100", because the space in the PrintTo form is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Sizes, TmuxTerminal,
                         ::testing::Values(TerminalRow{100, 30, "linux"}, TerminalRow{72, 24, "vt100"},
                                           TerminalRow{73, 24, "linux"}),
                         [](const auto& info) {
                           return fmt::format("{}x{}_{}", info.param.columns, info.param.rows, info.param.term);
                         });

TEST_F(TmuxDriver, KeysArriveAsTheTerminalsBytes) {
  // Raw mode: every byte as sent, shown in hex once six have come.
  TmuxSession session = shell("stty raw -echo; echo raw; head -c 6 | od -An -tx1; exec sleep 600");
  // "raw" is echoed only after stty has run. Keys sent after it shows reach a terminal that no
  // longer echoes or buffers lines.
  ASSERT_TRUE(session.wait_for("raw"));
  // Alt+i is Escape then "i"; "q" and "Q" differ; Enter is a carriage
  // return; Backspace is DEL.
  ASSERT_TRUE(session.send_keys({"M-i", "q", "Q", "Enter", "BSpace"}));
  // head -c 6 reads exactly the six bytes the keys produce. od -An -tx1 prints them in hex without
  // offsets: M-i gives 1b 69, q 71, Q 51, Enter 0d, BSpace 7f.
  auto screen = session.wait_for("1b 69 71 51 0d 7f");
  EXPECT_TRUE(screen) << screen.error();
}

TEST_F(TmuxDriver, TypedTextReachesALineReader) {
  // read -r keeps backslashes as typed. The quoted "$line" prints the text unsplit between the
  // brackets.
  TmuxSession session = shell("read -r line; echo \"got [$line]\"; exec sleep 600");
  // The text reaches read as input, not as script. The shell never expands "$HOME" in it, so the
  // echo shows it literally.
  ASSERT_TRUE(session.type("two words; $HOME"));
  ASSERT_TRUE(session.send_keys({"Enter"}));
  auto screen = session.wait_for("got [two words; $HOME]");
  EXPECT_TRUE(screen) << screen.error();
}

TEST_F(TmuxDriver, UnderlinedCellsReadBack) {
  // \033[4m turns underline on. \033[24m turns it off in the first word, and \033[0m resets every
  // attribute in the second, so both ways of ending are read back.
  TmuxSession session = shell("printf '<\\033[4mI\\033[24mnstall>  <Re\\033[4mb\\033[0moot>\\n'; exec sleep 600");
  ASSERT_TRUE(session.wait_for("<Install>  <Reboot>"));
  auto styled = session.styled_screen();
  ASSERT_TRUE(styled) << styled.error();
  EXPECT_EQ(styled->underlined_in("<Install>"), "I");
  EXPECT_EQ(styled->underlined_in("<Reboot>"), "b");
  // Text that is not on the screen gives nullopt, not an empty string.
  EXPECT_EQ(styled->underlined_in("<Nowhere>"), std::nullopt);
}

TEST_F(TmuxDriver, AResizeReachesTheProgram) {
  // read blocks until Enter. stty size therefore runs only after the resize, not with the 80x24 it
  // started with.
  TmuxSession session = shell("echo ready; read -r line; stty size; exec sleep 600", 80, 24);
  ASSERT_TRUE(session.wait_for("ready"));
  ASSERT_TRUE(session.resize(60, 20));
  ASSERT_TRUE(session.send_keys({"Enter"}));
  // stty size reports rows first, so the resize to 60 columns and 20 rows reads "20 60".
  auto screen = session.wait_for("20 60");
  EXPECT_TRUE(screen) << screen.error();
}

TEST_F(TmuxDriver, TheTitleAProgramSetsReadsBack) {
  // OSC 2 terminated by BEL sets the window title. The echo comes after it in the same output, so
  // "titled" on screen means the title sequence was already seen.
  TmuxSession session = shell("printf '\\033]2;set by the program\\007'; echo titled; exec sleep 600");
  ASSERT_TRUE(session.wait_for("titled"));
  auto title = session.title();
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "set by the program");
}

TEST_F(TmuxDriver, AFailedWaitNamesTheTextAndShowsTheScreen) {
  TmuxSession session = shell("echo only this is here; exec sleep 600");
  ASSERT_TRUE(session.wait_for("only this is here"));
  // A short timeout keeps the failing wait quick. The error must quote the awaited text and
  // contain the screen as last seen.
  auto waited = session.wait_for("never shown", 300ms);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find("\"never shown\""), std::string::npos) << waited.error();
  EXPECT_NE(waited.error().find("only this is here"), std::string::npos) << waited.error();
  // The text stays on screen, so waiting for it to go must fail too.
  auto gone = session.wait_gone("only this", 300ms);
  ASSERT_FALSE(gone);
}

// The expected end fills only one of code and signal. keys is empty for scripts that end by
// themselves.
struct EndRow {
  std::string name;
  std::string script;
  PaneEnd end;
  // Sent once the script has printed its first line.
  std::vector<std::string> keys = {};
};

void PrintTo(const EndRow& row, std::ostream* out) {
  *out << row.name;
}

class TmuxEnd : public TmuxDriver, public ::testing::WithParamInterface<EndRow> {};

// Keys are sent only after "last words" shows. The signal then reaches the running sleep, which
// has taken over the shell's pid.
TEST_P(TmuxEnd, TheProgramsEndIsReported) {
  const EndRow& row = GetParam();
  TmuxSession session = shell(row.script);
  if (!row.keys.empty()) {
    ASSERT_TRUE(session.wait_for("last words"));
    ASSERT_TRUE(session.send_keys(row.keys));
  }
  auto end = session.wait_for_end();
  ASSERT_TRUE(end) << end.error();
  // Both fields are compared, so an end by signal must carry no code, and the reverse.
  // "Terminated" expects no code and signal 15.
  EXPECT_EQ(end->code, row.end.code);
  EXPECT_EQ(end->signal, row.end.signal);
}

// Exit0 has no exit, so the shell returns echo's status 0. EmptyLineExit0 prints an empty line and
// sends no keys. Exit143 must stay an exit code although it equals 128 plus SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Ends, TmuxEnd,
    ::testing::Values(EndRow{"Exit3", "echo last words; exit 3", {.code = 3}},
                      EndRow{"Exit0", "echo last words", {.code = 0}},
                      EndRow{"EmptyLineExit0", "echo; exit 0", {.code = 0}},
                      // A code a shell would also report for SIGTERM.
                      EndRow{"Exit143", "echo last words; exit 143", {.code = 143}},
                      EndRow{"Terminated", "echo last words; kill -TERM $$", {.signal = 15}},
                      // Ctrl+C reaches the program, not only what runs it.
                      EndRow{"Interrupted", "echo last words; exec sleep 600", {.signal = 2}, {"C-c"}},
                      EndRow{"Quit", "echo last words; exec sleep 600", {.signal = 3}, {"C-\\"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TmuxDriver, StillRunningIsNotAnEnd) {
  // The check runs at once, with the sleep still running. ended gives an empty optional, and a 300
  // ms wait for the end fails.
  TmuxSession session = shell("exec sleep 600");
  auto end = session.ended();
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(session.wait_for_end(300ms));
}

// The process that runs the program (the pane's first process).
pid_t parent_of(pid_t pid) {
  // Reads the PPid field from /proc. substr(5) skips "PPid:", and stoi skips the tab that follows.
  // If the process is gone the file does not open, the loop never runs, and the result is -1.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("PPid:"))
      return static_cast<pid_t>(std::stoi(line.substr(5)));
  return -1;
}

TEST_F(TmuxDriver, AnEndNobodyRecordedIsAnErrorNotAnExit) {
  TmuxSession session = shell("echo running; exec sleep 600");
  ASSERT_TRUE(session.wait_for("running"));
  // The program's parent is the process that records its end.
  const pid_t recorder = parent_of(session.pid());
  // Rules out -1 from a failed read and pid 1, which a reparented orphan reports, so kill never
  // hits an unrelated process.
  ASSERT_GT(recorder, 1);
  // Killing the recorder first leaves nobody to record the program's end before the program itself
  // is killed.
  ASSERT_EQ(::kill(recorder, SIGKILL), 0);
  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  auto end = session.wait_for_end();
  ASSERT_FALSE(end) << "reported an end: code " << end->code.value_or(-1) << " signal " << end->signal.value_or(-1);
  // With no record, wait_for_end must give an error naming the missing record, not invent an exit
  // code.
  EXPECT_NE(end.error().find("without an exit record"), std::string::npos) << end.error();
}

TEST_F(TmuxDriver, DroppingTheSessionEndsServerAndProgram) {
  // The program ignores the hang-up that the server's end sends.
  std::optional<TmuxSession> session = shell("trap '' HUP; echo stubborn; exec sleep 600");
  ASSERT_TRUE(session->wait_for("stubborn"));
  // The pid and socket are read before the reset, because the session no longer exists after it.
  const pid_t pid = session->pid();
  const std::string socket = session->socket();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
  // The session sits in an optional so it can be dropped in the middle of the test.
  session.reset();
  // Signal 0 only checks that the process exists. -1 with ESRCH means no such process remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
}

// The half of the test below that gets killed: it starts a session whose
// program ignores the hang-up, says what runs, and waits.
constexpr const char* held_session_variable = "BRANNIX_TEST_HELD_SESSION";

// Runs in the helper copy of this test. Exit codes 3 and 4 tell a failed start or wait from a
// failed server lookup. The printed line gives the server pid, program pid and socket for the
// parent to parse.
[[noreturn]] void hold_a_session() {
  auto session =
      TmuxSession::start({.argv = {"sh", "-c", "trap '' HUP; echo stubborn; exec sleep 600"}, .columns = 60, .rows = 10});
  if (!session || !session->wait_for("stubborn"))
    std::_Exit(3);
  auto server = session->server_pid();
  if (!server)
    std::_Exit(4);
  std::printf("held %d %d %s\n", *server, session->pid(), session->socket().c_str());
  // stdout to a pipe is block-buffered. Without the flush, the line would not reach the parent
  // before pause.
  std::fflush(stdout);
  // The helper sleeps in pause until the parent kills it, so its session is never dropped.
  for (;;)
    ::pause();
}

// The first line of `output` that begins with `prefix`, read as it comes,
// within `bound`.
std::optional<std::string> line_starting(const Fd& output, std::string_view prefix, std::chrono::milliseconds bound) {
  // Each round rescans the whole text for complete lines. A partial last line waits for more data.
  // From "x\nheld 1 2 /s\n" it returns "held 1 2 /s" without the newline.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string text;
  for (;;) {
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      if (std::string_view(text).substr(begin).starts_with(prefix))
        return text.substr(begin, end - begin);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd readable{output.get(), POLLIN, 0};
    // A poll timeout or interruption loops back, and the deadline check then ends the wait.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    // A read of 0 is end of file. The helper closed its output, so the line can no longer come.
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got <= 0)
      return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A test that ctest ends at its timeout is killed (SIGKILL) with its
// session still open: the server, the program (which ignores the hang-up)
// and the session's directory go all the same.
TEST_F(TmuxDriver, AKilledTestLeavesNothingRunning) {
  // The same test runs again in a child with the variable set. That child takes the holding path
  // and never returns.
  if (std::getenv(held_session_variable) != nullptr)
    hold_a_session();
  // /proc/self/exe reruns this test binary, and the filter limits the run to this one test.
  SpawnRequest request{.argv = {"/proc/self/exe", "--gtest_filter=TmuxDriver.AKilledTestLeavesNothingRunning"},
                       .environment = {{held_session_variable, "1"}}};
  auto helper = spawn_piped(request);
  ASSERT_TRUE(helper) << helper.error();
  const auto held = line_starting(helper->output, "held ", 60s);
  ASSERT_TRUE(held) << "the helper did not start its session";
  // substr(5) skips "held " before the three fields.
  std::istringstream fields(held->substr(5));
  pid_t server = -1;
  pid_t program = -1;
  std::string socket;
  fields >> server >> program >> socket;
  ASSERT_GT(server, 0) << *held;
  ASSERT_GT(program, 0) << *held;
  ASSERT_TRUE(std::filesystem::exists(socket)) << socket;

  // SIGKILL runs no destructors. Any cleanup of the server, program and directory must come
  // without the session being dropped.
  ASSERT_EQ(::kill(helper->child.pid(), SIGKILL), 0);
  auto end = helper->child.wait();
  ASSERT_TRUE(end) << end.error();
  // Confirms the helper died by the kill, not by exiting early with 3 or 4.
  ASSERT_EQ(end->signal(), SIGKILL) << end->description();

  // The program ignores the hang-up: it is killed 5 s after the server.
  const bool server_ended = process_ends_within(server, 30s);
  const bool program_ended = process_ends_within(program, 30s);
  EXPECT_TRUE(server_ended);
  EXPECT_TRUE(program_ended);
  // The socket lies two levels below the session's directory, so two parent_path calls reach that
  // directory.
  const std::filesystem::path directory = std::filesystem::path(socket).parent_path().parent_path();
  // Polls up to 300 times at 100 ms, about 30 s, for the directory to go.
  for (int look = 0; look < 300 && std::filesystem::exists(directory); ++look)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
  // Processes that outlived the check are killed so a failing run leaves nothing behind.
  if (!server_ended)
    kill_process(server);
  if (!program_ended)
    kill_process(program);
}

// A variable set for a test and put back as the caller had it, however the
// test ends.
class ScopedVariable {
 public:
  // The old value is copied into a std::string before setenv, because later setenv calls may
  // overwrite the string getenv returned.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name))
      before_ = before;
    ::setenv(name, value, 1);
  }
  // Restores the earlier value, or unsets the variable if there was none before.
  ~ScopedVariable() {
    if (before_)
      ::setenv(name_, before_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Not copyable, so the restore happens exactly once.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept: the name's storage must outlive the object, as the string literals
  // here do.
  const char* name_;
  std::optional<std::string> before_;
};

// Whatever locale the caller has, the screen reads back in UTF-8.
TEST_F(TmuxDriver, TheScreenReadsTheSameInAnyLocale) {
  // The empty string sets LC_ALL but leaves it empty, which lets the other locale variables
  // decide.
  for (const char* locale : {"C", "POSIX", ""}) {
    SCOPED_TRACE(fmt::format("LC_ALL={}", locale));
    // Declared before the session, so the session is dropped first and the variable is restored at
    // the end of each pass.
    const ScopedVariable caller("LC_ALL", locale);
    // The non-ASCII characters are written as octal bytes, so the script stays ASCII. They must
    // come back as the same characters the check looks for.
    TmuxSession session = shell("printf '\\342\\224\\200 ok \\342\\200\\272\\n'; exec sleep 600");
    auto screen = session.wait_for("ok");
    ASSERT_TRUE(screen) << screen.error();
    EXPECT_NE(screen->find("─ ok ›"), std::string::npos) << *screen;
  }
}

TEST(TmuxStart, NoProgramIsAnError) {
  if (const std::string why = tmux_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  EXPECT_FALSE(TmuxSession::start({.argv = {}}));
}

// A missing program still starts the session. The failure shows up as the pane's end, not as a
// start error.
TEST(TmuxStart, AProgramThatCannotStartEndsWithEnvsStatus) {
  if (const std::string why = tmux_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  auto session = TmuxSession::start({.argv = {"/nonexistent/program"}});
  ASSERT_TRUE(session) << session.error();
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 127);  // env's "not found"
}

// captured is capture-pane -e style text, and underlined is the string of underlined characters
// expected within text.
struct SgrRow {
  std::string name;
  std::string captured;
  std::string text;
  std::string underlined;
};

void PrintTo(const SgrRow& row, std::ostream* out) {
  *out << row.name;
}

class StyledScreenParse : public ::testing::TestWithParam<SgrRow> {};

// Parsing only: no tmux runs, so nothing is skipped.
TEST_P(StyledScreenParse, FindsTheUnderlinedCells) {
  const SgrRow& row = GetParam();
  const StyledScreen screen = StyledScreen::parse(row.captured);
  EXPECT_EQ(screen.underlined_in(row.text), row.underlined);
}

// In ColourArguments the 4s are arguments of 38 and 48, so the result is "" (text found, nothing
// underlined), not nullopt. 4:3 still underlines and 4:0 ends it. \033[m with no parameter resets
// like 0. Underline carries across the newline.
INSTANTIATE_TEST_SUITE_P(Sequences, StyledScreenParse,
                         ::testing::Values(SgrRow{"ResetEnds", "a\033[4mb\033[0m\033[39mc", "abc", "b"},
                                           SgrRow{"TwentyFourEnds", "\033[1;4mAB\033[24mC", "ABC", "AB"},
                                           SgrRow{"StyledForms", "\033[4:3mx\033[4:0my", "xy", "x"},
                                           // The 4 here is a colour index, not an underline.
                                           SgrRow{"ColourArguments", "\033[38;5;4mz\033[48;2;4;4;4mw", "zw", ""},
                                           SgrRow{"CarriesOverLines", "\033[4mfirst\nsecond\033[0m", "second",
                                                  "second"},
                                           SgrRow{"MultiByteCells", "\033[4m›\033[0m ok", "› ok", "›"},
                                           SgrRow{"EmptyParameterResets", "\033[4mu\033[mv", "uv", "u"}),
                         [](const auto& info) { return info.param.name; });

struct StyleRow {
  std::string name;
  std::string captured;
  std::string text;
  bool bold;
  bool reverse;
};

void PrintTo(const StyleRow& row, std::ostream* out) {
  *out << row.name;
}

class StyledScreenStyles : public ::testing::TestWithParam<StyleRow> {};

TEST_P(StyledScreenStyles, ReadBoldAndReverse) {
  const StyleRow& row = GetParam();
  const auto cell = StyledScreen::parse(row.captured).cell_of(row.text);
  ASSERT_TRUE(cell) << row.captured;
  EXPECT_EQ(cell->bold, row.bold);
  EXPECT_EQ(cell->reverse, row.reverse);
}

// 22 ends bold and 27 ends reverse. ReverseEnds parses the same capture as Reverse and checks the
// next cell.
INSTANTIATE_TEST_SUITE_P(Sequences, StyledScreenStyles,
                         ::testing::Values(StyleRow{"Bold", "a\033[1mB\033[0mc", "B", true, false},
                                           StyleRow{"BoldEnds", "\033[1ma\033[22mB", "B", false, false},
                                           StyleRow{"Reverse", "\033[7mR\033[27mr", "R", false, true},
                                           StyleRow{"ReverseEnds", "\033[7mR\033[27mr", "r", false, false},
                                           StyleRow{"Both", "\033[1;7mX\033[0m", "X", true, true},
                                           StyleRow{"ResetEndsBoth", "\033[1;7mX\033[0my", "y", false, false},
                                           StyleRow{"CarriesOverLines", "\033[7mfirst\nsecond", "second", false, true}),
                         [](const auto& info) { return info.param.name; });

TEST(StyledScreenParse, CellsAreFoundFromAColumnOn) {
  // Cells: the bold " Source" takes columns 0–6 with S at 1, " │" takes 7–8, and the reversed "
  // Source" has S at 10. "│" counts as one cell.
  const StyledScreen screen = StyledScreen::parse("\033[1m Source\033[0m │\033[7m Source\033[0m\n");
  const auto left = screen.cell_of("Source");
  // From column 3, the first "Source" starts at column 10, which is reversed.
  const auto right = screen.cell_of("Source", 3);
  ASSERT_TRUE(left && right);
  EXPECT_TRUE(left->bold);
  EXPECT_FALSE(left->reverse);
  EXPECT_TRUE(right->reverse);
  // No "Source" starts at column 11 or later, so the result is nullopt.
  EXPECT_EQ(screen.cell_of("Source", 11), std::nullopt);
}

TEST(StyledScreenParse, RowsAndPlacesAreInCells) {
  // Columns count cells, not bytes: "──┤ " is four cells, so "Selections" starts at column 4
  // although its byte offset is 10. Escape sequences take no cells, and row_text drops the two
  // trailing spaces.
  const StyledScreen screen = StyledScreen::parse("──┤ Selections ├──  \n\033[4mx\033[0m at 1\n");
  ASSERT_EQ(screen.rows().size(), 2u);
  EXPECT_EQ(screen.row_text(0), "──┤ Selections ├──");
  EXPECT_EQ(screen.find("Selections"), (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ(screen.find("at 1"), (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(screen.find("absent"), std::nullopt);
  // A row past the last gives an empty string, not an error.
  EXPECT_EQ(screen.row_text(5), "");
}

}  // namespace
}  // namespace brannix::test
