/*
 * Runs a program in a private tmux server and reads back its screen. start makes a directory
 * holding the configuration, the socket and the records of an exit-status recorder running in
 * front of the program. Every tmux call goes through tmux(), which reaches that socket only. The
 * waits poll plain or styled captures until a condition holds and the screen settles. stop, also
 * run by the destructor, ends the server, the program and the recorder before removing the
 * directory.
 */
#include "support/tmux_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// Each server holds a single session, always addressed by this name; servers are kept apart by
// socket name.
constexpr std::string_view session_name = "main";
// Between two looks at the screen while waiting.
constexpr auto poll_interval = 50ms;
// tmux shows the program's output as it reads it, so a look can catch a
// frame half drawn (a dialog's top rows over the old screen). A screen that
// has held still this long is whole; one that keeps changing (a progress
// bar) is taken after `settle_looks` looks.
constexpr auto settle_interval = 30ms;
constexpr int settle_looks = 10;

// Waits until `capture` satisfies `done` and then holds still; with
// `looks` 0, the first look that satisfies it.
template <typename Screen>
Result<Screen> wait_settled(const std::function<Result<Screen>()>& capture,
                            const std::function<bool(const Screen&)>& done,
                            const std::function<std::string(const Screen&)>& show, std::string_view what,
                            std::chrono::milliseconds timeout, int looks = settle_looks) {
  // The deadline is checked only after a look that fails done, so settling can run past it by up
  // to `looks` intervals.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Screen last = TRY(capture());
    bool wanted = done(last);
    // Each further look either matches the last one, which is then returned, or replaces it. A
    // screen that stops satisfying done ends settling, and the wait goes on.
    for (int look = 0; wanted && look < looks; ++look) {
      std::this_thread::sleep_for(settle_interval);
      Screen next = TRY(capture());
      if (next == last)
        return last;
      wanted = done(next);
      last = std::move(next);
    }
    // Reached when done still holds after all looks (the screen keeps changing), or when looks is
    // 0.
    if (wanted)
      return last;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("waited {} ms for {}; the screen:\n{}", timeout.count(), what, show(last)));
    std::this_thread::sleep_for(poll_interval);
  }
}
// A tmux command itself never takes long; this only bounds a hung client.
constexpr auto command_timeout = 30s;
// While the pane's program is being started.
constexpr auto start_poll_interval = 10ms;

// No status line (the program gets every row), and a pane whose program
// ended stays, so that its last screen and exit status can be read.
constexpr std::string_view configuration =
    "set -g status off\n"
    "set -g remain-on-exit on\n";

std::string unique_name() {
  static std::atomic<unsigned> counter{0};
  // The process id keeps names apart between test processes, and the atomic counter keeps them
  // apart between sessions of one process.
  return fmt::format("brannix-{}-{}", ::getpid(), counter++);
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  // The whole text must parse: "12\n" or "" gives nullopt, so callers trim first. A minus sign is
  // accepted, hence the checks for a value above zero.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A record of the exit-status recorder, absent until it has been renamed
// into place.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Continuation bytes and invalid lead bytes count as 1, so the parser always moves forward.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead & 0xE0) == 0xC0)
    return 2;
  if ((lead & 0xF0) == 0xE0)
    return 3;
  if ((lead & 0xF8) == 0xF0)
    return 4;
  return 1;
}

// Applies the parameters of one SGR sequence to the attributes; the
// colour forms carry arguments that are skipped.
void apply_sgr(std::string_view parameters, ScreenCell& style) {
  // Empty fields are kept, so "ESC [ m" gives one empty field and hence a reset.
  std::vector<std::string_view> fields;
  while (true) {
    const auto semicolon = parameters.find(';');
    fields.push_back(parameters.substr(0, semicolon));
    if (semicolon == std::string_view::npos)
      break;
    parameters.remove_prefix(semicolon + 1);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const std::string_view head = field.substr(0, field.find(':'));
    if (head.empty() || head == "0") {
      style.underlined = style.bold = style.reverse = false;
    } else if (head == "1") {
      style.bold = true;
    } else if (head == "22") {
      style.bold = false;
    } else if (head == "4") {
      // "4" and "4:n" underline, except "4:0", where substr(2) is "0".
      style.underlined = field == "4" || field.substr(2) != "0";
    } else if (head == "24") {
      style.underlined = false;
    } else if (head == "7") {
      style.reverse = true;
    } else if (head == "27") {
      style.reverse = false;
    } else if ((head == "38" || head == "48" || head == "58") && field == head && i + 1 < fields.size()) {
      i += fields[i + 1] == "5" ? 2 : fields[i + 1] == "2" ? 4 : 1;
    }
  }
}

}  // namespace

