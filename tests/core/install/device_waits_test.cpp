// The waits of the device steps on the namespace eMMC: for a claimed disk
// to be released, for a partition node to appear, and how the run's stop
// ends either of them.

#include "core/install/device_waits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "core/install/gpt.hpp"
#include "options.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1u << 20;

[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

Options real_run() {
  Options options;
  options.dry_run = false;
  return options;
}

// Prepares a disk and runs the current test's body inside its namespace.
void run_on_emmc() {
  test::rerun_on_namespace_emmc(384 * MiB, 512, BRANNIX_DISK_TOOLS);
}

// --- waiting, without a stop ---

TEST(WaitUntilReleased, WaitsForAMountToGo) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  ASSERT_TRUE(test::claim_whole_emmc("/run/old"));
  const Options options = real_run();
  test::RecordingSink sink;
  // The mount goes only once the waiter has found the disk claimed.
  std::thread release([&sink] {
    EXPECT_TRUE(sink.wait_for_line_starting("/dev/mmcblk0 is still claimed (")) << "the waiter never said it waits";
    ::umount2("/run/old", 0);
  });
  EXPECT_TRUE(wait_until_released({options, sink}, "/dev/mmcblk0"));
  release.join();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"/dev/mmcblk0 is still claimed (Device or resource busy (os error "
                                                    "16)) — waiting for it to be released…",
                                                    "/dev/mmcblk0 released"}));
  // A free device: not a word.
  test::RecordingSink quiet;
  EXPECT_TRUE(wait_until_released({options, quiet}, "/dev/mmcblk0"));
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(WaitUntilReleased, GivesUpWithAWarningAfterTenSeconds) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  ASSERT_TRUE(test::claim_whole_emmc("/run/old"));
  const Options options = real_run();
  test::RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until_released({options, sink}, "/dev/mmcblk0"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "warning: /dev/mmcblk0 is still claimed after 10 s (Device or resource busy (os error 16)); a "
            "mount from an earlier attempt may not have been fully released yet");
  // The dry run never waits.
  test::RecordingSink dry;
  EXPECT_TRUE(wait_until_released({Options{}, dry}, "/dev/mmcblk0"));
  EXPECT_TRUE(dry.lines().empty());
  ::umount2("/run/old", 0);
}

TEST(WaitForNode, PresentAtOnceAppearingLaterAndNever) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  const Options options = real_run();
  {
    test::RecordingSink sink;
    EXPECT_TRUE(wait_for_node({options, sink}, "/dev/mmcblk0"));
    EXPECT_TRUE(sink.lines().empty()) << "no settle for a node that is there";
  }
  {
    test::RecordingSink sink;
    // The node appears only once the waiter has missed it and settles.
    std::thread appear([&sink] {
      EXPECT_TRUE(sink.wait_for_line_starting("$ udevadm settle")) << "the waiter never looked";
      ::mknod("/dev/mmcblk0p1", S_IFBLK | 0600, makedev(7, 200));
    });
    const auto found = wait_for_node({options, sink}, "/dev/mmcblk0p1");
    appear.join();
    EXPECT_TRUE(found) << found.error();
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"$ udevadm settle"});
  }
  {
    test::RecordingSink sink;
    const auto found = wait_for_node({options, sink}, "/dev/mmcblk0p9");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "timed out waiting for /dev/mmcblk0p9 to appear");
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"$ udevadm settle"});
  }
  {
    test::RecordingSink sink;
    EXPECT_TRUE(wait_for_node({Options{}, sink}, "/dev/mmcblk0p9"));
    EXPECT_TRUE(sink.lines().empty());
  }
}

// --- the partitions of the table the run wrote ---

class WaitForPartition : public ::testing::TestWithParam<std::uint32_t> {};

