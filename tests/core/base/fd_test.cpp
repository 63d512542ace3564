#include "core/base/fd.hpp"

#include <fcntl.h>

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

TEST(Fd, AttributeLosesItsLineEnd) {
  test::TempDir dir;
  dir.write("size", "123\n");
  EXPECT_EQ(read_attribute_or(dir.str() + "/size", "0"), "123");
  EXPECT_EQ(read_attribute_or(dir.str() + "/none", "fallback"), "fallback");
}

}  // namespace
}  // namespace brannix
