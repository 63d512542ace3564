/*
 * Tests for reading the UFS provisioning scheme from TOML. The built-in scheme must decode to the
 * four-LU board layout, and an invalid built-in text must end the process. load_ufs_scheme falls
 * back to the built-in scheme whenever a named file cannot be read, decoded or validated, and
 * labels the source with the cause. Two parameterized tables list texts that parse_ufs_scheme
 * refuses: one covers validation rules, the other TOML decoding errors with their line and column.
 * Further tests cover lenient forms (case-insensitive words, positional arrays, defaults) and the
 * ordering done by memory_type_ceilings.
 */
#include "core/provision/scheme.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/reader.hpp"
#include "options.hpp"
#include "support/blocked_open.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// The smallest valid LU, and the one without size_mib. Appending it to a text satisfies the rule
// that exactly one LU takes the remaining capacity.
const std::string lu0 = "[[lu]]\nid = 0\nmemory_type = \"normal\"\n";

TEST(BuiltinScheme, ParsesToTheBoardLayout) {
  const Scheme scheme = builtin_ufs_scheme();
  EXPECT_TRUE(scheme.boot_enable);
  EXPECT_EQ(scheme.active_boot_lu, "A");
  EXPECT_EQ(scheme.writebooster.size, WbSize(std::string("max")));
  EXPECT_EQ(scheme.writebooster.type, "shared");
  // Going by these rows, normal maps to memory type code 0 and enhanced1 to 3. Boot LU A maps to
  // 1, B to 2 and none to 0. Thin provisioning gives 0x02, and 4096-byte blocks give log2 12.
  ASSERT_EQ(scheme.lu.size(), 4u);
  struct Row {
    std::uint8_t id;
    const char* name;
    const char* memory_type;
    std::optional<std::uint64_t> size_mib;
    std::optional<std::string> boot_lun;
    std::uint8_t code, boot;
  };
  const Row rows[] = {{0, "system", "normal", std::nullopt, std::nullopt, 0, 0},
                      {1, "u-boot-a", "enhanced1", 16, "A", 3, 1},
                      {2, "u-boot-b", "enhanced1", 16, "B", 3, 2},
                      {3, "recovery", "enhanced1", 128, std::nullopt, 3, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    const SchemeLu& lu = scheme.lu[i];
    EXPECT_EQ(lu.id, rows[i].id);
    EXPECT_EQ(lu.name, rows[i].name);
    EXPECT_EQ(lu.memory_type, rows[i].memory_type);
    EXPECT_EQ(lu.size_mib, rows[i].size_mib);
    EXPECT_EQ(lu.boot_lun, rows[i].boot_lun);
    EXPECT_TRUE(lu.data_reliability);
    EXPECT_EQ(lu.provisioning, "thin");
    EXPECT_EQ(lu.logical_block_size, 4096u);
    EXPECT_EQ(lu.memory_type_code(), rows[i].code);
    EXPECT_EQ(lu.boot_lun_id(), rows[i].boot);
    EXPECT_EQ(lu.provisioning_type(), 0x02);
    EXPECT_EQ(lu.logical_block_size_log2(), 12);
  }
  // The active boot LU "A" resolves to the same id as LU 1's boot_lun.
  EXPECT_EQ(scheme.active_boot_lu_id(), 1);
}

TEST(BuiltinSchemeDeathTest, InvalidTextEndsTheProcess) {
  // Each invalid built-in text aborts, and the message carries the parse or validation cause.
  EXPECT_DEATH((void)parse_builtin_scheme("lu = 5\n"), "built-in ufs scheme must be valid");
  EXPECT_DEATH((void)parse_builtin_scheme(""), "built-in ufs scheme must be valid: ufs scheme lists no logical units");
}

TEST(SchemeLoad, SourceLabels) {
  test::TempDir dir;
  Options options;
  // With no --ufs-scheme option, the built-in scheme is used and no file failure is recorded.
  EXPECT_EQ(load_ufs_scheme(options).source, "built-in default");
  EXPECT_EQ(load_ufs_scheme(options).file_failure, std::nullopt);

  options.ufs_scheme = dir.str() + "/missing.toml";
  const LoadedScheme missing = load_ufs_scheme(options);
  // A file that cannot be read falls back to the built-in scheme. The source label appends the
  // cause in parentheses, and file_failure keeps the path and the same cause.
  EXPECT_EQ(missing.source,
            "built-in default (reading " + *options.ufs_scheme + ": No such file or directory (os error 2))");
  EXPECT_EQ(missing.file_failure,
            (SchemeFileFailure{*options.ufs_scheme,
                               "reading " + *options.ufs_scheme + ": No such file or directory (os error 2)"}));

  // The byte 0xE9 on its own is not valid UTF-8, so the whole file is refused as a reading
  // failure.
  dir.write("latin1.toml", "# caf\xe9\n" + lu0);
  options.ufs_scheme = dir.str() + "/latin1.toml";
  EXPECT_EQ(load_ufs_scheme(options).source,
            "built-in default (reading " + *options.ufs_scheme + ": stream did not contain valid UTF-8)");

  // An empty file and one with no [[lu]] both fail validation, not reading, and the built-in
  // scheme replaces them entirely.
  for (const char* text : {"", "boot_enable = false\n"}) {
    dir.write("empty.toml", text);
    options.ufs_scheme = dir.str() + "/empty.toml";
    const LoadedScheme loaded = load_ufs_scheme(options);
    EXPECT_EQ(loaded.source, "built-in default (ufs scheme lists no logical units)");
    EXPECT_EQ(loaded.file_failure, (SchemeFileFailure{*options.ufs_scheme, "ufs scheme lists no logical units"}));
    EXPECT_TRUE(loaded.scheme.boot_enable);  // the built-in scheme, not the file's
    EXPECT_EQ(loaded.scheme.lu.size(), 4u);
  }

  dir.write("mine.toml", "active_boot_lu = \"none\"\n" + lu0);
  options.ufs_scheme = dir.str() + "/mine.toml";
  const LoadedScheme mine = load_ufs_scheme(options);
  EXPECT_EQ(mine.source, "file " + *options.ufs_scheme);
  EXPECT_EQ(mine.file_failure, std::nullopt);
  ASSERT_EQ(mine.scheme.lu.size(), 1u);
  // "none" for the active boot LU resolves to id 0.
  EXPECT_EQ(mine.scheme.active_boot_lu_id(), 0);
}

// What is no regular file is refused before it is read, and never waited
// for: a FIFO without a writer would hold the UFS check's worker for good,
// a device or a kernel file may never end. A directory, which the system
// refuses to read, gets the system's text.
TEST(SchemeLoad, WhatIsNoRegularFileIsAReadingFailure) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "scheme.fifo").c_str(), 0600), 0) << std::strerror(errno);
  dir.mkdir("directory");
  // The link points at a kernel file. The name ending in .toml does not get it read.
  dir.symlink("/proc/self/status", "kernel-file.toml");
  const std::string not_regular = "not a regular file";
  for (const auto& [path, cause] : std::vector<std::pair<std::string, std::string>>{
           {(dir / "scheme.fifo").string(), not_regular},
           {(dir / "directory").string(), "Is a directory (os error 21)"},
           {"/dev/zero", not_regular},
           {(dir / "kernel-file.toml").string(), not_regular}}) {
    SCOPED_TRACE(path);
    Options options;
    options.ufs_scheme = path;
    LoadedScheme loaded;
    // The load must finish within 10 s, or the test fails with the message below.
    ASSERT_TRUE(test::ends_within(std::chrono::seconds(10), {dir / "scheme.fifo"},
                                  [&] { loaded = load_ufs_scheme(options); }))
        << "the scheme's load blocked";
    // Every case falls back to the built-in scheme, and the cause appears in the source label.
    EXPECT_EQ(loaded.source, "built-in default (reading " + path + ": " + cause + ")");
    EXPECT_EQ(loaded.scheme.lu.size(), 4u);  // the built-in scheme
  }
}

