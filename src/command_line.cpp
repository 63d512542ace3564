/*
 * Turns the installer's arguments into a CommandLine by looking each one up in a fixed table of
 * options, whose function pointers store the value or switch. Arguments are taken in order, so a
 * later option overrides an earlier one, and the first error stops the parse. A help flag returns
 * a help request instead of a command line. command_line_or_exit maps the outcome to an exit code:
 * the usage text goes to `out` both for help and after an error message on `err`.
 */
#include "command_line.hpp"

#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace brannix {

namespace {

// Printed both for help and after every parse error.
constexpr std::string_view usage =
    "brannixos-installer — on-device installer for RK3576 BrannixOS boards\n"
    "\n"
    "USAGE:\n"
    "brannixos-installer [OPTIONS]\n"
    "\n"
    "FRONTEND (default: all compiled-in frontends, concurrently):\n"
    "--tui              Run only the FINAL CUT/termcap serial-console UI\n"
    "--gui              Run only the brannix-toolkit DRM/KMS on-device UI\n"
    "--both             Run both frontends against one shared installer state\n"
    "\n"
    "UPDATE BUNDLES (the default source):\n"
    "--bundle-bucket <N>   Bucket the bundles are published in\n"
    "--bundle-url <URL>    Base URL bundle files are served from\n"
    "--bundle-list-url <U> Object-listing endpoint (derived from the bucket)\n"
    "--bundle-prefix <P>   Prefix inside the bucket holding the channels\n"
    "--bundle <PATH>       Install from a local bundle directory or *.tar.zst\n"
    "(repeatable; also auto-discovered on removable media)\n"
    "--fetch <MODE>        'verify-first' (default) checks every artifact against\n"
    "the manifest before the target is touched; 'stream'\n"
    "writes as it downloads and checks on the way through\n"
    "--cache-dir <DIR>     Scratch dir for verified artifacts and unpacked archives\n"
    "--keep-cache          Keep the scratch files after the run\n"
    "--no-automount        Do not mount removable media read-only during discovery\n"
    "--custom              Start on the custom development build flow instead\n"
    "\n"
    "UFS PROVISIONING (only for UFS targets):\n"
    "--no-ufs-check        Do not check the target's logical units against the\n"
    "Brannix provisioning scheme\n"
    "--reprovision-ufs     Reprovision a mismatched target without asking first.\n"
    "DESTRUCTIVE: everything on the device is lost\n"
    "--ufs-scheme <PATH>   Read the scheme from this TOML file instead of the\n"
    "one compiled into the installer\n"
    "\n"
    "OPTIONS:\n"
    "--server <URL>     Image server base URL (custom development builds)\n"
    "--kms-device <P>   DRM/KMS device node for the Brannix One screen\n"
    "(autodetected by driver name when not given)\n"
    "--dry-run          Log destructive steps without executing them (default)\n"
    "--no-dry-run       Actually perform destructive operations\n"
    "--debug-keys       Log each GUI keypress to stderr (input debugging)\n"
    "-h, --help         Show this help\n"
    "\n";

using Apply = Result<void> (*)(CommandLine&, const std::string& value);

// One accepted argument. A value option names the message for a value
// missing at the end of the line; a flag has none.
struct Option {
  // Compared exactly, so "--fetch=stream" is an unknown argument.
  std::string_view name;
  // Empty marks a flag; otherwise the next argument is consumed as the value.
  std::string_view missing_value;
  // Flags receive the empty string as their value.
  Apply apply;
};

// "verify" is taken as a second spelling of "verify-first"; any other value fails the whole parse.
Result<void> set_fetch_mode(CommandLine& line, const std::string& value) {
  if (value == "verify-first" || value == "verify") {
    line.options.fetch = FetchMode::VerifyFirst;
    return {};
  }
  if (value == "stream") {
    line.options.fetch = FetchMode::Stream;
    return {};
  }
  return fail(fmt::format("unknown fetch mode '{}' (expected 'verify-first' or 'stream')", value));
}

// clang-format off
constexpr std::array options_table = {
  Option{"--tui", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.frontend = FrontendMode::Tui; return {}; }},
  Option{"--gui", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.frontend = FrontendMode::Gui; return {}; }},
  Option{"--both", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.frontend = FrontendMode::Both; return {}; }},
  Option{"--server", "--server requires a URL argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.server = v; return {}; }},
  Option{"--bundle", "--bundle requires a path argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.bundles.push_back(v); return {}; }},
  Option{"--cache-dir", "--cache-dir requires a path argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.cache_dir = v; return {}; }},
  Option{"--bundle-url", "--bundle-url requires a URL argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.bundle_url = v; return {}; }},
  Option{"--kms-device", "--kms-device requires a path argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.kms_device = v; return {}; }},
  Option{"--ufs-scheme", "--ufs-scheme requires a path argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.ufs_scheme = v; return {}; }},
  Option{"--bundle-bucket", "--bundle-bucket requires a bucket name",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.bundle_bucket = v; return {}; }},
  Option{"--bundle-prefix", "--bundle-prefix requires a prefix argument",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.bundle_prefix = v; return {}; }},
  Option{"--bundle-list-url", "--bundle-list-url requires a URL",
         [](CommandLine& l, const std::string& v) -> Result<void> { l.options.bundle_list_url = v; return {}; }},
  Option{"--fetch", "--fetch requires 'verify-first' or 'stream'", set_fetch_mode},
  Option{"--custom", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.custom = true; return {}; }},
  Option{"--dry-run", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.dry_run = true; return {}; }},
  Option{"--no-dry-run", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.dry_run = false; return {}; }},
  Option{"--keep-cache", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.keep_cache = true; return {}; }},
  Option{"--debug-keys", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.debug_keys = true; return {}; }},
  Option{"--no-automount", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.automount = false; return {}; }},
  Option{"--no-ufs-check", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.ufs_check = false; return {}; }},
  Option{"--reprovision-ufs", {}, [](CommandLine& l, const std::string&) -> Result<void> { l.options.reprovision_ufs = true; return {}; }},
};
// clang-format on

