#pragma once

// The terminal the frontend draws on. The toolkit reads descriptor 0 and
// writes descriptor 1, so the controlling terminal is put there for as
// long as the frontend runs, even when the installer's own standard
// streams are redirected.

#include "core/base/result.hpp"

namespace brannix {

// Whether the toolkit will find a description of the terminal to draw
// with: TERM's own, or vt100, the last of its fallbacks, which it always
// tries (and takes for an unset TERM). Without either its set-up aborts
// the whole process, so the frontend asks first. Error: "no terminal
// description for TERM=linux or vt100 (looked in /.terminfo, ...)" ("for
// vt100 (TERM unset; looked in ...)"), with the directories the terminal
// library searches.
[[nodiscard]] Result<void> find_terminal_description();

// The locale the terminal UI runs in when the environment names no UTF-8
// one that loads.
inline constexpr const char* terminal_locale = "C.utf8";

class TerminalDescriptors {
 public:
  // Puts `path` (the controlling terminal) onto descriptors 0 and 1; when
  // it cannot be opened, 0 and 1 stay as they are. Fails when 0 and 1 are
  // then not both terminals.
  [[nodiscard]] static Result<TerminalDescriptors> attach(const char* path);

  TerminalDescriptors(TerminalDescriptors&& other) noexcept;
  TerminalDescriptors& operator=(TerminalDescriptors&&) = delete;
  TerminalDescriptors(const TerminalDescriptors&) = delete;
  TerminalDescriptors& operator=(const TerminalDescriptors&) = delete;
  // Puts the descriptors that were there back.
  ~TerminalDescriptors();

 private:
  TerminalDescriptors(int saved_input, int saved_output) : saved_input_(saved_input), saved_output_(saved_output) {}

  int saved_input_ = -1;
  int saved_output_ = -1;
  bool attached_ = false;  // 0 and 1 were replaced and are put back
};

}  // namespace brannix
