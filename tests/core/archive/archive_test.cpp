#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/archive/zstd_reader.hpp"
#include "support/blocked_open.hpp"
#include "support/fixtures.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using test::TarWriter;
using test::TempDir;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

TEST(SafeEntryPath, KeepsOnlyPlainNames) {
  struct Case {
    const char* path;
    std::optional<std::string> safe;
  };
  const std::vector<Case> cases = {
      {"manifest.json", "manifest.json"},
      {"a/b/c.img", "a/b/c.img"},
      {"a//b/", "a/b"},
      {"dir/", "dir"},
      {"./manifest.json", std::nullopt},
      {"a/./b", std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..foo/bar.", "..foo/bar."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_entry_path(c.path), c.safe) << c.path;
}

TEST(ArchiveManifest, FirstRegularEntryNamedManifestJsonAtTheTop) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string outcome;  // text, or error with "{}" for the archive path
  };
  const std::vector<Case> cases = {
      {"bare", {{"u-boot.img", "u"}, {"manifest.json", "{\"schema\":1}"}}, "{\"schema\":1}"},
      // The unpack refuses such an archive (Unpack.AFileTwiceIsRefused).
      {"first wins", {{"manifest.json", "one"}, {"manifest.json", "two"}}, "one"},
      {"a broken first is not made good by a later one",
       {{"manifest.json", "ok\xff"}, {"manifest.json", "two"}},
       "read manifest.json from {}: invalid UTF-8 at byte 2"},
      {"dot slash", {{"./manifest.json", "x"}}, "{}: no manifest.json in the archive"},
      {"climbing", {{"../manifest.json", "x"}, {"a/../manifest.json", "y"}}, "{}: no manifest.json in the archive"},
      {"absolute", {{"/manifest.json", "x"}}, "{}: no manifest.json in the archive"},
      {"below a directory", {{"bundle/manifest.json", "x"}}, "{}: no manifest.json in the archive"},
      {"not utf-8", {{"manifest.json", "ok\xff"}}, "read manifest.json from {}: invalid UTF-8 at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarWriter tar;
    for (const auto& [name, data] : c.files)
      tar.file(name, data);
    const fs::path path = dir / "bundle.tar.zst";
    test::write_tar_zst(path, tar.finish());
    auto got = read_archive_manifest(path.string());
    std::string want = c.outcome;
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, path.string());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(ArchiveManifest, UnreadableArchives) {
  TempDir dir;
  const std::string missing = (dir / "none.tar.zst").string();
  EXPECT_EQ(read_archive_manifest(missing).error(), "open " + missing + ": No such file or directory (os error 2)");
  const std::string plain = (dir / "plain.tar.zst").string();
  write_bytes(plain, "this is not zstd at all, just text");
  EXPECT_EQ(read_archive_manifest(plain).error(), "read " + plain + ": zstd: Unknown frame descriptor");
  // Cut inside the entries before any manifest: the lookup fails where
  // the stream ends. (The tar reader words a cut in data it skips its own
  // way.)
  TarWriter tar;
  tar.file("u-boot.img", std::string(3000, 'u'));
  tar.file("manifest.json", "{}");
  const std::string cut = (dir / "cut.tar.zst").string();
  write_bytes(cut, test::zstd_cut_after(tar.finish(), 3 * 512));
  const auto got = read_archive_manifest(cut);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("read " + cut + ": ")) << got.error();
}

// The lookup stops at its entry: an archive cut after the manifest (a
// copy that stopped early) still gives it, and the unpack of the same
// archive fails where it was cut.
TEST(ArchiveManifest, StopsAtTheEntryAndReadsNoFurther) {
  TempDir dir;
  TarWriter tar;
  tar.file("manifest.json", "{\"schema\":1}");
  tar.file("later", std::string(3000, 'l'));
  const std::string cut = (dir / "cut.tar.zst").string();
  write_bytes(cut, test::zstd_cut_after(tar.finish(), 3 * 512));
  const auto got = read_archive_manifest(cut);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{\"schema\":1}");
  const auto unpacked = unpack_archive(cut, (dir / "out").string(), {});
  ASSERT_FALSE(unpacked);
  EXPECT_TRUE(unpacked.error().starts_with("read ")) << unpacked.error();
  EXPECT_FALSE(fs::exists(dir / "out"));
}

struct Unpacked {
  Result<std::uint64_t> total;
  std::vector<std::uint64_t> progress;
};

Unpacked unpack(const fs::path& archive, const fs::path& destination) {
  Unpacked out{std::uint64_t{0}, {}};
  out.total = unpack_archive(archive.string(), destination.string(), [&](std::uint64_t total) -> Result<void> {
    out.progress.push_back(total);
    return {};
  });
  return out;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Unpack, WritesOnlyRegularFilesWithSafePaths) {
  TempDir dir;
  const std::string big(600 * 1024, 'b');
  TarWriter tar;
  tar.directory("d/");
  tar.file("a.txt", "alpha");
  tar.file("sub/dir/big.bin", big);
  tar.file("empty", "");
  tar.file("./dot", "x");
  tar.file("../escape", "x");
  tar.file("sub/../../escape2", "x");
  tar.file("/tmp/absolute-escape", "x");
  tar.symlink("link", "/etc/passwd");
  tar.hardlink("hard", "a.txt");
  tar.add("fifo", '6');
  const fs::path archive = dir / "b.tar.zst";
  test::write_tar_zst(archive, tar.finish());
  const fs::path dest = dir / "out" / "deeper";

  const auto got = unpack(archive, dest);
  ASSERT_TRUE(got.total) << got.total.error();
  EXPECT_EQ(*got.total, 5 + big.size());
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"a.txt", "empty", "sub/", "sub/dir/", "sub/dir/big.bin"}));
  EXPECT_EQ(test::slurp(dest / "a.txt"), "alpha");
  EXPECT_EQ(test::slurp(dest / "sub/dir/big.bin"), big);
  EXPECT_EQ(fs::file_size(dest / "empty"), 0u);
  EXPECT_EQ(tree(dir.path() / "out"),
            (std::vector<std::string>{"deeper/", "deeper/a.txt", "deeper/empty", "deeper/sub/", "deeper/sub/dir/",
                                      "deeper/sub/dir/big.bin"}));
  EXPECT_FALSE(fs::exists("/tmp/absolute-escape"));
  // Progress after every chunk of at most 256 KiB, ending at the total.
  ASSERT_FALSE(got.progress.empty());
  EXPECT_EQ(got.progress.back(), *got.total);
  for (std::size_t i = 1; i < got.progress.size(); ++i) {
    EXPECT_GT(got.progress[i], got.progress[i - 1]);
    EXPECT_LE(got.progress[i] - got.progress[i - 1], 256u * 1024);
  }
}