// A file past the document bound must not take the process down; it is
// a reading failure like any other.
TEST(SchemeLoad, HugeFileIsAReadingFailure) {
  test::TempDir dir;
  const std::string huge = dir.str() + "/huge.toml";
  { std::ofstream out(huge); }
  // One byte past max_document_size is enough for a refusal. The file is extended by resize_file,
  // so no data needs writing.
  std::filesystem::resize_file(huge, max_document_size + 1);
  Options options;
  options.ufs_scheme = huge;
  const LoadedScheme loaded = load_ufs_scheme(options);
  // The bound is reported with the system's EFBIG text and errno 27.
  EXPECT_EQ(loaded.source, "built-in default (reading " + huge + ": File too large (os error 27))");
  EXPECT_TRUE(loaded.scheme.boot_enable);  // the built-in scheme
  EXPECT_EQ(loaded.scheme.lu.size(), 4u);
}

// Each text and the error parse_ufs_scheme gives for it.
struct Refusal {
  std::string text;
  std::string error;
};

// Makes gtest print a failing parameter as its scheme text.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.text;
}

class SchemeRefusal : public ::testing::TestWithParam<Refusal> {};

// A case is named by the error it expects, in letters, digits and
// underscores, without the prefix every decoding error shares, cut at 48
// characters, and its place in the table (two texts may fail alike).
std::string refusal_name(const ::testing::TestParamInfo<Refusal>& info) {
  std::string_view error = info.param.error;
  constexpr std::string_view decoding = "parsing ufs scheme: TOML parse error at ";
  // Without the shared prefix, the decoding cases would all be named by the same opening words,
  // and the 48-character cut would remove what tells them apart.
  if (error.starts_with(decoding))
    error.remove_prefix(decoding.size());
  std::string name;
  for (const char c : error) {
    // A run of other characters collapses to one underscore, and a leading one is never added
    // because the name is still empty.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word)
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  name.resize(std::min<std::size_t>(name.size(), 48));
  // Underscores exposed by the cut, or left by closing punctuation, are trimmed before the index
  // is appended.
  while (!name.empty() && name.back() == '_')
    name.pop_back();
  return fmt::format("{}_{}", name, info.index);
}

TEST_P(SchemeRefusal, Text) {
  const auto scheme = parse_ufs_scheme(GetParam().text);
  ASSERT_FALSE(scheme) << GetParam().text;
  EXPECT_EQ(scheme.error(), GetParam().error);
}

// The memory type words in the order the unknown-type error lists them.
const std::string memory_list = "normal, system code, non-persistent, enhanced1, enhanced2, enhanced3, enhanced4";

std::string lu(std::string_view body) {
  return fmt::format("[[lu]]\n{}\n", body);
}

std::string decode(int line, int column, std::string_view cause) {
  return fmt::format("parsing ufs scheme: TOML parse error at line {}, column {}: {}", line, column, cause);
}

// Texts that decode as TOML but break a scheme rule, each with the exact error.
INSTANTIATE_TEST_SUITE_P(
    Validation, SchemeRefusal,
    ::testing::Values(
        Refusal{"", "ufs scheme lists no logical units"},
        Refusal{lu0 + lu("id = 1\nmemory_type = \"normal\"\nsize_mib = 1") +
                    lu("id = 1\nmemory_type = \"normal\"\nsize_mib = 1"),
                "ufs scheme lists LU 1 twice"},
        Refusal{lu("id = 8\nmemory_type = \"normal\""), "ufs scheme LU 8 is out of range (0..7)"},
        // The first failure in file order wins; within one LU the range
        // test comes before the repeat, then memory type, provisioning,
        // boot LU and block size.
        Refusal{lu("id = 2\nmemory_type = \"flash\"") + lu("id = 9\nmemory_type = \"normal\""),
                "LU 2: unknown memory type \"flash\" (one of " + memory_list + ")"},
        Refusal{lu0 + lu("id = 9\nmemory_type = \"bogus\"") + lu("id = 0\nmemory_type = \"normal\""),
                "ufs scheme LU 9 is out of range (0..7)"},
        Refusal{lu0 + lu("id = 0\nmemory_type = \"bogus\""), "ufs scheme lists LU 0 twice"},
        Refusal{lu("id = 0\nmemory_type = \"Fast \\\"one\\\"\"\nprovisioning = \"x\""),
                "LU 0: unknown memory type \"Fast \\\"one\\\"\" (one of " + memory_list + ")"},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nprovisioning = \"THICKER\"\nboot_lun = \"C\""),
                "LU 0: unknown provisioning \"thicker\""},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nboot_lun = \"c\"\nlogical_block_size = 3"),
                "LU 0: unknown boot LU \"C\""},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nboot_lun = \"\""), "LU 0: unknown boot LU \"\""},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nlogical_block_size = 512"),
                "LU 0: logical block size 512 must be a power of two of at least 4096"},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nlogical_block_size = 6144"),
                "LU 0: logical block size 6144 must be a power of two of at least 4096"},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nlogical_block_size = 0"),
                "LU 0: logical block size 0 must be a power of two of at least 4096"},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nsize_mib = 5"),
                "ufs scheme must have exactly one LU without `size_mib` (the one that takes the remaining "
                "capacity), found 0"},
        Refusal{lu0 + lu("id = 1\nmemory_type = \"normal\""),
                "ufs scheme must have exactly one LU without `size_mib` (the one that takes the remaining "
                "capacity), found 2"},
        Refusal{"active_boot_lu = \"c\"\n" + lu0, "unknown active boot LU \"C\""},
        Refusal{"active_boot_lu = \"a\"\n" + lu0, "ufs scheme selects boot LU a but no LU is flagged as it"},
        Refusal{
            "active_boot_lu = \"B\"\n" + lu0 + lu("id = 1\nmemory_type = \"normal\"\nsize_mib = 1\nboot_lun = \"a\""),
            "ufs scheme selects boot LU B but no LU is flagged as it"}),
    refusal_name);