// Each UTF-8 sequence becomes a cell carrying the attributes in force, and a newline starts a new
// row. rows_ starts with one row to receive the first cells.
StyledScreen StyledScreen::parse(std::string_view captured) {
  StyledScreen screen;
  screen.rows_.emplace_back();
  ScreenCell style;
  std::size_t at = 0;
  while (at < captured.size()) {
    const char c = captured[at];
    if (c == '\n') {
      screen.rows_.emplace_back();
      ++at;
      continue;
    }
    if (c == '\033' && at + 1 < captured.size() && captured[at + 1] == '[') {
      std::size_t end = at + 2;
      // Runs to the CSI final byte (0x40 to 0x7E). Only SGR sequences change the style; a sequence
      // without a final byte ends the parse.
      while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7E))
        ++end;
      if (end < captured.size() && captured[end] == 'm')
        apply_sgr(captured.substr(at + 2, end - at - 2), style);
      at = end + 1;
      continue;
    }
    const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(c)), captured.size() - at);
    style.text = std::string(captured.substr(at, length));
    screen.rows_.back().push_back(style);
    at += length;
  }
  // The trailing newline leaves an empty last row, dropped here: "ab\n" gives one row, and an
  // empty capture gives none.
  if (screen.rows_.back().empty())
    screen.rows_.pop_back();
  return screen;
}

