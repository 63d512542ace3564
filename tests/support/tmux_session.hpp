#pragma once

// A program on a terminal of a fixed size, in a tmux server of its own (a
// private socket in a private directory), so that a test can type keys and
// read the screen as a person at the console sees it. The server is killed
// and the program ended when the session is dropped, also when the test
// fails half-way, and when the process that started the session ends
// without dropping it (killed at a timeout). The screen reads the same
// whatever locale the caller has.
//
//   auto session = test::TmuxSession::start({.argv = {"installer", "--tui"}, .columns = 72, .rows = 24});
//   ASSERT_TRUE(session) << session.error();
//   ASSERT_TRUE(session->wait_for("Selections")) << ...;
//   session->send_keys({"Down", "Enter"});

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace brannix::test {

class TempDir;

inline constexpr std::chrono::seconds screen_wait_default{60};

struct TmuxStart {
  std::vector<std::string> argv = {};
  int columns = 100;
  int rows = 30;
  std::string term = "linux";  // the program's TERM
  // Added to the program's environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
  std::optional<std::string> working_directory = std::nullopt;
};

// One cell of a captured screen: its character (UTF-8) and how it is
// drawn.
struct ScreenCell {
  std::string text;
  bool underlined = false;
  bool bold = false;
  bool reverse = false;

  bool operator==(const ScreenCell&) const = default;
};

// A captured screen with the text attributes tmux reports.
class StyledScreen {
 public:
  // Parses `capture-pane -e` output (text with SGR sequences).
  [[nodiscard]] static StyledScreen parse(std::string_view captured);

  [[nodiscard]] const std::vector<std::vector<ScreenCell>>& rows() const { return rows_; }
  // The row as plain text (no trailing spaces).
  [[nodiscard]] std::string row_text(std::size_t row) const;
  // The first place of `text` on the screen: (row, column in cells).
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;
  // The underlined cells of the run of `text` at its first place, as a
  // string of their characters ("I" for "<Install>" with I underlined).
  [[nodiscard]] std::optional<std::string> underlined_in(std::string_view text) const;
  // The first cell of `text` at its first place on or after column
  // `from` of a row.
  [[nodiscard]] std::optional<ScreenCell> cell_of(std::string_view text, std::size_t from = 0) const;

  bool operator==(const StyledScreen&) const = default;

 private:
  std::vector<std::vector<ScreenCell>> rows_;
};

// How a program in a pane ended.
struct PaneEnd {
  std::optional<int> code = std::nullopt;    // exit code
  std::optional<int> signal = std::nullopt;  // the signal that ended it
};

class TmuxSession {
 public:
  // Starts the server and the program in its one pane. Errors: the tmux
  // command and its standard error.
  [[nodiscard]] static Result<TmuxSession> start(const TmuxStart& start);

  TmuxSession(TmuxSession&&) noexcept;
  TmuxSession& operator=(TmuxSession&&) = delete;
  ~TmuxSession();

  // Keys by tmux name ("Up", "Enter", "Escape", "BSpace", "M-i", "q").
  [[nodiscard]] Result<void> send_keys(const std::vector<std::string>& keys) const;
  // Literal text, character by character.
  [[nodiscard]] Result<void> type(std::string_view text) const;

  // The visible screen, one line per row, trailing spaces dropped.
  [[nodiscard]] Result<std::string> screen() const;
  [[nodiscard]] Result<StyledScreen> styled_screen() const;

  // Makes the terminal `columns` x `rows`, as a person resizing the
  // terminal window does.
  [[nodiscard]] Result<void> resize(int columns, int rows) const;

  // Waits until the screen satisfies `done`; the error names `what` and
  // shows the last screen.
  [[nodiscard]] Result<std::string> wait_until(const std::function<bool(const std::string&)>& done,
                                               std::string_view what,
                                               std::chrono::milliseconds timeout = screen_wait_default) const;
  // Waits until the screen with its attributes satisfies `done`.
  [[nodiscard]] Result<StyledScreen> wait_until_styled(const std::function<bool(const StyledScreen&)>& done,
                                                       std::string_view what,
                                                       std::chrono::milliseconds timeout = screen_wait_default) const;
  // Waits until `text` is on the screen; returns that screen.
  [[nodiscard]] Result<std::string> wait_for(std::string_view text,
                                             std::chrono::milliseconds timeout = screen_wait_default) const;
  // Waits until `text` is on the screen and returns the first look that
  // shows it, whole or not: for a text that may soon be gone again (a log
  // line scrolling away) and for a moment to act at, which waiting for the
  // screen to hold still would miss or delay.
  [[nodiscard]] Result<std::string> wait_for_passing(std::string_view text,
                                                     std::chrono::milliseconds timeout = screen_wait_default) const;
  // Waits until `text` is no longer on the screen.
  [[nodiscard]] Result<std::string> wait_gone(std::string_view text,
                                              std::chrono::milliseconds timeout = screen_wait_default) const;

  // The pane's title (programs set it with an escape sequence).
  [[nodiscard]] Result<std::string> title() const;

  // The program's end, or absent while it runs.
  [[nodiscard]] Result<std::optional<PaneEnd>> ended() const;
  [[nodiscard]] Result<PaneEnd> wait_for_end(std::chrono::milliseconds timeout = screen_wait_default) const;

  // The program's process id (it runs as the child of the pane's first
  // process, which records its end).
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The tmux server's process id.
  [[nodiscard]] Result<pid_t> server_pid() const;
  // The tmux socket's path.
  [[nodiscard]] std::string socket() const;

 private:
  TmuxSession() = default;
  [[nodiscard]] Result<std::string> tmux(std::vector<std::string> arguments) const;
  [[nodiscard]] Result<std::optional<PaneEnd>> recorded_end() const;
  void stop();

  std::unique_ptr<TempDir> dir_;
  std::string name_;
  pid_t pid_ = -1;
  pid_t recorder_pid_ = -1;
};

// Why tmux sessions cannot run here (no tmux), or empty when they can.
[[nodiscard]] std::string tmux_unavailable();

}  // namespace brannix::test