// Texts refused while decoding. The column points at the offending value; for example "id = " is
// five characters, so the value starts at column 6.
INSTANTIATE_TEST_SUITE_P(
    Decoding, SchemeRefusal,
    ::testing::Values(
        Refusal{lu("id = 300\nmemory_type = \"normal\""), decode(2, 6, "invalid value: integer `300`, expected u8")},
        Refusal{lu("id = -1\nmemory_type = \"normal\""), decode(2, 6, "invalid value: integer `-1`, expected u8")},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nsize_mib = -4"),
                decode(4, 12, "invalid value: integer `-4`, expected u64")},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\nlogical_block_size = 4294967296"),
                decode(4, 22, "invalid value: integer `4294967296`, expected u32")},
        Refusal{lu("memory_type = \"normal\""), decode(1, 1, "missing field `id`")},
        Refusal{lu("id = 0"), decode(1, 1, "missing field `memory_type`")},
        Refusal{lu("id = 1.5\nmemory_type = \"normal\""),
                decode(2, 6, "invalid type: floating point `1.5`, expected u8")},
        Refusal{lu("id = \"0\"\nmemory_type = \"normal\""), decode(2, 6, "invalid type: string \"0\", expected u8")},
        Refusal{lu("id = 0\nmemory_type = 3"), decode(3, 15, "invalid type: integer `3`, expected a string")},
        Refusal{lu("id = 0\nmemory_type = \"normal\"\ndata_reliability = \"yes\""),
                decode(4, 20, "invalid type: string \"yes\", expected a boolean")},
        Refusal{"boot_enable = 1\n" + lu0, decode(1, 15, "invalid type: integer `1`, expected a boolean")},
        Refusal{"active_boot_lu = true\n" + lu0, decode(1, 18, "invalid type: boolean `true`, expected a string")},
        Refusal{"active_boot_lu = 1979-05-27\n" + lu0, decode(1, 18, "invalid type: map, expected a string")},
        Refusal{"writebooster = 5\n" + lu0,
                decode(1, 16, "invalid type: integer `5`, expected struct WriteBoosterScheme")},
        Refusal{"lu = 5\n", decode(1, 6, "invalid type: integer `5`, expected a sequence")},
        Refusal{"[lu]\nid = 0\n", decode(1, 1, "invalid type: map, expected a sequence")},
        Refusal{"lu = [5]\n", decode(1, 7, "invalid type: integer `5`, expected struct SchemeLu")},
        Refusal{"lu = [1979-05-27T07:32:00Z]\n", decode(1, 7, "missing field `id`")},
        Refusal{"lu = [[]]\n", decode(1, 7, "invalid length 0, expected struct SchemeLu with 8 elements")},
        Refusal{"lu = [[0, \"system\"]]\n", decode(1, 7, "invalid length 2, expected struct SchemeLu with 8 elements")},
        Refusal{"[writebooster]\nsize = -1\n" + lu0,
                decode(2, 8, "data did not match any variant of untagged enum WbSize")},
        Refusal{"[writebooster]\nsize = 1.0\n" + lu0,
                decode(2, 8, "data did not match any variant of untagged enum WbSize")},
        Refusal{"writebooster = [true]\n" + lu0,
                decode(1, 17, "data did not match any variant of untagged enum WbSize")},
        // A key of 50,000 parts overflowed the reader's stack.
        Refusal{"[[lu]]\n" +
                    [] {
                      // "id" plus 63 ".x" parts fill columns 1 to 128, so the 65th part begins at
                      // column 129, where the error points.
                      std::string key = "id";
                      for (int i = 0; i < 50000; ++i)
                        key += ".x";
                      return key;
                    }() +
                    " = 0\n",
                decode(2, 129, "a key has more than 64 parts")},
        Refusal{"lu = " + std::string(40, '[') + std::string(40, ']') + "\n",
                decode(1, 38, "values are nested more than 32 deep")},
        Refusal{lu0 + "# " + std::string(1024 * 1024, '.') + "\n",
                decode(1, 1, "the text is larger than 1048576 bytes")},
        // In a table, a bad value is met before a missing field.
        Refusal{lu("memory_type = 7"), decode(2, 15, "invalid type: integer `7`, expected a string")}),
    refusal_name);

