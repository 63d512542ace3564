#pragma once

// The installer's command line: the arguments after the program name turn
// into the Options record and the frontend mode, or into the help, or into
// one error.

#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.hpp"
#include "options.hpp"

namespace brannix {

// Which frontends to run. All and Both behave the same: every frontend
// that can run.
enum class FrontendMode {
  All,
  Tui,
  Gui,
  Both,
};

// What a run is started with.
struct CommandLine {
  Options options = Options::defaults();
  FrontendMode frontend = FrontendMode::All;

  bool operator==(const CommandLine&) const = default;
};

// -h or --help: print the usage and stop.
struct HelpRequest {};

using CommandLineRequest = std::variant<CommandLine, HelpRequest>;

// The usage text, printed to standard output for the help and after every
// command-line error.
[[nodiscard]] std::string_view usage_text();

// Reads the arguments in order; the first error ends the reading and its
// text is what the user is shown after "error: ".
[[nodiscard]] Result<CommandLineRequest> parse_command_line(std::span<const std::string> arguments);

// parse_command_line plus what the user sees: the usage on `out` for the
// help, "error: {}", an empty line on `err` and the usage on `out` for an
// error. Returns the run, or the exit code to end with (0 after the help,
// 1 after an error).
[[nodiscard]] std::expected<CommandLine, int> command_line_or_exit(std::span<const std::string> arguments,
                                                                   std::FILE* out, std::FILE* err);

}  // namespace brannix
