#include "core/base/fd.hpp"

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "core/base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

TEST(OsError, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errno_message("open /x", EACCES), "open /x: Permission denied (os error 13)");
}

TEST(Fd, OpensWithCloseOnExec) {
  test::TempDir dir;
  dir.write("f", "x");
  auto fd = open_fd(dir.str() + "/f", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Fd, ReadFileShowsTheLogicalPath) {
  test::TempDir dir;
  auto missing = read_file(dir.str() + "/nope", "/sys/block/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open /sys/block/nope: No such file or directory (os error 2)");

  dir.write("big", std::string(100000, 'a'));
  auto limited = read_file(dir.str() + "/big", "big", 40000);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 40000u);
}

// A file that never ends or outgrows the bound is refused with the errno
// callers word themselves; within the bound every byte arrives.
TEST(Fd, ReadWholeFileRefusesWhatOutgrowsTheBound) {
  test::TempDir dir;
  dir.write("exact", std::string(40000, 'a'));
  dir.write("over", std::string(40001, 'a'));
  struct Row {
    std::string path;
    std::size_t limit;
    int error_number;  // 0: read whole
    std::string message;
  };
  const Row rows[] = {
      {dir.str() + "/exact", 40000, 0, ""},
      {dir.str() + "/over", 40000, EFBIG, "read shown: File too large (os error 27)"},
      {"/dev/zero", 1 << 20, EFBIG, "read shown: File too large (os error 27)"},
      {dir.str() + "/missing", 100, ENOENT, "open shown: No such file or directory (os error 2)"},
      {dir.str(), 100, EISDIR, "read shown: Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    auto text = read_whole_file(row.path, "shown", row.limit);
    if (row.error_number == 0) {
      ASSERT_TRUE(text) << row.path << ": " << text.error().message;
      EXPECT_EQ(text->size(), row.limit) << row.path;
      continue;
    }
    ASSERT_FALSE(text) << row.path;
    EXPECT_EQ(text.error().error_number, row.error_number) << row.path;
    EXPECT_EQ(text.error().message, row.message) << row.path;
  }
}

}  // namespace
}  // namespace brannix