TEST(SchemeLoad, FixturesThatOnceFailed) {
  // One key of 50,001 parts: the reader overflowed its stack. From a file
  // named by --ufs-scheme, the built-in scheme takes its place.
  Options options;
  // The fixture holds one key of 50,001 parts.
  options.ufs_scheme = test::fixture_path("fuzz/scheme/deep-dotted-key.toml").string();
  const auto loaded = load_ufs_scheme(options);
  EXPECT_EQ(loaded.source,
            "built-in default (parsing ufs scheme: TOML parse error at line 2, column 129: a key has more than 64 "
            "parts)");
  EXPECT_EQ(loaded.scheme.lu.size(), builtin_ufs_scheme().lu.size());
}

TEST(SchemeDecode, SyntaxErrorsNameLineAndColumn) {
  const auto scheme = parse_ufs_scheme("boot_enable = true\nactive_boot_lu = \n");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().starts_with("parsing ufs scheme: TOML parse error at line 2, column ")) << scheme.error();
}

TEST(SchemeDecode, DefaultsAndLenientForms) {
  // Unknown keys are ignored, and a date for writebooster yields the defaults "max" and "shared".
  // An LU may be a positional array: id, name, memory type, size, boot LU, data reliability,
  // provisioning, block size. Fields left off take defaults, and words match in any case.
  const auto scheme = parse_ufs_scheme(
      "unknown = 1\n"
      "writebooster = 1979-05-27\n"
      "lu = [[0, \"system\", \"NORMAL\"], [1, \"boot\", \"Enhanced1\", 16, \"b\", false, \"Thin-Read-Zeros\", 8192]]\n"
      "active_boot_lu = \"b\"\n");
  ASSERT_TRUE(scheme) << scheme.error();
  EXPECT_TRUE(scheme->boot_enable);
  EXPECT_EQ(scheme->writebooster.size, WbSize(std::string("max")));
  EXPECT_EQ(scheme->writebooster.type, "shared");
  ASSERT_EQ(scheme->lu.size(), 2u);
  EXPECT_EQ(scheme->lu[0].memory_type_code(), 0);
  EXPECT_EQ(scheme->lu[0].provisioning, "thin");
  EXPECT_TRUE(scheme->lu[0].data_reliability);
  const SchemeLu& boot = scheme->lu[1];
  EXPECT_EQ(boot.memory_type_code(), 3);
  EXPECT_EQ(boot.size_mib, 16u);
  EXPECT_EQ(boot.boot_lun_id(), 2);
  EXPECT_FALSE(boot.data_reliability);
  // "Thin-Read-Zeros" maps to provisioning 0x03, and 8192-byte blocks give log2 13.
  EXPECT_EQ(boot.provisioning_type(), 0x03);
  EXPECT_EQ(boot.logical_block_size_log2(), 13);
  EXPECT_EQ(scheme->active_boot_lu_id(), 2);
}