TEST(Unpack, ArchivesWithoutUsableFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    TarWriter tar;
  };
  std::vector<Case> cases(3);
  cases[0].name = "directories only";
  cases[0].tar.directory("a/");
  cases[0].tar.directory("a/b/");
  cases[1].name = "dot-slash paths";
  cases[1].tar.file("./manifest.json", "{}");
  cases[1].tar.file("./u-boot.img", "u");
  cases[2].name = "links only";
  cases[2].tar.symlink("a", "b");
  cases[2].tar.hardlink("c", "a");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / "x.tar.zst";
    test::write_tar_zst(archive, c.tar.finish());
    const auto got = unpack(archive, dir / c.name);
    ASSERT_FALSE(got.total);
    EXPECT_EQ(got.total.error(), archive.string() + ": archive contained no files");
  }
}

// Two files of one path, or a link, a directory or a sparse map under a
// path the lookups read (here "manifest.json" and "guarded/x"): a lookup
// takes the first, a `tar -x` leaves the last, so the archive is refused
// when the unpack reaches the second entry, and nothing it wrote stays.
// Other paths may hold links and directories, which are skipped.
TEST(Unpack, AFileTwiceIsRefused) {
  TempDir dir;
  const RegularOnly guarded = [](std::string_view path) { return path == "manifest.json" || path == "guarded/x"; };
  const std::string twice = "{}: {} occurs twice; the archive was changed after it was made";
  const std::string not_regular = "{}: {} is not a regular file";
  struct Case {
    const char* name;
    std::function<void(TarWriter&)> entries;
    std::string error;  // "" for an unpack that succeeds
    std::string path;   // the path the error names
  };
  const std::vector<Case> cases = {
      {"an artifact appended again",
       [](TarWriter& tar) {
         tar.file("u/a.img", "one");
         tar.file("u/a.img", "two");
       },
       twice, "u/a.img"},
      {"another spelling of the path",
       [](TarWriter& tar) {
         tar.file("u/a.img", "one");
         tar.file("u//a.img", "two");
       },
       twice, "u/a.img"},
      {"the manifest twice",
       [](TarWriter& tar) {
         tar.file("manifest.json", "{}");
         tar.file("manifest.json", "{}");
       },
       twice, "manifest.json"},
      {"a link after the manifest",
       [](TarWriter& tar) {
         tar.file("manifest.json", "{}");
         tar.symlink("manifest.json", "other");
       },
       twice, "manifest.json"},
      {"a link before the manifest",
       [](TarWriter& tar) {
         tar.symlink("manifest.json", "other");
         tar.file("manifest.json", "{}");
       },
       not_regular, "manifest.json"},
      {"a hard link under a guarded path",
       [](TarWriter& tar) {
         tar.file("other", "o");
         tar.hardlink("guarded/x", "other");
       },
       not_regular, "guarded/x"},
      {"a directory under a guarded path",
       [](TarWriter& tar) {
         tar.file("other", "o");
         tar.directory("guarded/x/");
       },
       not_regular, "guarded/x"},
      {"a sparse file under a guarded path",
       [](TarWriter& tar) {
         tar.file("other", "o");
         tar.gnu_sparse("guarded/x", {{100, 2}}, "{}", 102);
       },
       not_regular, "guarded/x"},
      {"links and directories elsewhere",
       [](TarWriter& tar) {
         tar.directory("u/");
         tar.file("u/a.img", "one");
         tar.symlink("u/a.img", "b");
         tar.hardlink("u/c.img", "u/a.img");
         tar.directory("u/");
         tar.file("manifest.json", "{}");
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarWriter tar;
    c.entries(tar);
    const fs::path archive = dir / "x.tar.zst";
    test::write_tar_zst(archive, tar.finish());
    const fs::path out = dir / "cache" / "out";
    const auto total = unpack_archive(archive.string(), out.string(), {}, guarded);
    if (c.error.empty()) {
      ASSERT_TRUE(total) << total.error();
      fs::remove_all(dir / "cache");
      continue;
    }
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), fmt::format(fmt::runtime(c.error), archive.string(), c.path));
    EXPECT_FALSE(fs::exists(dir / "cache"));
  }
}

