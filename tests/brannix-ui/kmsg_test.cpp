/*
 * Checks that ui::KmsgWriter sends each line to the kernel log as one record, and that it falls
 * back to a spawned sudo child, or to silence, when the log cannot be opened. Two fake KmsgSystem
 * backends stand in for the system. SocketKernelLog hands out duplicates of one end of a socket
 * pair and reads records back from the other end. NoKernelLog fails every open and names a program
 * to run in sudo's place. Both count opens and sudo requests, and the tests use those counts to
 * show that the writer settles on its target once, on the first line.
 */
#include "brannix-ui/kmsg.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/emulation.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

using ::testing::ElementsAre;
using Target = ui::KmsgWriter::Target;

// Stands in for the kernel log: one end of a SOCK_SEQPACKET pair keeps
// every write as one record, as /dev/kmsg does.
class SocketKernelLog final : public ui::KmsgSystem {
 public:
  SocketKernelLog() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    // ends[0] is the device the writer opens; ends[1] is the side record() reads from.
    device_.reset(ends[0]);
    log_.reset(ends[1]);
  }

  ui::OwnedFd open_kmsg() override {
    ++opens;
    // Each open returns a fresh duplicate of the same end, so every fd the writer gets feeds the
    // one reader while this object keeps its own copy; F_DUPFD_CLOEXEC keeps the duplicate out of
    // spawned children.
    return ui::OwnedFd(::fcntl(device_.get(), F_DUPFD_CLOEXEC, 0));
  }
  std::optional<ui::ProgramStart> sudo_start() override {
    ++sudo_asks;
    // Not meant to be reached here: the device tests expect sudo_asks to stay 0.
    return ui::ProgramStart{"/nonexistent/sudo", std::nullopt};
  }

  // The next record, or nothing when none is waiting.
  std::optional<std::string> record(int flags = MSG_DONTWAIT) {
    char buffer[4096];
    // With the default MSG_DONTWAIT, an empty queue makes recv fail and yields nullopt, while
    // flags 0 blocks until a record arrives; each recv takes exactly one record, and the lines
    // here stay well under 4096 bytes.
    ssize_t got = ::recv(log_.get(), buffer, sizeof buffer, flags);
    if (got < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  // Plain ints, read by the tests only after every writing thread has joined.
  int opens = 0;
  int sudo_asks = 0;

 private:
  ui::OwnedFd device_;
  ui::OwnedFd log_;
};

// No kernel log; the fallback runs `program`.
class NoKernelLog final : public ui::KmsgSystem {
 public:
  explicit NoKernelLog(std::string program) : program_(std::move(program)) {}
  ui::OwnedFd open_kmsg() override {
    ++opens;
    // An empty OwnedFd, which the writer takes as a failed open before it turns to sudo_start.
    return ui::OwnedFd();
  }
  std::optional<ui::ProgramStart> sudo_start() override {
    ++sudo_asks;
    return ui::ProgramStart{program_, std::nullopt};
  }
  int opens = 0;
  int sudo_asks = 0;

 private:
  std::string program_;
};

TEST(KmsgWriter, EachLineIsOneRecordWithOneLineEnd) {
  SocketKernelLog log;
  ui::KmsgWriter writer(log);
  writer.write_line("panel          waiting for DRM master on /dev/dri/card0 (Device or resource busy (os error 16))");
  // An empty line still yields a record holding just the line end.
  writer.write_line("");
  // An embedded newline is not split: the whole text is one record with one line end appended.
  writer.write_line("two\nlines");

  EXPECT_EQ(log.record(),
            "panel          waiting for DRM master on /dev/dri/card0 (Device or resource busy (os error 16))\n");
  EXPECT_EQ(log.record(), "\n");
  EXPECT_EQ(log.record(), "two\nlines\n");
  EXPECT_EQ(log.record(), std::nullopt);
  EXPECT_EQ(writer.target(), Target::Device);
}

TEST(KmsgWriter, IsMadeOnceOnFirstUseAndKeepsConcurrentLinesWhole) {
  SocketKernelLog log;
  ui::KmsgWriter writer(log);
  // Constructing the writer opens nothing; the device is opened on the first write_line.
  EXPECT_EQ(log.opens, 0);

  constexpr int threads = 8;
  constexpr int lines = 40;
  std::vector<std::string> received;
  // The reader blocks (flags 0) for exactly threads × lines = 320 records; a failed recv is stored
  // as "<closed>", which then fails the sscanf check below.
  std::thread reader([&] {
    for (int i = 0; i < threads * lines; ++i)
      received.push_back(log.record(0).value_or("<closed>"));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&writer, t] {
      for (int i = 0; i < lines; ++i)
        writer.write_line(fmt::format("writer {} line {} {}", t, i, std::string(100, 'x')));
    });
  }
  for (std::thread& w : writers)
    w.join();
  reader.join();

  // 320 lines from 8 threads, yet only one open.
  EXPECT_EQ(log.opens, 1);
  EXPECT_EQ(log.sudo_asks, 0);
  // Whole, and in order per writer.
  std::vector<int> next(threads, 0);
  for (const std::string& line : received) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, fmt::format("writer {} line {} {}\n", t, i, std::string(100, 'x')));
    // next[t] is the index expected next from writer t, so each writer's lines must arrive in the
    // order it wrote them.
    EXPECT_EQ(i, next[t]++);
  }
}