TEST(SchemeDecode, WriteBoosterForms) {
  struct Case {
    std::string table;
    WbSize size;
    std::string type;
  };
  // size keeps the form and case it was written in (number, "64" or "MAX"), and type is kept as
  // written. An extra key is ignored. The array form is positional: size, then type.
  const Case cases[] = {
      {"[writebooster]\nsize = 0\n", WbSize(std::uint64_t{0}), "shared"},
      {"[writebooster]\nsize = 64\ntype = \"LU\"\nextra = 1\n", WbSize(std::uint64_t{64}), "LU"},
      {"[writebooster]\nsize = \"64\"\n", WbSize(std::string("64")), "shared"},
      {"[writebooster]\nsize = \"MAX\"\n", WbSize(std::string("MAX")), "shared"},
      {"writebooster = [7, \"lu\"]\n", WbSize(std::uint64_t{7}), "lu"},
  };
  for (const Case& c : cases) {
    // An empty active boot LU needs no LU flagged for boot, so lu0 alone is valid.
    const auto scheme = parse_ufs_scheme("active_boot_lu = \"\"\n" + c.table + lu0);
    ASSERT_TRUE(scheme) << c.table << scheme.error();
    EXPECT_EQ(scheme->writebooster.size, c.size) << c.table;
    EXPECT_EQ(scheme->writebooster.type, c.type) << c.table;
  }
}

