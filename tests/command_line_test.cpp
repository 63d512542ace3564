/*
 * Checks each command-line case row two ways: `parse_command_line` must give the parse result
 * directly, and `command_line_or_exit` must give the same outcome while writing to captured
 * streams. A row expecting Run must parse to the wanted `CommandLine` and print nothing. A row
 * expecting Help returns exit code 0 with the usage on the output stream. A row expecting Error
 * returns the row's message and exit code 1, with the usage on the output stream and "error:
 * <message>" plus a blank line on the error stream.
 */
#include "command_line.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "command_line_cases.hpp"
#include "support/captured_stream.hpp"

namespace brannix {

// GoogleTest finds this overload by argument-dependent lookup to print a `CommandLine` in failure
// messages; enums print as integers and empty optionals as "(none)".
void PrintTo(const CommandLine& line, std::ostream* os) {
  const Options& o = line.options;
  *os << fmt::format(
      "{{frontend {} server '{}' bucket '{}' url '{}' prefix '{}' bundles {} cache '{}' kms '{}' list {} scheme {} "
      "keep {} automount {} custom {} fetch {} dry {} ufs-check {} reprovision {} debug-keys {}}}",
      static_cast<int>(line.frontend), o.server, o.bundle_bucket, o.bundle_url, o.bundle_prefix, o.bundles, o.cache_dir,
      o.kms_device, o.bundle_list_url.value_or("(none)"), o.ufs_scheme.value_or("(none)"), o.keep_cache, o.automount,
      o.custom, static_cast<int>(o.fetch), o.dry_run, o.ufs_check, o.reprovision_ufs, o.debug_keys);
}

namespace {

using test::CapturedStream;
using test::CommandLineCase;
using test::Expect;

class CommandLineTable : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTable, ParsesAndReports) {
  const CommandLineCase& row = GetParam();
  auto parsed = parse_command_line(row.arguments);
  CapturedStream out;
  CapturedStream err;
  // The outcome holds either the `CommandLine` to run with or, as its error, the process exit
  // code.
  auto outcome = command_line_or_exit(row.arguments, out.file(), err.file());

  switch (row.expect) {
    case Expect::Run: {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      ASSERT_TRUE(std::holds_alternative<CommandLine>(*parsed));
      // Rows describe only the fields they change, so a row without `change` expects every
      // default.
      CommandLine wanted;
      if (row.change)
        row.change(wanted);
      EXPECT_EQ(std::get<CommandLine>(*parsed), wanted);
      ASSERT_TRUE(outcome.has_value()) << "exit code " << outcome.error();
      EXPECT_EQ(*outcome, wanted);
      EXPECT_EQ(out.text(), "");
      EXPECT_EQ(err.text(), "");
      break;
    }
    case Expect::Help:
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parsed));
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), 0);
      EXPECT_EQ(out.text(), test::expected_usage);
      EXPECT_EQ(err.text(), "");
      break;
    case Expect::Error:
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), row.message);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), 1);
      EXPECT_EQ(out.text(), test::expected_usage);
      EXPECT_EQ(err.text(), fmt::format("error: {}\n\n", row.message));
      break;
  }
}

// Each row's name becomes its test name, so names must be unique and valid GoogleTest identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, CommandLineTable, ::testing::ValuesIn(test::command_line_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