std::string StyledScreen::row_text(std::size_t row) const {
  std::string text;
  if (row >= rows_.size())
    return text;
  for (const ScreenCell& cell : rows_[row])
    text += cell.text;
  // Trailing padding to the pane width is dropped; a row past the end gives an empty string.
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

namespace {

std::optional<std::pair<std::size_t, std::size_t>> find_from(const std::vector<std::vector<ScreenCell>>& rows,
                                                             std::string_view text, std::size_t from) {
  // Searches row by row, starting every row at column `from`. Cell texts from each column are
  // joined until they reach text's byte length, so a match never spans rows: "ok" over cells "o",
  // "k", "!" matches at column 0.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::vector<ScreenCell>& cells = rows[row];
    for (std::size_t column = from; column < cells.size(); ++column) {
      std::string run;
      for (std::size_t i = column; i < cells.size() && run.size() < text.size(); ++i)
        run += cells[i].text;
      if (run.starts_with(text))
        return std::pair{row, column};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> StyledScreen::find(std::string_view text) const {
  return find_from(rows_, text, 0);
}

std::optional<ScreenCell> StyledScreen::cell_of(std::string_view text, std::size_t from) const {
  const auto place = find_from(rows_, text, from);
  if (!place)
    return std::nullopt;
  return rows_[place->first][place->second];
}

std::optional<std::string> StyledScreen::underlined_in(std::string_view text) const {
  const auto place = find(text);
  if (!place)
    return std::nullopt;
  const std::vector<ScreenCell>& cells = rows_[place->first];
  std::string marked;
  std::size_t covered = 0;
  // Walks the cells the match covers, counted in bytes, and keeps the underlined ones. "Save" with
  // only S underlined gives "S"; no underlined cells give "".
  for (std::size_t i = place->second; i < cells.size() && covered < text.size(); ++i) {
    covered += cells[i].text.size();
    if (cells[i].underlined)
      marked += cells[i].text;
  }
  return marked;
}

Result<TmuxSession> TmuxSession::start(const TmuxStart& start) {
  if (start.argv.empty())
    return fail("tmux: no program to start");
  TmuxSession session;
  // tmux() already reads dir_ and name_, so both are set before the first call.
  session.dir_ = std::make_unique<TempDir>("brannix-tmux");
  session.name_ = unique_name();
  session.dir_->write("tmux.conf", configuration);

  // The program's environment goes through env(1), which tmux runs
  // without a shell: tmux would otherwise set TERM itself. The recorder in
  // front writes how the program ended into the session's directory.
  std::vector<std::string> arguments = {"new-session", "-d",
                                        "-s",          std::string(session_name),
                                        "-x",          std::to_string(start.columns),
                                        "-y",          std::to_string(start.rows)};
  if (start.working_directory) {
    arguments.push_back("-c");
    arguments.push_back(*start.working_directory);
  }
  // The session ends with this process, also when it is killed (a test
  // that ran out of time): nothing of it outlives the test.
  arguments.insert(arguments.end(), {"--", BRANNIX_EXIT_STATUS, "--watch", std::to_string(::getpid()),
                                     session.dir_->str(), "--", "env"});
  // env applies assignments in order, so a TERM in `environment` overrides this one.
  arguments.push_back("TERM=" + start.term);
  for (const auto& [name, value] : start.environment)
    arguments.push_back(name + "=" + value);
  arguments.insert(arguments.end(), start.argv.begin(), start.argv.end());
  TRY(session.tmux(std::move(arguments)));

  // The pane's process is the recorder, not the program behind it.
  const std::string recorder =
      trim_line_end(TRY(session.tmux({"display-message", "-p", "-t", std::string(session_name), "#{pane_pid}"})));
  const auto value = number(recorder);
  if (!value)
    return fail(fmt::format("tmux: no pane process id (got `{}`)", recorder));
  session.recorder_pid_ = *value;

  // The recorder's "pid" record gives the program's pid. It is polled every 10 ms for up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + command_timeout;
  for (;;) {
    if (const auto pid = read_small(session.dir_->path() / "pid")) {
      // A record that exists but is unreadable fails at once rather than being retried.
      if (const auto child = number(trim_line_end(*pid)); child && *child > 0) {
        session.pid_ = *child;
        // The moved-from session has no directory and pids of -1, so its destructor does nothing.
        return session;
      }
      return fail(fmt::format("tmux: the program's process id is unreadable (`{}`)", *pid));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("tmux: the program did not start within {} s; the screen:\n{}",
                              std::chrono::duration_cast<std::chrono::seconds>(command_timeout).count(),
                              session.screen().value_or("(no screen)")));
    std::this_thread::sleep_for(start_poll_interval);
  }
}

TmuxSession::TmuxSession(TmuxSession&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      recorder_pid_(std::exchange(other.recorder_pid_, -1)) {}

TmuxSession::~TmuxSession() {
  stop();
}

void TmuxSession::stop() {
  // dir_ is null after a move or an earlier stop, which makes this a no-op.
  if (!dir_)
    return;
  (void)tmux({"kill-server"});
  // The server's end hangs the program up; one that outlives that (or
  // ignores SIGHUP) is killed, so that nothing it holds (a loop device, a
  // mount) outlasts the test.
  if (pid_ > 0) {
    // kill with signal 0 only tests for existence. The program gets 5 s after the hang-up, then
    // SIGKILL and up to 10 s more.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(poll_interval);
    if (::kill(pid_, SIGKILL) == 0) {
      const auto killed = std::chrono::steady_clock::now() + 10s;
      while (::kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < killed)
        std::this_thread::sleep_for(poll_interval);
    }
  }
  // The recorder writes into the directory once its child is gone; the
  // directory goes only after that (or after the recorder itself).
  if (recorder_pid_ > 0) {
    // Waits up to 10 s for the end record or for the recorder to go. If there is no record and it
    // still exists, it is killed.
    const std::filesystem::path end = dir_->path() / "end";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(end) && ::kill(recorder_pid_, 0) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(poll_interval);
    if (!std::filesystem::exists(end) && ::kill(recorder_pid_, SIGKILL) == 0)
      std::this_thread::sleep_for(poll_interval);
  }
  dir_.reset();
}

std::string TmuxSession::socket() const {
  // The socket path tmux builds from TMUX_TMPDIR, the uid and the -L name.
  return (dir_->path() / fmt::format("tmux-{}", ::getuid()) / name_).string();
}

Result<std::string> TmuxSession::tmux(std::vector<std::string> arguments) const {
  // -u: the screen in UTF-8 whatever locale the caller has, so that no
  // character becomes "_".
  arguments.insert(arguments.begin(), {"tmux", "-u", "-L", name_, "-f", (dir_->path() / "tmux.conf").string()});
  const std::string shown = command_line(arguments);
  SpawnRequest request;
  request.argv = std::move(arguments);
  request.environment = {{"TMUX_TMPDIR", dir_->str()}, {"TMUX", ""}};
  // No status means the client was still running when command_timeout ran out.
  auto run = TRY(run_program(request, command_timeout));
  if (!run.status)
    return fail(fmt::format("`{}` did not end", shown));
  if (!run.status->success())
    return fail(fmt::format("`{}`: {}: {}", shown, run.status->description(), trim_line_end(run.errors)));
  return std::move(run.output);
}

Result<void> TmuxSession::send_keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> arguments = {"send-keys", "-t", std::string(session_name)};
  // Keys are tmux key names; type() sends text literally with -l.
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  TRY(tmux(std::move(arguments)));
  return {};
}

Result<void> TmuxSession::type(std::string_view text) const {
  TRY(tmux({"send-keys", "-t", std::string(session_name), "-l", std::string(text)}));
  return {};
}

Result<std::string> TmuxSession::screen() const {
  return tmux({"capture-pane", "-p", "-t", std::string(session_name)});
}

Result<StyledScreen> TmuxSession::styled_screen() const {
  // -e keeps attribute escape sequences in the capture for parse.
  return StyledScreen::parse(TRY(tmux({"capture-pane", "-p", "-e", "-t", std::string(session_name)})));
}

Result<void> TmuxSession::resize(int columns, int rows) const {
  TRY(tmux(
      {"resize-window", "-t", std::string(session_name), "-x", std::to_string(columns), "-y", std::to_string(rows)}));
  return {};
}

Result<StyledScreen> TmuxSession::wait_until_styled(const std::function<bool(const StyledScreen&)>& done,
                                                    std::string_view what, std::chrono::milliseconds timeout) const {
  return wait_settled<StyledScreen>(
      [this] { return styled_screen(); }, done,
      [](const StyledScreen& last) {
        std::string shown;
        for (std::size_t row = 0; row < last.rows().size(); ++row)
          shown += last.row_text(row) + "\n";
        return shown;
      },
      what, timeout);
}

Result<std::string> TmuxSession::wait_until(const std::function<bool(const std::string&)>& done, std::string_view what,
                                            std::chrono::milliseconds timeout) const {
  return wait_settled<std::string>([this] { return screen(); }, done, [](const std::string& last) { return last; },
                                   what, timeout);
}

Result<std::string> TmuxSession::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  const std::string wanted(text);
  return wait_until([&](const std::string& screen) { return screen.find(wanted) != std::string::npos; },
                    fmt::format("\"{}\"", text), timeout);
}

Result<std::string> TmuxSession::wait_for_passing(std::string_view text, std::chrono::milliseconds timeout) const {
  const std::string wanted(text);
  // With looks 0, the first screen showing `text` is returned, so text shown only briefly is still
  // caught.
  return wait_settled<std::string>(
      [this] { return screen(); }, [&](const std::string& screen) { return screen.find(wanted) != std::string::npos; },
      [](const std::string& last) { return last; }, fmt::format("\"{}\"", text), timeout, 0);
}

Result<std::string> TmuxSession::wait_gone(std::string_view text, std::chrono::milliseconds timeout) const {
  const std::string unwanted(text);
  return wait_until([&](const std::string& screen) { return screen.find(unwanted) == std::string::npos; },
                    fmt::format("\"{}\" to go", text), timeout);
}

Result<pid_t> TmuxSession::server_pid() const {
  // #{pid} is the server's own pid, so no target is needed.
  const std::string text = trim_line_end(TRY(tmux({"display-message", "-p", "#{pid}"})));
  const auto value = number(text);
  if (!value || *value <= 0)
    return fail(fmt::format("tmux: no server process id (got `{}`)", text));
  return *value;
}

Result<std::string> TmuxSession::title() const {
  return trim_line_end(TRY(tmux({"display-message", "-p", "-t", std::string(session_name), "#{pane_title}"})));
}

Result<std::optional<PaneEnd>> TmuxSession::recorded_end() const {
  // No end file yet means no recorded end, which gives an empty optional rather than an error.
  const auto line = read_small(dir_->path() / "end");
  if (!line)
    return std::optional<PaneEnd>{};
  const std::string text = trim_line_end(*line);
  const auto space = text.find(' ');
  // "exit 3" gives code 3 and "signal 9" gives signal 9. Anything else, including a missing space,
  // fails.
  const auto value = space == std::string::npos ? std::nullopt : number(std::string_view(text).substr(space + 1));
  if (value && text.starts_with("exit "))
    return std::optional<PaneEnd>{PaneEnd{.code = *value}};
  if (value && text.starts_with("signal "))
    return std::optional<PaneEnd>{PaneEnd{.signal = *value}};
  return fail(fmt::format("tmux: unreadable exit record `{}`", text));
}

Result<std::optional<PaneEnd>> TmuxSession::ended() const {
  if (auto end = TRY(recorded_end()))
    return end;
  // The recorder writes its record before it ends, and the pane dies only
  // then: a dead pane without one means the recorder itself was killed.
  const std::string dead =
      trim_line_end(TRY(tmux({"display-message", "-p", "-t", std::string(session_name), "#{pane_dead}"})));
  if (dead != "1")
    return std::optional<PaneEnd>{};
  // Reads again, since the recorder may have written the record between the first read and the
  // pane_dead query.
  if (auto end = TRY(recorded_end()))
    return end;
  return fail("tmux: the pane ended without an exit record (its recorder was killed)");
}

Result<PaneEnd> TmuxSession::wait_for_end(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // An error from ended() ends the wait at once.
    if (const auto end = TRY(ended()))
      return *end;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("waited {} ms for the program to end; the screen:\n{}", timeout.count(),
                              screen().value_or("(no screen)")));
    std::this_thread::sleep_for(poll_interval);
  }
}

// Returns an empty string when tmux -V succeeds, otherwise the reason to show.
std::string tmux_unavailable() {
  SpawnRequest request;
  request.argv = {"tmux", "-V"};
  auto run = run_program(request, command_timeout);
  if (!run || !run->status || !run->status->success())
    return "tmux is not installed (script/bootstrap installs it)";
  return {};
}

}  // namespace brannix::test
