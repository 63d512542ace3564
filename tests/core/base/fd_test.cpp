#include "core/base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/os_error.hpp"
#include "support/emulation.hpp"
#include "support/seccomp.hpp"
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

// Only a regular file is opened to be read, also behind a link: a FIFO
// would hold open(2) for good, a device would give what it gives (a
// terminal its keystrokes, /dev/zero no end), a kernel file what the
// kernel makes of the read. A refused final link is named by the open.
TEST(Fd, OpenRegularFileRefusesAnythingElse) {
  test::TempDir dir;
  dir.write("file", "bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"to-file", "file"},
           {"to-fifo", "fifo"},
           {"to-directory", "directory"},
           {"to-zero", "/dev/zero"},
           {"to-tty", "/dev/tty"},
           {"to-kmsg", "/proc/kmsg"},
           {"to-proc", "/proc/self/status"},
           {"to-sys", "/sys/kernel/uevent_seqnum"}})
    ASSERT_EQ(::symlink(target.c_str(), (dir / link).c_str()), 0);
  const std::string not_regular = "open shown: not a regular file";
  // What the system itself refuses to read it refuses in its own words.
  const std::string directory = "open shown: Is a directory (os error 21)";
  const std::string link_refused = "open shown: Too many levels of symbolic links (os error 40)";
  struct Row {
    std::string name;
    std::string followed;  // empty: opened
    std::string unfollowed;
  };
  const Row rows[] = {
      {"file", "", ""},
      {"to-file", "", link_refused},
      {"fifo", not_regular, not_regular},
      {"to-fifo", not_regular, link_refused},
      {"to-zero", not_regular, link_refused},
      {"to-tty", not_regular, link_refused},
      // The kernel's files pass for regular ones, but are none: a read of
      // /proc/kmsg waits for the kernel's next line and takes it away.
      {"to-kmsg", not_regular, link_refused},
      {"to-proc", not_regular, link_refused},
      {"to-sys", not_regular, link_refused},
      {"directory", directory, directory},
      {"to-directory", directory, link_refused},
      {"missing", "open shown: No such file or directory (os error 2)",
       "open shown: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    for (const FinalLink link : {FinalLink::Follow, FinalLink::Refuse}) {
      SCOPED_TRACE(row.name + (link == FinalLink::Follow ? " followed" : " not followed"));
      const std::string& error = link == FinalLink::Follow ? row.followed : row.unfollowed;
      auto fd = open_regular_file((dir / row.name).string(), "shown", "open", link);
      if (!error.empty()) {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), error);
        continue;
      }
      ASSERT_TRUE(fd) << fd.error();
      const int flags = ::fcntl(fd->get(), F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0);
      EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(read_file(fd->get(), "shown").value_or("?"), "bytes");
    }
  }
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

// From here on every write() to `fd` returns 0 without taking a byte, as a
// sysfs attribute or a FUSE file may answer.
bool writes_take_nothing(int fd) {
  const sock_filter decide[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return test::filter_one_call(__NR_write, decide);
}

// A write that takes nothing must end as an error, not repeat forever. It
// runs in a child, which reports through a pipe; an alarm ends the child if
// the write never returns.
TEST(Fd, WriteAllFailsWhenAWriteTakesNothing) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator installs no seccomp filters";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::alarm(10);
    const int target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0 || !writes_take_nothing(target))
      ::_exit(2);
    const auto written = write_all(target, "abc", "probe");
    const std::string text = written ? "success" : written.error();
    if (::write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the write did not return (signal " << WTERMSIG(status) << ")";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not install its filter or report";
  EXPECT_EQ(text, "write probe: Input/output error (os error 5)");
}

TEST(Fd, WriteAllNamesTheErrorOfAFullDevice) {
  auto full = open_fd("/dev/full", O_WRONLY);
  ASSERT_TRUE(full) << full.error();
  const auto written = write_all(full->get(), "abc", "shown");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write shown: No space left on device (os error 28)");
}

}  // namespace
}  // namespace brannix