TEST(SchemeDecode, ActiveBootLuWords) {
  // An empty string, "none" and "off", in any case, all mean no active boot LU, id 0.
  for (const char* word : {"", "none", "NoNe", "off", "OFF"}) {
    const auto scheme = parse_ufs_scheme(fmt::format("active_boot_lu = \"{}\"\n", word) + lu0);
    ASSERT_TRUE(scheme) << word << scheme.error();
    EXPECT_EQ(scheme->active_boot_lu_id(), 0);
  }
}

TEST(SchemeDecode, CaseInsensitiveValueWords) {
  const auto scheme =
      parse_ufs_scheme(lu("id = 0\nmemory_type = \"System Code\"\nprovisioning = \"THICK\"\nboot_lun = \"a\""));
  ASSERT_TRUE(scheme) << scheme.error();
  // "System Code" maps to memory type code 1, "THICK" to provisioning 0 and "a" to boot LU 1.
  EXPECT_EQ(scheme->lu[0].memory_type_code(), 1);
  EXPECT_EQ(scheme->lu[0].provisioning_type(), 0);
  EXPECT_EQ(scheme->lu[0].boot_lun_id(), 1);
}

TEST(MemoryTypeCeilings, EachTypeOnceInOrderOfFirstUse) {
  const std::array<std::uint32_t, 7> ceilings{0, 10, 20, 30, 40, 50, 60};
  const PlanEntry entries[] = {{0, 0, 5}, {1, 3, 1}, {2, 1, 1}, {3, 3, 1}};
  // Going by the result, each entry's second field is its memory type. Type 3 is met first, then
  // 1, and the second 3 adds nothing. Each type is paired with ceilings at its code. Type 0 does
  // not appear.
  EXPECT_EQ(memory_type_ceilings(entries, ceilings),
            (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{3, 30}, {1, 10}}));
}

}  // namespace
}  // namespace brannix
