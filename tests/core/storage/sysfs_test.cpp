/*
 * Checks the sysfs readers: trimmed UTF-8 text, plain decimal numbers, /dev prefix stripping, and
 * symlink resolution that reports paths under the logical root. Each test writes files into a
 * temporary root and installs a ScopedHostRoot, so /sys/... paths resolve into that root.
 */
#include "core/storage/sysfs.hpp"

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// Text is trimmed of Unicode white space at both ends and kept intact inside. Invalid UTF-8 or
// nothing left after trimming gives nullopt.
TEST(SysfsText, TrimsUnicodeWhiteSpaceAndRefusesWhatIsNotText) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"SanDisk SD64G\n", "SanDisk SD64G"},
      {"\t  inner  space \r\n", "inner  space"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8", "name"},  // no-break space, ideographic space, line separator
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real replacement character is text
      {"  \n\t", std::nullopt},
      {"", std::nullopt},
      {"bad\xFF\n", std::nullopt},
      {"\xC3", std::nullopt},
  };
  test::TempDir root;
  ScopedHostRoot scoped(root.str());
  for (const auto& c : cases) {
    // Each case rewrites the same file, so the previous case's bytes never remain.
    root.write("sys/attr", c.bytes);
    EXPECT_EQ(read_sysfs_text("/sys/attr"), c.text) << testing::PrintToString(c.bytes);
  }
  // A missing file is nullopt, the same as unusable content.
  EXPECT_EQ(read_sysfs_text("/sys/missing"), std::nullopt);
}

// Accepts surrounding white space and a leading '+', up to 2^64 - 1. One more than that, a sign of
// '-', a bare '+', hex, two numbers, or non-ASCII digits all give nullopt.
TEST(SysfsNumber, ParsesPlainDecimalsOnly) {
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"4096\n", 4096},
      {"+12", 12},
      {" 7 ", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"12 13", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic three is not an ASCII digit
  };
  test::TempDir root;
  ScopedHostRoot scoped(root.str());
  for (const auto& c : cases) {
    root.write("sys/n", c.bytes);
    EXPECT_EQ(read_sysfs_u64("/sys/n"), c.value) << c.bytes;
  }
  EXPECT_EQ(read_sysfs_u64("/sys/none"), std::nullopt);
}

TEST(SysfsName, StripsEveryLeadingDevPrefix) {
  EXPECT_EQ(sysfs_name("/dev/sda"), "sda");
  // Stripping repeats: "/dev//dev/sda" loses "/dev/" to leave "/dev/sda", then loses it again to
  // leave "sda". "/dev/dev/sda" leaves "dev/sda", which has no leading slash, so stripping stops.
  EXPECT_EQ(sysfs_name("/dev//dev/sda"), "sda");
  EXPECT_EQ(sysfs_name("/dev/dev/sda"), "dev/sda");
  EXPECT_EQ(sysfs_name("/dev/mapper/root"), "mapper/root");
  EXPECT_EQ(sysfs_name("sda"), "sda");
}

TEST(CanonicalPath, IsLogicalUnderAFixtureRoot) {
  test::TempDir root;
  root.mkdir("sys/devices/usb1/block/sdb");
  root.symlink("../devices/usb1/block/sdb", "sys/block/sdb");
  ScopedHostRoot scoped(root.str());
  // The symlink is resolved, but the result is reported under /sys and not under the temporary
  // directory's real path.
  EXPECT_EQ(canonical_logical_path("/sys/block/sdb"), "/sys/devices/usb1/block/sdb");
  EXPECT_EQ(canonical_logical_path("/sys/block/none"), std::nullopt);
}

}  // namespace
}  // namespace brannix