TEST(Unpack, TwiceOverwritesAndCountsAgain) {
  TempDir dir;
  TarWriter tar;
  tar.file("f", "new");
  const fs::path archive = dir / "x.tar.zst";
  test::write_tar_zst(archive, tar.finish());
  dir.write("out/f", "a much longer old content");
  EXPECT_EQ(unpack(archive, dir / "out").total.value_or(0), 3u);
  EXPECT_EQ(unpack(archive, dir / "out").total.value_or(0), 3u);
  EXPECT_EQ(test::slurp(dir / "out/f"), "new");
}

// A link on the way to a member's directory refuses the unpack; one in a
// member's own place is replaced by the member, never written through. A
// FIFO there is replaced as well, without blocking the unpack.
TEST(Unpack, LinksAlreadyInTheDestinationRedirectNothing) {
  TempDir dir;
  dir.write("outside/victim", "untouched");
  dir.mkdir("out");
  dir.symlink((dir / "outside").string(), "out/sub");
  dir.symlink((dir / "outside/victim").string(), "out/file");
  ASSERT_EQ(::mkfifo((dir / "out/fifo").c_str(), 0600), 0) << std::strerror(errno);

  struct Case {
    const char* entry;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"sub/victim", "create " + (dir / "out/sub").string() + ": Not a directory (os error 20)"},
      {"file", std::nullopt},
      {"fifo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TarWriter tar;
    tar.file(c.entry, "overwritten");
    const fs::path archive = dir / "x.tar.zst";
    test::write_tar_zst(archive, tar.finish());
    Unpacked got{std::uint64_t{0}, {}};
    ASSERT_TRUE(test::ends_within(std::chrono::seconds(10), {dir / "out/fifo"}, [&] { got = unpack(archive, dir / "out"); }))
        << "the unpack blocked";
    EXPECT_EQ(test::slurp(dir / "outside/victim"), "untouched");
    if (c.error) {
      ASSERT_FALSE(got.total);
      EXPECT_EQ(got.total.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.total) << got.total.error();
    const fs::path member = dir / "out" / c.entry;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(member)));
    EXPECT_EQ(test::slurp(member), "overwritten");
  }
}

