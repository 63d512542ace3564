/*
 * Holds the table of command-line cases. Each row names a case, gives the argument list, and says
 * whether parsing should run, show help or fail. For a Run row, the expected CommandLine is a
 * default one with the row's change applied. For an Error row, message is the text that must
 * follow "error: ". expected_usage is the help output to compare byte for byte, and PrintTo makes
 * each row appear by name when the table drives parameterised tests.
 */
#pragma once

// The command line as one table: every argument and value form, and what
// the installer must make of it. Read both in-process and against the
// built executable.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

namespace brannix::test {

// The three outcomes a parse can end in; Run is the default, so a row built without one expects
// success.
enum class Expect { Run, Help, Error };

// One table row; change is read only for Run and message only for Error, and the helpers below
// leave the unused one empty.
struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  Expect expect = Expect::Run;
  // Run: how the result differs from the defaults.
  std::function<void(CommandLine&)> change;
  // Error: the message after "error: ".
  std::string message;
};

// gtest's printer finds this through argument-dependent lookup, so failure output names the row
// instead of dumping its fields.
inline void PrintTo(const CommandLineCase& row, std::ostream* os) {
  *os << row.name;
}

// The usage text as the user must see it, byte for byte.
inline constexpr std::string_view expected_usage =
    R"(brannixos-installer — on-device installer for RK3576 BrannixOS boards

USAGE:
brannixos-installer [OPTIONS]

FRONTEND (default: all compiled-in frontends, concurrently):
--tui              Run only the FINAL CUT/termcap serial-console UI
--gui              Run only the brannix-toolkit DRM/KMS on-device UI
--both             Run both frontends against one shared installer state

UPDATE BUNDLES (the default source):
--bundle-bucket <N>   Bucket the bundles are published in
--bundle-url <URL>    Base URL bundle files are served from
--bundle-list-url <U> Object-listing endpoint (derived from the bucket)
--bundle-prefix <P>   Prefix inside the bucket holding the channels
--bundle <PATH>       Install from a local bundle directory or *.tar.zst
(repeatable; also auto-discovered on removable media)
--fetch <MODE>        'verify-first' (default) checks every artifact against
the manifest before the target is touched; 'stream'
writes as it downloads and checks on the way through
--cache-dir <DIR>     Scratch dir for verified artifacts and unpacked archives
--keep-cache          Keep the scratch files after the run
--no-automount        Do not mount removable media read-only during discovery
--custom              Start on the custom development build flow instead

UFS PROVISIONING (only for UFS targets):
--no-ufs-check        Do not check the target's logical units against the
Brannix provisioning scheme
--reprovision-ufs     Reprovision a mismatched target without asking first.
DESTRUCTIVE: everything on the device is lost
--ufs-scheme <PATH>   Read the scheme from this TOML file instead of the
one compiled into the installer

OPTIONS:
--server <URL>     Image server base URL (custom development builds)
--kms-device <P>   DRM/KMS device node for the Brannix One screen
(autodetected by driver name when not given)
--dry-run          Log destructive steps without executing them (default)
--no-dry-run       Actually perform destructive operations
--debug-keys       Log each GUI keypress to stderr (input debugging)
-h, --help         Show this help

)";

// A row that must parse; with no change, the result must equal the defaults exactly.
inline CommandLineCase run(std::string name, std::vector<std::string> arguments,
                           std::function<void(CommandLine&)> change = {}) {
  return {std::move(name), std::move(arguments), Expect::Run, std::move(change), {}};
}

// A row that must print usage, whatever follows the help flag.
inline CommandLineCase help(std::string name, std::vector<std::string> arguments) {
  return {std::move(name), std::move(arguments), Expect::Help, {}, {}};
}

// A row that must fail with exactly this message.
inline CommandLineCase error(std::string name, std::vector<std::string> arguments, std::string message) {
  return {std::move(name), std::move(arguments), Expect::Error, {}, std::move(message)};
}

