#include <fcntl.h>
#include <langinfo.h>
#include <termcap.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/invariant.hpp"
#include "core/base/text.hpp"
#include "tui/terminal.hpp"
#include "tui/tui.hpp"

namespace brannix {

namespace {

constexpr std::string_view fallback_terminal = "vt100";
// The terminal library's own list, searched after the directories the
// environment names.
constexpr std::string_view built_in_terminfo_dirs = "/etc/terminfo:/lib/terminfo:/usr/share/terminfo";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void add_dir(std::vector<std::string>& dirs, std::string dir) {
  if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
    dirs.push_back(std::move(dir));
}

// Each directory of a colon-separated list once, in order.
void add_dirs(std::vector<std::string>& dirs, std::string_view list) {
  for (std::size_t begin = 0; begin <= list.size();) {
    std::size_t end = list.find(':', begin);
    if (end == std::string_view::npos)
      end = list.size();
    add_dir(dirs, std::string(list.substr(begin, end - begin)));
    begin = end + 1;
  }
}

// Where the terminal library looks, in its order: TERMINFO, the home
// directory's .terminfo, TERMINFO_DIRS, then its built-in list.
std::vector<std::string> terminfo_dirs() {
  std::vector<std::string> dirs;
  add_dir(dirs, variable("TERMINFO"));
  if (std::string home = variable("HOME"); !home.empty()) {
    if (home.back() == '/')
      home.pop_back();
    add_dir(dirs, home + "/.terminfo");
  }
  add_dirs(dirs, variable("TERMINFO_DIRS"));
  add_dirs(dirs, built_in_terminfo_dirs);
  return dirs;
}

bool described(const std::string& name) {
  // The library keeps the entry it finds; the toolkit looks it up again.
  char entry[2048];
  return ::tgetent(entry, name.c_str()) == 1;
}

// Whether the toolkit's set-up, setlocale(LC_ALL, name), would succeed
// and give UTF-8 text; "" is the locale the environment names (LC_ALL,
// LC_CTYPE, LANG, category by category, as setlocale resolves them).
// Tried on the process's own locale, which is "C" again afterwards, as
// the process started: in a static program newlocale's copy answers
// nl_langinfo_l with the C locale's codeset.
bool locale_loads_in_utf8(const char* name) {
  const bool utf8 = std::setlocale(LC_ALL, name) != nullptr && std::string_view(::nl_langinfo(CODESET)) == "UTF-8";
  std::setlocale(LC_ALL, "C");
  return utf8;
}

}  // namespace

void set_terminal_locale() {
  if (locale_loads_in_utf8("") || !locale_loads_in_utf8(terminal_locale))
    return;
  must(::setenv("LC_ALL", terminal_locale, 1) == 0, "set LC_ALL for the terminal UI");
}

Result<void> find_terminal_description() {
  const std::string term = variable("TERM");
  if ((!term.empty() && described(term)) || described(std::string(fallback_terminal)))
    return {};
  const std::string dirs = replace_control_chars(fmt::format("{}", fmt::join(terminfo_dirs(), ", ")));
  if (term.empty())
    return fail(fmt::format("no terminal description for {} (TERM unset; looked in {})", fallback_terminal, dirs));
  return fail(fmt::format("no terminal description for TERM={} or {} (looked in {})", replace_control_chars(term),
                          fallback_terminal, dirs));
}

bool stdio_is_terminal() {
  return isatty(STDOUT_FILENO) == 1 && isatty(STDIN_FILENO) == 1;
}

Result<TerminalDescriptors> TerminalDescriptors::attach(const char* path) {
  const int terminal = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) {
    if (!stdio_is_terminal())
      return fail("standard input/output is not a terminal");
    return TerminalDescriptors(-1, -1);
  }
  const int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // A descriptor that was closed is closed again afterwards (saved as -1).
  dup2(terminal, STDIN_FILENO);
  dup2(terminal, STDOUT_FILENO);
  close(terminal);
  TerminalDescriptors attached(saved_input, saved_output);
  attached.attached_ = true;
  if (!stdio_is_terminal())
    return fail(std::string(path) + " is not a terminal");
  return attached;
}

TerminalDescriptors::TerminalDescriptors(TerminalDescriptors&& other) noexcept
    : saved_input_(other.saved_input_), saved_output_(other.saved_output_), attached_(other.attached_) {
  other.attached_ = false;
  other.saved_input_ = -1;
  other.saved_output_ = -1;
}

namespace {

void put_back(int saved, int target) {
  if (saved < 0) {
    close(target);
    return;
  }
  dup2(saved, target);
  close(saved);
}

}  // namespace

TerminalDescriptors::~TerminalDescriptors() {
  if (!attached_)
    return;
  put_back(saved_input_, STDIN_FILENO);
  put_back(saved_output_, STDOUT_FILENO);
}

}  // namespace brannix