class SudoFallback : public ::testing::Test {
 protected:
  // Stores the handler that was in place so TearDown can put it back.
  void SetUp() override {
    // The installer runs with SIGPIPE ignored; its children must not be.
    previous_ = std::signal(SIGPIPE, SIG_IGN);
    // The fake sudo saves its arguments, the targets of fds 0–2 and its ignored-signal mask into
    // files in dir, prints to both outputs, then execs cat so whatever the writer pipes in lands
    // in dir/log; fmt fills {0} with the directory.
    const std::string d = dir.str();
    dir.write("sudo", fmt::format("#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > {0}/args\n"
                                  "readlink /proc/$$/fd/0 > {0}/stdin\n"
                                  "outputs=$(readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                  "echo \"$outputs\" > {0}/outputs\n"
                                  "grep SigIgn /proc/$$/status > {0}/ignored\n"
                                  "echo noise; echo more noise >&2\n"
                                  "exec cat > {0}/log\n",
                                  d));
    ::chmod((dir / "sudo").c_str(), 0755);
  }
  // Restores the saved handler so later tests in the process start with the signal state they had.
  void TearDown() override { std::signal(SIGPIPE, previous_); }

  TempDir dir{"brannix-ui-kmsg"};
  // SIG_DFL only until SetUp stores the real previous handler.
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(SudoFallback, FeedsTheLinesToSudoWithItsFixedArguments) {
  NoKernelLog system((dir / "sudo").string());
  {
    ui::KmsgWriter writer(system);
    writer.write_line("panel          DRM master granted after 300ms");
    writer.write_line("second");
    EXPECT_EQ(writer.target(), Target::Child);
  }  // closes the child's input and waits for it

  // One failed open, then one sudo request.
  EXPECT_EQ(system.opens, 1);
  EXPECT_EQ(system.sudo_asks, 1);
  // printf writes one argument per line: -n, sh, -c and the shell command.
  EXPECT_EQ(slurp(dir / "args"), "-n\nsh\n-c\ncat > /dev/kmsg\n");
  EXPECT_THAT(slurp(dir / "stdin"), ::testing::StartsWith("pipe:"));
  // Both outputs are /dev/null, so the script's noise never reaches the test output.
  EXPECT_EQ(slurp(dir / "outputs"), "/dev/null\n/dev/null\n");
  const std::string ignored = slurp(dir / "ignored");
  // SigIgn is a hex mask in which bit n−1 stands for signal n; a clear SIGPIPE bit shows the child
  // does not ignore SIGPIPE even though this process does.
  const unsigned long mask = std::stoul(ignored.substr(ignored.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << ignored;
  // Both lines arrive in order, each with its line end, once cat has drained the closed pipe.
  EXPECT_EQ(slurp(dir / "log"), "panel          DRM master granted after 300ms\nsecond\n");
}

TEST(KmsgWriter, IsSilentWhenNeitherTheLogNorSudoWorks) {
  if (under_emulation())
    GTEST_SKIP() << "the emulator cannot report posix_spawn's exec failure";
  NoKernelLog system("/nonexistent/brannix-sudo");
  ui::KmsgWriter writer(system);
  writer.write_line("dropped");
  writer.write_line("dropped too");
  // The spawn fails, so the lines are dropped without an error.
  EXPECT_EQ(writer.target(), Target::Disabled);
  // Two lines, yet still one open and one sudo request: the failed fallback is not tried again.
  EXPECT_EQ(system.opens, 1);
  EXPECT_EQ(system.sudo_asks, 1);
}

}  // namespace
}  // namespace brannix::test