// Several Run rows have no change and so must end at the defaults: --dry-run and --fetch
// verify-first restate them, NoDryRunThenDryRun returns to them, and FetchVerify shows that a
// later --fetch verify replaces an earlier stream and gives the default mode. Arguments are read
// left to right and the first outcome wins: -h stops reading before an unknown argument, a bad
// value or a missing value, while an unknown argument ahead of -h is an error, and of several
// problems only the first is reported.
inline std::vector<CommandLineCase> command_line_cases() {
  using F = FrontendMode;
  // A value option takes the next argument verbatim, even if it is empty, has spaces or non-ASCII
  // text, or looks like a flag; so --bundle -h sets a bundle, but --fetch -h fails because -h is
  // not a fetch mode. Each option words its missing-value message differently. Bytes that are not
  // UTF-8 are refused and shown as U+FFFD (EF BF BD): \xff never occurs in UTF-8, and \xc3 starts
  // a two-byte sequence with nothing after it.
  return {
      run("NoArguments", {}),
      // Flags.
      run("Tui", {"--tui"}, [](CommandLine& l) { l.frontend = F::Tui; }),
      run("Gui", {"--gui"}, [](CommandLine& l) { l.frontend = F::Gui; }),
      run("Both", {"--both"}, [](CommandLine& l) { l.frontend = F::Both; }),
      run("Custom", {"--custom"}, [](CommandLine& l) { l.options.custom = true; }),
      run("DryRun", {"--dry-run"}),
      run("NoDryRun", {"--no-dry-run"}, [](CommandLine& l) { l.options.dry_run = false; }),
      run("KeepCache", {"--keep-cache"}, [](CommandLine& l) { l.options.keep_cache = true; }),
      run("DebugKeys", {"--debug-keys"}, [](CommandLine& l) { l.options.debug_keys = true; }),
      run("NoAutomount", {"--no-automount"}, [](CommandLine& l) { l.options.automount = false; }),
      run("NoUfsCheck", {"--no-ufs-check"}, [](CommandLine& l) { l.options.ufs_check = false; }),
      run("ReprovisionUfs", {"--reprovision-ufs"}, [](CommandLine& l) { l.options.reprovision_ufs = true; }),
      // Value options.
      run("Server", {"--server", "https://img.test"}, [](CommandLine& l) { l.options.server = "https://img.test"; }),
      run("Bundle", {"--bundle", "/media/b.tar.zst"}, [](CommandLine& l) { l.options.bundles = {"/media/b.tar.zst"}; }),
      run("CacheDir", {"--cache-dir", "/tmp/c"}, [](CommandLine& l) { l.options.cache_dir = "/tmp/c"; }),
      run("BundleUrl", {"--bundle-url", "https://b.test"},
          [](CommandLine& l) { l.options.bundle_url = "https://b.test"; }),
      run("KmsDevice", {"--kms-device", "/dev/dri/card1"},
          [](CommandLine& l) { l.options.kms_device = "/dev/dri/card1"; }),
      run("UfsScheme", {"--ufs-scheme", "/etc/s.toml"}, [](CommandLine& l) { l.options.ufs_scheme = "/etc/s.toml"; }),
      run("BundleBucket", {"--bundle-bucket", "other"}, [](CommandLine& l) { l.options.bundle_bucket = "other"; }),
      run("BundlePrefixKeepsSlashes", {"--bundle-prefix", "/a/b/"},
          [](CommandLine& l) { l.options.bundle_prefix = "/a/b/"; }),
      run("BundleListUrl", {"--bundle-list-url", "http://l.test/o"},
          [](CommandLine& l) { l.options.bundle_list_url = "http://l.test/o"; }),
      run("FetchVerifyFirst", {"--fetch", "verify-first"}),
      run("FetchVerify", {"--fetch", "stream", "--fetch", "verify"}),
      run("FetchStream", {"--fetch", "stream"}, [](CommandLine& l) { l.options.fetch = FetchMode::Stream; }),
      run("EmptyValueIsAValue", {"--cache-dir", ""}, [](CommandLine& l) { l.options.cache_dir = ""; }),
      run("ValueKeptVerbatim", {"--bundle", " dir with spaces/ü "},
          [](CommandLine& l) { l.options.bundles = {" dir with spaces/ü "}; }),
      // A value is the next argument, whatever it looks like.
      run("ValueThatLooksLikeAnOption", {"--server", "--tui"}, [](CommandLine& l) { l.options.server = "--tui"; }),
      run("ValueThatLooksLikeHelp", {"--bundle", "-h"}, [](CommandLine& l) { l.options.bundles = {"-h"}; }),
      // Given twice: the later one holds, --bundle appends.
      run("BundleTwiceAppends", {"--bundle", "a", "--bundle", "b"},
          [](CommandLine& l) {
            // --bundle collects every value in order instead of keeping only the last one.
            l.options.bundles = {"a", "b"};
          }),
      run("TuiThenGui", {"--tui", "--gui"}, [](CommandLine& l) { l.frontend = F::Gui; }),
      run("DryRunThenNoDryRun", {"--dry-run", "--no-dry-run"}, [](CommandLine& l) { l.options.dry_run = false; }),
      run("NoDryRunThenDryRun", {"--no-dry-run", "--dry-run"}),
      run("ServerTwice", {"--server", "a", "--server", "b"}, [](CommandLine& l) { l.options.server = "b"; }),
      run("Everything",
          {"--both",
           "--server",
           "s",
           "--bundle",
           "x",
           "--cache-dir",
           "c",
           "--bundle-url",
           "u",
           "--kms-device",
           "k",
           "--ufs-scheme",
           "f",
           "--bundle-bucket",
           "n",
           "--bundle-prefix",
           "p",
           "--bundle-list-url",
           "l",
           "--fetch",
           "stream",
           "--custom",
           "--no-dry-run",
           "--keep-cache",
           "--debug-keys",
           "--no-automount",
           "--no-ufs-check",
           "--reprovision-ufs"},
          [](CommandLine& l) {
            // Every option at once, each moved off its default, so a parser that drops or swaps
            // any single field fails this row; --both is the only frontend flag given, so it
            // holds.
            l.frontend = F::Both;
            Options& o = l.options;
            o.server = "s";
            o.bundles = {"x"};
            o.cache_dir = "c";
            o.bundle_url = "u";
            o.kms_device = "k";
            o.ufs_scheme = "f";
            o.bundle_bucket = "n";
            o.bundle_prefix = "p";
            o.bundle_list_url = "l";
            // Stream is the only fetch value that differs from the default, so it is the one used
            // here.
            o.fetch = FetchMode::Stream;
            o.custom = true;
            // dry_run is true by default, as the DryRun rows show, so only --no-dry-run changes
            // it.
            o.dry_run = false;
            o.keep_cache = true;
            o.debug_keys = true;
            o.automount = false;
            o.ufs_check = false;
            o.reprovision_ufs = true;
          }),
      // Help, which wins over whatever follows it.
      help("ShortHelp", {"-h"}),
      help("LongHelp", {"--help"}),
      help("HelpBeforeAnUnknownArgument", {"-h", "--bogus"}),
      help("HelpBeforeABadValue", {"--help", "--fetch", "bad"}),
      help("HelpAfterOptions", {"--tui", "--bundle", "a", "-h"}),
      help("HelpBeforeAMissingValue", {"-h", "--server"}),
      // Values missing at the end of the line.
      error("ServerMissing", {"--server"}, "--server requires a URL argument"),
      error("BundleMissing", {"--tui", "--bundle"}, "--bundle requires a path argument"),
      error("CacheDirMissing", {"--cache-dir"}, "--cache-dir requires a path argument"),
      error("BundleUrlMissing", {"--bundle-url"}, "--bundle-url requires a URL argument"),
      error("KmsDeviceMissing", {"--kms-device"}, "--kms-device requires a path argument"),
      error("UfsSchemeMissing", {"--ufs-scheme"}, "--ufs-scheme requires a path argument"),
      error("BundleBucketMissing", {"--bundle-bucket"}, "--bundle-bucket requires a bucket name"),
      error("BundlePrefixMissing", {"--bundle-prefix"}, "--bundle-prefix requires a prefix argument"),
      error("BundleListUrlMissing", {"--bundle-list-url"}, "--bundle-list-url requires a URL"),
      error("FetchMissing", {"--fetch"}, "--fetch requires 'verify-first' or 'stream'"),
      // Bad fetch modes: exact and case-sensitive.
      error("FetchCapitalised", {"--fetch", "Stream"},
            "unknown fetch mode 'Stream' (expected 'verify-first' or 'stream')"),
      error("FetchEmpty", {"--fetch", ""}, "unknown fetch mode '' (expected 'verify-first' or 'stream')"),
      error("FetchTakesHelpAsItsValue", {"--fetch", "-h"},
            "unknown fetch mode '-h' (expected 'verify-first' or 'stream')"),
      // Unknown arguments: no abbreviations, equals forms or combined flags.
      error("Unknown", {"--bogus"}, "unknown argument: --bogus"),
      error("UnknownBeforeHelp", {"--bogus", "-h"}, "unknown argument: --bogus"),
      error("Abbreviation", {"--no-dry"}, "unknown argument: --no-dry"),
      error("EqualsForm", {"--server=https://x"}, "unknown argument: --server=https://x"),
      error("CombinedShortFlags", {"-hv"}, "unknown argument: -hv"),
      error("UpperCase", {"--TUI"}, "unknown argument: --TUI"),
      error("EmptyArgument", {""}, "unknown argument: "),
      error("PositionalArgument", {"bundle.tar.zst"}, "unknown argument: bundle.tar.zst"),
      error("FirstErrorEndsTheReading", {"--tui", "--bogus", "--fetch"}, "unknown argument: --bogus"),
      // Options hold UTF-8 text; other bytes are refused and shown replaced.
      error("ValueNotUtf8", {"--bundle", "a\xff"}, "argument is not valid UTF-8: a\xef\xbf\xbd"),
      error("ArgumentNotUtf8", {"--tu\xc3"}, "argument is not valid UTF-8: --tu\xef\xbf\xbd"),
  };
}

}  // namespace brannix::test