TEST(Unpack, CutShortArchivesFail) {
  TempDir dir;
  const std::string second(3000, 's');
  TarWriter tar;
  tar.file("first", std::string(1024, 'f'));
  tar.file("second", second);
  const std::string full = tar.finish();
  const std::string compressed = test::zstd_compress(full);
  // The first entry (header and data) is 3 blocks.
  const std::size_t first_entry = 3 * 512;

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // with "{}" for the archive path
  };
  const std::vector<Case> cases = {
      {"mid-frame, inside an entry's data", test::zstd_cut_after(full, first_entry + 512 + 1000),
       "read second from {}: zstd: input ends inside a frame"},
      {"at a block boundary after an entry", test::zstd_cut_after(full, first_entry),
       "read {}: zstd: input ends inside a frame"},
      {"after the end blocks, before the checksum", compressed.substr(0, compressed.size() - 4),
       "read {}: zstd: input ends inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / "cut.tar.zst";
    write_bytes(archive, c.bytes);
    const fs::path dest = dir / "out";
    fs::remove_all(dest);
    const auto got = unpack(archive, dest);
    ASSERT_FALSE(got.total);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, archive.string());
    EXPECT_EQ(got.total.error(), want);
    // What was written is taken back, the destination the unpack made too.
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(Unpack, AFailureTakesBackOnlyWhatTheUnpackWrote) {
  TempDir dir;
  dir.write("out/old/keep", "from before");
  dir.write("out/a", "old a");
  TarWriter tar;
  tar.file("a", "new a");
  tar.file("old/new", "n");
  tar.file("fresh/deep/b", std::string(4000, 'b'));
  tar.file("c", std::string(2000, 'c'));
  const std::string full = tar.finish();
  const fs::path archive = dir / "cut.tar.zst";
  // Cut inside the data of "c", after three files were written.
  write_bytes(archive, test::zstd_cut_after(full, 2 * 1024 + 9 * 512 + 1000));
  const auto got = unpack(archive, dir / "out");
  ASSERT_FALSE(got.total);
  EXPECT_EQ(got.total.error(), "read c from " + archive.string() + ": zstd: input ends inside a frame");
  // "a" was overwritten, so its old content is gone as well.
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"old/", "old/keep"}));
}

// Sparse entries unpack nothing: their map can put a few bytes of data
// behind a hole of any size, which would be written out as zeros.
TEST(Unpack, SparseEntriesAreSkipped) {
  TempDir dir;
  constexpr std::uint64_t hole = 8 << 20;
  struct Case {
    const char* name;
    TarWriter tar;
  };
  std::vector<Case> cases(2);
  cases[0].name = "GNU sparse type";
  cases[0].tar.gnu_sparse("holes", {{hole, 5}}, "12345", hole + 5);
  cases[1].name = "regular type with a pax sparse map";
  cases[1].tar.pax({{"GNU.sparse.major", "0"},
                    {"GNU.sparse.minor", "1"},
                    {"GNU.sparse.name", "holes"},
                    {"GNU.sparse.size", std::to_string(hole + 5)},
                    {"GNU.sparse.numblocks", "1"},
                    {"GNU.sparse.map", fmt::format("{},5", hole)}});
  cases[1].tar.file("holes", "12345");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tar.file("plain", "p");
    const fs::path archive = dir / "sparse.tar.zst";
    test::write_tar_zst(archive, c.tar.finish());
    const fs::path dest = dir / c.name;
    const auto got = unpack(archive, dest);
    ASSERT_TRUE(got.total) << got.total.error();
    EXPECT_EQ(*got.total, 1u);
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"plain"}));
  }
}