// Inside: an earlier system's partitions from the boot on, a new table
// written over them, and a partprobe that exits 0 without the kernel
// having re-read it.
void partitions_inside() {
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  const Options options = real_run();
  test::RecordingSink written;
  const auto table = write_gpt({options, written}, device->path, device->size, device->logical_block_size);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->partprobe_failure, std::nullopt);
  // Whatever the block size, the kernel counts 512-byte sectors.
  EXPECT_EQ(table->partitions[2].start, 131072u);

  {
    SCOPED_TRACE("the node stays the old partition");
    test::RecordingSink sink;
    const auto waited = wait_for_partition({options, sink}, table->partition(2));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(),
              "/dev/mmcblk0p2 is still the old partition (start 204800, 8192 sectors; the new table has start 122880, "
              "8192 sectors): the kernel did not take the new table; reboot the board and install again");
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"/dev/mmcblk0p2 is not yet the new table's partition (start "
                                                     "204800, 8192 sectors; the new table has start 122880, 8192 "
                                                     "sectors) — waiting for the kernel to take the new table…"});
  }
  {
    SCOPED_TRACE("the kernel takes the new table while the run waits");
    test::RecordingSink sink;
    std::thread takes([&sink] {
      EXPECT_TRUE(sink.wait_for_line_starting("/dev/mmcblk0p1 is not yet the new table's partition"))
          << "the waiter never said it waits";
      const auto probed =
          test::probe_partitions(test::handed_over(test::emmc_state_variable), "/dev/mmcblk0");
      EXPECT_TRUE(probed) << probed.error();
    });
    const auto waited = wait_for_partition({options, sink}, table->partition(1));
    takes.join();
    EXPECT_TRUE(waited) << waited.error();
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"/dev/mmcblk0p1 is not yet the new table's partition (start "
                                                     "2048, 202752 sectors; the new table has start 64, 122816 "
                                                     "sectors) — waiting for the kernel to take the new table…"});
  }
  {
    SCOPED_TRACE("every node is the new table's");
    test::RecordingSink sink;
    for (unsigned number = 1; number <= 3; ++number) {
      const auto waited = wait_for_partition({options, sink}, table->partition(number));
      EXPECT_TRUE(waited) << waited.error();
    }
    EXPECT_TRUE(sink.lines().empty());
  }
  {
    SCOPED_TRACE("a dry run looks at nothing");
    NewPartition elsewhere = table->partition(1);
    elsewhere.range.start += 8;
    test::RecordingSink sink;
    EXPECT_TRUE(wait_for_partition({Options{}, sink}, elsewhere));
    EXPECT_TRUE(sink.lines().empty());
  }
}

TEST_P(WaitForPartition, EndsUnlessTheKernelTakesTheNewTable) {
  if (test::in_private_mount_namespace())
    return partitions_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const std::uint32_t block_size = GetParam();
  test::TempDir work;
  auto emmc = test::NamespaceEmmc::create(work.path(), 384 * MiB, block_size, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  ASSERT_TRUE(emmc->hold_table(test::earlier_table(block_size)));
  ASSERT_TRUE(emmc->set_partprobe(test::Partprobe::Ignores));
  test::rerun_in_private_mount_namespace(emmc->handover());
  const auto detached = emmc->detach();
  ASSERT_TRUE(detached) << detached.error();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, WaitForPartition, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return fmt::format("bytes_{}", info.param); });

// --- the stop ---

// One wait that would run its whole 10 s: the disk held exclusively by the
// test, a partition node that no one makes, or a node that stays another
// device than the new table's partition.
struct StoppedWait {
  const char* name;
  std::string waiting;  // the line that shows the wait has begun
  std::function<Result<void>(const InstallContext&)> wait;
};

std::vector<StoppedWait> stopped_waits() {
  return {
      {"a disk that stays claimed", "/dev/mmcblk0 is still claimed (",
       [](const InstallContext& context) { return wait_until_released(context, "/dev/mmcblk0"); }},
      {"a node that never appears", "$ udevadm settle",
       [](const InstallContext& context) { return wait_for_node(context, "/dev/mmcblk0p9"); }},
      {"a node that is not the new partition", "/dev/mmcblk0 is not yet the new table's partition (",
       [](const InstallContext& context) {
         return wait_for_partition(context, NewPartition{"/dev/mmcblk0", {64, 122816}, std::nullopt});
       }},
  };
}

// Inside the namespace: the disk, held exclusively by the test so that it
// stays claimed.
class DeviceWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_private_mount_namespace())
      return;
    auto device = test::enter_namespace_emmc();
    ASSERT_TRUE(device) << device.error();
    held = Fd(::open("/dev/mmcblk0", O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(held) << "hold /dev/mmcblk0: " << std::strerror(errno);
  }

  Fd held;
};

TEST_F(DeviceWaits, EndSoonAfterTheStopAndNoneBeginsAfterIt) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  const Options options = real_run();
  for (const StoppedWait& row : stopped_waits()) {
    SCOPED_TRACE(row.name);
    Stop stop;
    test::RecordingSink sink;
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      EXPECT_TRUE(sink.wait_for_line_starting(row.waiting)) << "the wait never began";
      stopped_at = Clock::now();
      stop.request(SIGTERM);
    });
    const auto waited = row.wait({options, sink, &stop});
    const auto ended_at = Clock::now();
    stopper.join();
    EXPECT_EQ(waited ? std::string("success") : waited.error(), "interrupted by signal 15");
    // Either wait gives up only after 10 s; the stop ends it at once (the
    // bound leaves room for a loaded machine).
    EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(5));
    EXPECT_TRUE(sink.lines_starting("warning: ").empty());

    // The same wait once the stop was requested: not a try, nothing
    // logged, no settle run.
    test::RecordingSink after;
    const auto again = row.wait({options, after, &stop});
    EXPECT_EQ(again ? std::string("success") : again.error(), "interrupted by signal 15");
    EXPECT_TRUE(after.lines().empty());
  }
}

}  // namespace
}  // namespace brannix
