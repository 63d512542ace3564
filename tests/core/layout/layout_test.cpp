/*
 * Tests the btrfs layout: the compiled-in default, the parser for layout text with its defaults,
 * type, depth and name errors, the choice of a per-board override from an ordered list of origins,
 * and the agreement between the preview read from an archive and the run that reads the unpacked
 * files. Most tests are tables of cases run under SCOPED_TRACE, so a failure names its case. Each
 * case is compared to a whole expected Layout or to an exact error string, position included. The
 * origin test shares one temporary tree, two HTTP servers and a FIFO across all its cases.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/layout/layout.hpp"
#include "support/blocked_open.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// Builds a Subvolume from name, mountpoint, compression and nodatacow, with both optionals unset
// and no nodatacow entries by default, so the expected tables stay one line per entry.
Subvolume subvolume(std::string name, std::optional<std::string> mountpoint = std::nullopt,
                    std::optional<std::string> compression = std::nullopt, std::vector<std::string> nodatacow = {}) {
  // Aggregate initialisation follows Subvolume's member order; mountpoint and compression have the
  // same type, so swapping those members would still compile but quietly swap every expectation.
  return {std::move(name), std::move(mountpoint), std::move(compression), std::move(nodatacow)};
}

TEST(Layout, BuiltInHoldsTheSharedSkeleton) {
  const Layout layout = builtin_layout();
  EXPECT_EQ(layout.label, "brannixos");
  EXPECT_EQ(layout.options, "compress=zstd,noatime,ssd,discard=async");
  // Compared as a whole vector, so the order of the five entries is part of the built-in layout.
  const std::vector<Subvolume> want = {
      subvolume("boot", "/boot", "none"),
      subvolume("@home", "/home"),
      subvolume("@var-log", "/var/log", std::nullopt, {"journal"}),
      subvolume("@var-cache", "/var/cache"),
      subvolume("@snapshots"),
  };
  EXPECT_EQ(layout.subvolume, want);
  // Resolves to "boot" because that is the entry mounted at /boot.
  EXPECT_EQ(layout.boot_subvolume(), "boot");
  // Its own values are written out, not left to the defaults.
  EXPECT_NE(builtin_layout_text().find("label = \"brannixos\""), std::string_view::npos);
  EXPECT_NE(builtin_layout_text().find("options = \"compress=zstd,noatime,ssd,discard=async\""),
            std::string_view::npos);
}

TEST(LayoutDeathTest, BrokenCompiledInTextEndsTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches its error output. The text declares
  // one subvolume without a name, so the compiled-in path ends the process instead of returning
  // the parse error.
  EXPECT_DEATH((void)compiled_in_layout("[[subvolume]]\n"),
               "built-in btrfs layout must be valid: parsing btrfs layout: missing field `name`");
}

TEST(Layout, ParsesOverridesAndTheirDefaults) {
  struct Case {
    const char* name;
    std::string text;
    Layout want;
  };
  // A default Layout holds the default label and mount options and no subvolumes, which is also
  // what an empty file parses to.
  Layout label_only;
  label_only.label = "custom";
  Layout arrays;
  // A subvolume may be written as a positional array in field order, where a short array such as
  // ["@b"] leaves the rest unset, or as an inline table.
  arrays.subvolume = {subvolume("@a", "/a", "none", {"x", "y"}), subvolume("@b"), subvolume("@c", "/c")};
  Layout boot_elsewhere;
  // Both "@boot" and "boot2" are mounted at /boot; parsing keeps both, and the check after the
  // loop shows the earlier one is the boot subvolume.
  boot_elsewhere.subvolume = {subvolume("@data", "/data"), subvolume("@boot", "/boot"), subvolume("boot2", "/boot")};
  const std::vector<Case> cases = {
      {"only a label keeps the options and has no subvolumes", "label = \"custom\"\n", label_only},
      {"empty file", "", Layout{}},
      {"unknown keys are ignored", "colour = 3\n[[subvolume]]\nname = \"@b\"\nsize = 7\n[extra]\nx = 1\n",
       Layout{default_layout_label(), default_mount_options(), {subvolume("@b")}}},
      {"subvolumes written as arrays",
       "subvolume = [[\"@a\", \"/a\", \"none\", [\"x\", \"y\"]], [\"@b\"], {name = \"@c\", mountpoint = \"/c\"}]\n",
       arrays},
      {"first /boot wins",
       "[[subvolume]]\nname = \"@data\"\nmountpoint = \"/data\"\n[[subvolume]]\nname = \"@boot\"\nmountpoint = "
       "\"/boot\"\n[[subvolume]]\nname = \"boot2\"\nmountpoint = \"/boot\"\n",
       boot_elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_layout(c.text);
    // ASSERT stops the whole test at the first case that fails to parse, printing the parser's
    // message.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(boot_elsewhere.boot_subvolume(), "@boot");
  // With no subvolumes at all, boot_subvolume still answers "boot".
  EXPECT_EQ(label_only.boot_subvolume(), "boot");
}

TEST(Layout, RefusesWhatItCannotUse) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions point at the offending value: in "label = 5" the 5 is column 9, in "subvolume = [1]"
  // the 1 is column 14. With 40 opening brackets after "options = ", the first bracket is column
  // 11 and the 33rd, the first past the 32 limit, is column 43.
  const std::vector<Case> cases = {
      {"[[subvolume]]\nmountpoint = \"/x\"\n", "parsing btrfs layout: missing field `name` at line 1 column 1"},
      {"label = 5\n", "parsing btrfs layout: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"options = [\"a\"]\n", "parsing btrfs layout: invalid type: sequence, expected a string at line 1 column 11"},
      {"subvolume = \"boot\"\n",
       "parsing btrfs layout: invalid type: string \"boot\", expected a sequence at line 1 column 13"},
      {"subvolume = [1]\n",
       "parsing btrfs layout: invalid type: integer `1`, expected struct Subvolume at line 1 column 14"},
      {"subvolume = [[]]\n",
       "parsing btrfs layout: invalid length 0, expected struct Subvolume with 4 elements at line 1 column 14"},
      {"subvolume = [[\"a\", \"/a\", \"none\", [], 5]]\n",
       "parsing btrfs layout: invalid length 5, expected struct Subvolume with 4 elements at line 1 column 14"},
      {"[[subvolume]]\nname = \"a\"\nnodatacow = \"journal\"\n",
       "parsing btrfs layout: invalid type: string \"journal\", expected a sequence at line 3 column 13"},
      {"[[subvolume]]\nname = \"a\"\nnodatacow = [true]\n",
       "parsing btrfs layout: invalid type: boolean `true`, expected a string at line 3 column 14"},
      // A key of 50,000 parts overflowed the reader's stack.
      {[] {
         std::string key = "label";
         for (int i = 0; i < 50000; ++i)
           key += ".x";
         // "label" fills columns 1 to 5 and each ".x" adds two, so the dot that opens the 65th
         // part sits at column 5 + 2 × 63 + 1 = 132, where the error is reported.
         return key + " = \"a\"\n";
       }(),
       "parsing btrfs layout: a key has more than 64 parts at line 1 column 132"},
      {"options = " + std::string(40, '[') + std::string(40, ']') + "\n",
       "parsing btrfs layout: values are nested more than 32 deep at line 1 column 43"},
      {"label = \"a\"\nlabel = \"b\"\n", "parsing btrfs layout: "},  // the reader's own message
      {"label = \n", "parsing btrfs layout: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_layout(c.text);
    ASSERT_FALSE(got);
    // The last two cases carry the reader's own wording, so only the prefix and a non-empty
    // remainder are checked.
    if (c.error == "parsing btrfs layout: ")
      EXPECT_TRUE(got.error().starts_with(c.error) && got.error().size() > c.error.size()) << got.error();
    else
      EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Layout, FixturesThatOnceFailed) {
  // One key of 50,001 parts: the reader overflowed its stack.
  EXPECT_EQ(parse_layout(test::slurp(test::fixture_path("fuzz/layout/deep-dotted-key.toml"))).error(),
            "parsing btrfs layout: a key has more than 64 parts at line 1 column 132");
}

TEST(Layout, RefusesNamesThatWouldBecomeOtherPaths) {
  struct Case {
    std::string subvolume;
    std::vector<std::string> nodatacow;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, "invalid subvolume name \"\": it is empty"},
      {".", {}, "invalid subvolume name \".\": it is not a plain name"},
      {"..", {}, "invalid subvolume name \"..\": it is not a plain name"},
      {"@a/../../etc", {}, "invalid subvolume name \"@a/../../etc\": it contains \"/\""},
      {"@a\\u0000b", {}, "invalid subvolume name \"@a\uFFFDb\": it contains a NUL character"},
      {"@a,subvolid=5", {}, "invalid subvolume name \"@a,subvolid=5\": it contains \",\""},
      {"@log", {"journal", ".."}, "invalid nodatacow entry \"..\" of subvolume \"@log\": it is not a plain name"},
      {"@log", {"a/b"}, "invalid nodatacow entry \"a/b\" of subvolume \"@log\": it contains \"/\""},
      {"@log", {""}, "invalid nodatacow entry \"\" of subvolume \"@log\": it is empty"},
  };
  for (const auto& c : cases) {
    std::string text = "[[subvolume]]\nname = \"" + c.subvolume + "\"\nnodatacow = [";
    for (const auto& d : c.nodatacow)
      text += "\"" + d + "\",";
    // Every entry is written with a trailing comma, so the reader must accept "[...,]"; with no
    // entries the array is simply "[]".
    text += "]\n";
    SCOPED_TRACE(text);
    auto got = parse_layout(text);
    ASSERT_FALSE(got);
    std::string want = "parsing btrfs layout: " + c.error;
    EXPECT_EQ(got.error(), want + " at line 1 column 1");
  }
  // A comma is fine inside a nodatacow directory name.
  EXPECT_TRUE(parse_layout("[[subvolume]]\nname = \"@a\"\nnodatacow = [\"x,y\"]\n"));
}

TEST(Layout, LoadPrefersTheFirstReadableOverride) {
  test::TempDir dir;
  test::HttpServer server;
  const std::string board = "rock-4d";
  // Each override sits at <root>/brannixos/<board>/btrfs-layout.toml; the "broken" one lacks a
  // name and must fail to parse.
  dir.write("medium/brannixos/rock-4d/btrfs-layout.toml", "label = \"from-media\"\n");
  dir.write("bundle/brannixos/rock-4d/btrfs-layout.toml", "label = \"from-local\"\n");
  dir.write("broken/brannixos/rock-4d/btrfs-layout.toml", "[[subvolume]]\nmountpoint = \"/x\"\n");
  // Placed under the "generic" board, so it never matches "rock-4d".
  dir.write("other/brannixos/generic/btrfs-layout.toml", "label = \"wrong board\"\n");
  // Where a FIFO stands for the override, reading it would block for good.
  dir.mkdir("fifo/brannixos/rock-4d");
  const std::filesystem::path fifo = dir / "fifo/brannixos/rock-4d/btrfs-layout.toml";
  // A named pipe with no writer makes a blocking open wait; the loader has to pass over it and
  // reach the next origin.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  server.put("/boards/rock-4d/btrfs-layout.toml", "label = \"from-server\"\n");
  test::HttpServer empty_server;

  // The trailing slash here shows in the expected source as a single separator, never a doubled
  // one.
  const Origin media = Origin::media("sda1", (dir / "medium").string() + "/");
  const Origin local = Origin::local((dir / "bundle").string());
  const Origin broken = Origin::local((dir / "broken").string());
  const Origin other = Origin::media("sdb1", (dir / "other").string());
  const Origin special = Origin::media("sdc1", (dir / "fifo").string());

  struct Case {
    const char* name;
    std::string server;
    std::vector<Origin> origins;
    std::string label;
    std::string source;
  };
  // A source reads "<origin kind> <path or URL>", or "built-in default" when no override was used.
  const std::vector<Case> cases = {
      {"local bundle",
       server.url(),
       {local},
       "from-local",
       "local " + (dir / "bundle/brannixos/rock-4d/btrfs-layout.toml").string()},
      {"medium, trailing slash dropped",
       server.url(),
       {media},
       "from-media",
       "media " + (dir / "medium/brannixos/rock-4d/btrfs-layout.toml").string()},
      {"server, trailing slash dropped",
       server.url("/"),
       {Origin::server()},
       "from-server",
       "server " + server.url("/boards/rock-4d/btrfs-layout.toml")},
      {"404 from the server is skipped",
       empty_server.url(),
       {Origin::server(), local},
       "from-local",
       "local " + (dir / "bundle/brannixos/rock-4d/btrfs-layout.toml").string()},
      {"broken override falls through",
       server.url(),
       {broken, Origin::server()},
       "from-server",
       "server " + server.url("/boards/rock-4d/btrfs-layout.toml")},
      // The same origin label is tried once: the second local origin is not.
      {"one try per origin label", empty_server.url(), {broken, local}, "brannixos", "built-in default"},
      {"other board's file is not used", empty_server.url(), {other}, "brannixos", "built-in default"},
      {"a FIFO is no override",
       server.url(),
       {special, Origin::server()},
       "from-server",
       "server " + server.url("/boards/rock-4d/btrfs-layout.toml")},
      {"no origins", server.url(), {}, "brannixos", "built-in default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedLayout got;
    // Each load gets 20 seconds, with the FIFO path given to the helper, so a loader stuck on the
    // FIFO fails the case instead of hanging the run.
    EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), {fifo},
                                  [&] { got = load_btrfs_layout(c.server, board, c.origins); }));
    EXPECT_EQ(got.layout.label, c.label);
    EXPECT_EQ(got.source, c.source);
  }
  // When every origin fails, the whole built-in layout comes back, not only its label.
  const LoadedLayout fallback = load_btrfs_layout(empty_server.url(), board, {Origin::server()});
  EXPECT_EQ(fallback.layout, builtin_layout());
}

// An archive that holds the override's path more than once (an update
// with `tar -rf`, or a link under the name): the dry run, which reads the
// archive, takes the first regular file under the name; the real run,
// which reads what the unpack wrote, never starts, because the unpack
// refuses the archive. Once, both read the same.
TEST(Layout, AnArchivedOverrideIsTheOneTheRunReadsOrTheArchiveIsRefused) {
  const std::string member = "brannixos/generic/btrfs-layout.toml";
  const std::string first = "label = \"FIRST\"\n";
  const std::string second = "label = \"SECOND\"\n";
  const std::string other = "label = \"OTHER\"\n";
  // The unpack's message when the name appears again after a regular file.
  const std::string twice = member + " occurs twice; the archive was changed after it was made";
  // The unpack's message when the first entry under the name is a link or a directory.
  const std::string not_regular = member + " is not a regular file";
  struct Case {
    const char* name;
    std::function<void(test::TarWriter&)> entries;
    std::string label;  // the one the dry run uses
    std::string error;  // the unpack's, after the archive's path and ": "; "" when it unpacks
  };
  const std::vector<Case> cases = {
      {"once", [&](test::TarWriter& tar) { tar.file(member, first); }, "FIRST", ""},
      {"appended twice",
       [&](test::TarWriter& tar) {
         tar.file(member, first);
         tar.file(member, second);
       },
       "FIRST", twice},
      {"appended under another spelling of the path",
       [&](test::TarWriter& tar) {
         tar.file(member, first);
         // The doubled slash names the same member, so the unpack counts it as a second
         // occurrence.
         tar.file("brannixos//generic/btrfs-layout.toml", second);
       },
       "FIRST", twice},
      {"a hard link under the name, then the file",
       [&](test::TarWriter& tar) {
         tar.file("other.toml", other);
         tar.hardlink(member, "other.toml");
         // The preview skips the link and takes the later regular file, SECOND, while the unpack
         // refuses because the first entry is not regular.
         tar.file(member, second);
       },
       "SECOND", not_regular},
      {"the file, then a hard link under the name",
       [&](test::TarWriter& tar) {
         tar.file("other.toml", other);
         tar.file(member, first);
         // The regular file comes first, so the preview takes FIRST and the unpack reports the
         // link as a second occurrence.
         tar.hardlink(member, "other.toml");
       },
       "FIRST", twice},
      {"a symbolic link under the name, then the file",
       [&](test::TarWriter& tar) {
         tar.file("other.toml", other);
         tar.symlink(member, "../../other.toml");
         tar.file(member, second);
       },
       "SECOND", not_regular},
      {"the file, then a symbolic link under the name",
       [&](test::TarWriter& tar) {
         tar.file("other.toml", other);
         tar.file(member, first);
         tar.symlink(member, "../../other.toml");
       },
       "FIRST", twice},
      {"only a link under the name",
       [&](test::TarWriter& tar) {
         tar.file("other.toml", other);
         // No regular file carries the name, so the preview falls back to the built-in label.
         tar.symlink(member, "../../other.toml");
       },
       "brannixos", not_regular},
      {"a directory under the name, then the file",
       [&](test::TarWriter& tar) {
         tar.directory(member);
         tar.file(member, second);
       },
       "SECOND", not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TarWriter tar;
    c.entries(tar);
    const std::string archive = (dir / "bundle.tar.zst").string();
    test::write_tar_zst(archive, tar.finish());
    // The origin points at the directory the unpack writes into, so the real run reads exactly
    // what was unpacked.
    const Origin origin = Origin::local((dir / "bundle").string());

    const LoadedLayout preview = load_archived_btrfs_layout(archive, "generic", origin);
    EXPECT_EQ(preview.layout.label, c.label);
    // is_layout_member picks the paths the unpack checks; any error is prefixed with the archive
    // path.
    const auto unpacked = unpack_archive(archive, origin.path, {}, is_layout_member);
    if (!c.error.empty()) {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error(), archive + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(unpacked) << unpacked.error();
    // An empty server URL and the single local origin make the run read only the unpacked file.
    const LoadedLayout run = load_btrfs_layout("", "generic", {origin});
    EXPECT_EQ(run.layout.label, c.label);
    // The preview must report the same source the real run will, so the dry run shows the run's
    // file.
    EXPECT_EQ(preview.source, run.source);
  }
}

// The paths an unpack keeps to regular files: every board's override.
TEST(Layout, LayoutMembersOfAnyBoard) {
  struct Case {
    const char* path;
    bool member;
  };
  // Only brannixos/<one non-empty board>/btrfs-layout.toml qualifies: an empty board, a missing
  // board, two levels, a leading directory and a suffix are all refused.
  for (const Case& c :
       {Case{"brannixos/generic/btrfs-layout.toml", true}, Case{"brannixos/brannix-one/btrfs-layout.toml", true},
        Case{"brannixos//btrfs-layout.toml", false}, Case{"brannixos/btrfs-layout.toml", false},
        Case{"brannixos/a/b/btrfs-layout.toml", false}, Case{"x/brannixos/a/btrfs-layout.toml", false},
        Case{"brannixos/a/btrfs-layout.toml.orig", false}})
    EXPECT_EQ(is_layout_member(c.path), c.member) << c.path;
}

}  // namespace
}  // namespace brannix