// Inputs that once made the fuzz targets hang or fill the disk.
TEST(Archive, FixturesThatOnceFailed) {
  TempDir dir;
  // 101 bytes whose one entry is a byte of data behind a 1 TiB hole.
  const fs::path terabyte = test::fixture_path("fuzz/archive_unpack/sparse-terabyte.tar.zst");
  const auto got = unpack(terabyte, dir / "out");
  ASSERT_FALSE(got.total);
  EXPECT_EQ(got.total.error(), terabyte.string() + ": archive contained no files");
  EXPECT_TRUE(got.progress.empty());
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A manifest whose sparse blocks run backwards: the tar reader asks for
  // a retry on every read. A sparse entry is no regular file, so it never
  // stands for the manifest, and the lookup ends.
  const fs::path backwards = test::fixture_path("fuzz/archive_manifest/out-of-order-sparse.tar.zst");
  EXPECT_EQ(read_archive_manifest(backwards.string()).error(),
            backwards.string() + ": no manifest.json in the archive");
}

// A header with a broken checksum is skipped: the tar reader asks for a
// retry after taking it from the stream, and the next header is read.
TEST(Unpack, DamagedHeaderIsSkippedAndTheNextOneRead) {
  TempDir dir;
  TarWriter tar;
  tar.file("first", "f");
  tar.file("damaged", "d");
  tar.file("last", "l");
  std::string bytes = tar.finish();
  bytes[2 * 512 + 148] ^= 1;  // the second header's checksum
  const fs::path archive = dir / "damaged.tar.zst";
  test::write_tar_zst(archive, bytes);
  const auto got = unpack(archive, dir / "out");
  ASSERT_TRUE(got.total) << got.total.error();
  // The damaged entry's data block is read as a header of its own and
  // skipped the same way.
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"first", "last"}));
}

// A map whose blocks run backwards makes the tar reader answer every read
// with a retry; it must end as an error instead of spinning. A sparse
// entry never stands for the manifest (the unpack skips it too).
TEST(ArchiveManifest, OutOfOrderSparseMapFails) {
  TempDir dir;
  TarWriter tar;
  tar.gnu_sparse("manifest.json", {{100, 5}, {0, 5}}, "{}   {}   ", 105);
  const fs::path archive = dir / "backwards.tar.zst";
  test::write_tar_zst(archive, tar.finish());
  EXPECT_EQ(read_archive_manifest(archive.string()).error(), archive.string() + ": no manifest.json in the archive");
}

TEST(Unpack, DestinationThatCannotBeMade) {
  TempDir dir;
  dir.write("file", "x");
  TarWriter tar;
  tar.file("a", "a");
  const fs::path archive = dir / "x.tar.zst";
  test::write_tar_zst(archive, tar.finish());
  const auto got = unpack(archive, dir / "file/out");
  ASSERT_FALSE(got.total);
  EXPECT_EQ(got.total.error(), "create " + (dir / "file/out").string() + ": Not a directory (os error 20)");
}

TEST(ZstdReader, DecodesConcatenatedFramesAndRefusesACutOne) {
  class Bytes final : public ByteReader {
   public:
    explicit Bytes(std::string b) : b_(std::move(b)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
      const std::size_t n = std::min(size, b_.size() - at_);
      std::memcpy(buffer, b_.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    std::string b_;
    std::size_t at_ = 0;
  };
  auto decode = [](std::string bytes) -> std::string {
    auto reader = ZstdReader::create(std::make_unique<Bytes>(std::move(bytes)));
    if (!reader)
      return reader.error();
    std::string out;
    char buffer[1000];
    for (;;) {
      auto n = (*reader)->read(buffer, sizeof buffer);
      if (!n)
        return out + "|" + n.error();
      if (*n == 0)
        return out;
      out.append(buffer, *n);
    }
  };
  const std::string a(5000, 'a');
  const std::string b(7000, 'b');
  EXPECT_EQ(decode(test::zstd_compress(a) + test::zstd_compress(b)), a + b);
  EXPECT_EQ(decode(""), "");
  const std::string one = test::zstd_compress(a);
  EXPECT_EQ(decode(one.substr(0, one.size() - 1)), a + "|zstd: input ends inside a frame");
}

}  // namespace
}  // namespace brannix