const Option* find_option(std::string_view argument) {
  // Linear search over the small table; the first exact match wins.
  for (const Option& option : options_table) {
    if (option.name == argument)
      return &option;
  }
  return nullptr;
}

// Every text in Options is UTF-8; an argument that is not is refused, and
// shown with its bad bytes replaced.
Result<void> check_utf8(const std::string& argument) {
  // An empty result from the offset check means the text is valid.
  if (!invalid_utf8_offset(argument))
    return {};
  return fail(fmt::format("argument is not valid UTF-8: {}", from_utf8_lossy(argument)));
}

}  // namespace

std::string_view usage_text() {
  return usage;
}

// Help is recognised before the UTF-8 and option checks, but only when reached: "-h --bogus"
// returns help, while "--bogus -h" fails on the first argument.
Result<CommandLineRequest> parse_command_line(std::span<const std::string> arguments) {
  CommandLine line;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "-h" || argument == "--help")
      return HelpRequest{};
    // Checked before lookup so an error never echoes raw bad bytes.
    if (auto checked = check_utf8(argument); !checked)
      return std::unexpected(checked.error());
    const Option* option = find_option(argument);
    if (!option)
      return fail(fmt::format("unknown argument: {}", argument));
    // Flags point at this shared empty string, so no value is copied for them.
    static const std::string no_value;
    const std::string* value = &no_value;
    if (!option->missing_value.empty()) {
      // A value option as the last argument has nothing to consume, e.g. a trailing "--server".
      if (index + 1 == arguments.size())
        return fail(std::string(option->missing_value));
      // Advancing the index here stops the loop from treating the value as an option, so "--server
      // -h" sets the server to "-h" rather than asking for help.
      value = &arguments[++index];
      if (auto checked = check_utf8(*value); !checked)
        return std::unexpected(checked.error());
    }
    // Later options overwrite earlier ones, e.g. "--dry-run --no-dry-run" leaves dry_run false;
    // only --bundle accumulates.
    if (auto applied = option->apply(line, *value); !applied)
      return std::unexpected(applied.error());
  }
  // Options never given keep the defaults that CommandLine starts with.
  return line;
}

// The unexpected value is the process exit code: 1 after a parse error, 0 after help.
std::expected<CommandLine, int> command_line_or_exit(std::span<const std::string> arguments, std::FILE* out,
                                                     std::FILE* err) {
  auto parsed = parse_command_line(arguments);
  if (!parsed) {
    fmt::print(err, "error: {}\n\n", parsed.error());
    // Flushed first so the error shows before the usage when both streams reach one terminal.
    std::fflush(err);
    fmt::print(out, "{}", usage);
    return std::unexpected(1);
  }
  if (std::holds_alternative<HelpRequest>(*parsed)) {
    fmt::print(out, "{}", usage);
    return std::unexpected(0);
  }
  // Only a CommandLine remains here, so it is moved out of the variant.
  return std::get<CommandLine>(std::move(*parsed));
}

}  // namespace brannix
