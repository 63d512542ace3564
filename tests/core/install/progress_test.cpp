// The weighted progress the frontends see: phase starts, byte progress
// within a phase, the throttled log lines, and the run's weights.

#include "core/install/progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/recording_sink.hpp"

namespace brannix {
namespace {

// Shorthand for the mebibyte constant from progress.hpp, so the byte cases below read as 10 * MiB
// and so on.
constexpr std::uint64_t MiB = mebibyte;
// The largest 64-bit value, used to check that percentages and weight sums do not wrap.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Worked trace with a total weight of 40: the phases weigh 16, 4, 0 and 20, so they start at 0/40,
// 16/40 = 0.4, 20/40 = 0.5 and again 20/40 = 0.5, since a zero-weight phase adds nothing to the
// finished weight.
TEST(Progress, EachPhaseStartsAtTheFinishedWeightOverTheTotal) {
  test::RecordingSink sink;
  Progress progress(40);
  progress.phase(sink, "blkdiscard /dev/mmcblk0", 16);
  progress.phase(sink, "writing GPT", 4);
  progress.phase(sink, "nothing to weigh", 0);
  progress.phase(sink, "mkfs.btrfs /dev/mmcblk0p3", 20);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"blkdiscard /dev/mmcblk0", "writing GPT", "nothing to weigh",
                                                    "mkfs.btrfs /dev/mmcblk0p3"}));
  EXPECT_EQ(sink.progress(), (std::vector<float>{0.0f, 0.4f, 0.5f, 0.5f}));
  // done() is the finished weight before the last phase (16 + 4 + 0), current() is that phase's
  // own weight, and start/span are both 20/40.
  EXPECT_EQ(progress.done(), 20u);
  EXPECT_EQ(progress.current(), 20u);
  EXPECT_FLOAT_EQ(progress.start(), 0.5f);
  EXPECT_FLOAT_EQ(progress.span(), 0.5f);
}

// A total of zero must not divide: every phase reports 0 and start/span stay 0, while each phase
// name is still logged.
TEST(Progress, ARunWithoutWeightStaysAtZeroAndStillLogsItsPhases) {
  test::RecordingSink sink;
  // Zero total weight, although the phases below carry weight 5 and 7.
  Progress progress(0);
  progress.phase(sink, "a", 0);
  progress.phase(sink, "b", 5);
  progress.phase(sink, "c", 7);
  EXPECT_EQ(sink.progress(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(progress.start(), 0.0f);
  EXPECT_EQ(progress.span(), 0.0f);
}

// One table row: the announced total, the cumulative byte counts passed to update in order, and
// the exact log lines expected.
struct ByteCase {
  const char* name;
  std::uint64_t total;
  std::vector<std::uint64_t> updates;
  std::vector<std::string> lines;
};

class ByteProgressLines : public ::testing::TestWithParam<ByteCase> {};

TEST_P(ByteProgressLines, LogsAtTheFirstChunkEachTenMiBStepAndTheEnd) {
  const auto& c = GetParam();
  test::RecordingSink sink;
  // Start 0 and span 1 make the reported fraction equal to bytes over total, so only the log lines
  // matter here.
  ByteProgress bytes("writing u-boot image", sink, c.total, 0.0f, 1.0f);
  for (const auto n : c.updates)
    bytes.update(n);
  EXPECT_EQ(sink.lines(), c.lines);
}

// Trace of steps: 1 MiB is the first chunk (1/25 = 4%), 5 MiB logs nothing, 10 MiB reaches the
// first 10 MiB step (40%), 10.5 MiB logs nothing, 20 MiB is the next step (80%), and 25 MiB is the
// end (100%). With an unknown total, 9 MiB stays below the 10 MiB step, and 31 MiB passes the 20
// and 30 MiB steps with a single line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteProgressLines,
    ::testing::Values(
        ByteCase{
            "steps",
            25 * MiB,
            {1 * MiB, 5 * MiB, 10 * MiB, 10 * MiB + 512 * 1024, 20 * MiB, 25 * MiB},
            {"writing u-boot image: 4% (1.0 MiB / 25.0 MiB)", "writing u-boot image: 40% (10.0 MiB / 25.0 MiB)",
             "writing u-boot image: 80% (20.0 MiB / 25.0 MiB)", "writing u-boot image: 100% (25.0 MiB / 25.0 MiB)"}},
        // Ending exactly on a step boundary still logs the end once.
        ByteCase{
            "ends_on_a_boundary",
            20 * MiB,
            {10 * MiB, 20 * MiB, 20 * MiB},
            {"writing u-boot image: 50% (10.0 MiB / 20.0 MiB)", "writing u-boot image: 100% (20.0 MiB / 20.0 MiB)"}},
        // More bytes than announced count as the total.
        ByteCase{"past_the_total",
                 1000,
                 {10, 5000},
                 {"writing u-boot image: 1% (10 B / 1000 B)", "writing u-boot image: 100% (1000 B / 1000 B)"}},
        ByteCase{"unknown_total",
                 0,
                 {4096, 9 * MiB, 10 * MiB, 31 * MiB},
                 {"writing u-boot image: 4.0 KiB received", "writing u-boot image: 10.0 MiB received",
                  "writing u-boot image: 31.0 MiB received"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a total of 0, no progress value is ever sent. The 101 updates from 0 to 100 MiB log eleven
// lines: the first chunk plus one for each 10 MiB step.
TEST(ByteProgress, WithoutATotalTheProgressNeverMoves) {
  test::RecordingSink sink;
  ByteProgress bytes("receiving", sink, 0, 0.25f, 0.5f);
  for (std::uint64_t n = 0; n <= 100 * MiB; n += MiB)
    bytes.update(n);
  EXPECT_TRUE(sink.progress().empty());
  EXPECT_EQ(sink.lines().size(), 11u);
}

TEST(ByteProgress, MovesOnlyWhenTheWholePercentageChanges) {
  test::RecordingSink sink;
  // The transfer fills the window from 0.5 to 0.75 of the run.
  ByteProgress bytes("copy", sink, 1000, 0.5f, 0.25f);
  for (std::uint64_t n = 1; n <= 1000; ++n)
    bytes.update(n);
  const auto values = sink.progress();
  // 0% (at byte 1..9) and then each percentage from 1 to 100 once.
  ASSERT_EQ(values.size(), 101u);
  // The first value carries the exact fraction 1/1000 scaled into the window, not the whole
  // percentage, which is 0.
  EXPECT_FLOAT_EQ(values.front(), 0.5f + 0.001f * 0.25f);
  // The final update lands exactly at start + span.
  EXPECT_FLOAT_EQ(values.back(), 0.75f);
}

// Here max64 / 2 times 100 would not fit in 64 bits, so a wrapped result would show as a small
// percentage. Either 49 or 50 is accepted, since the halving and any floating conversion may
// round.
TEST(ByteProgress, AHugeTotalDoesNotWrapThePercentage) {
  test::RecordingSink sink;
  ByteProgress bytes("copy", sink, max64, 0.0f, 1.0f);
  bytes.update(max64 / 2);
  bytes.update(max64);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("copy: 49% ") || lines[0].starts_with("copy: 50% ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("copy: 100% ")) << lines[1];
  EXPECT_FLOAT_EQ(sink.progress().back(), 1.0f);
}

// A whole run as the frontends see it: never a step back, and the end of
// each transfer never past the next phase's start.
TEST(Progress, ARunNeverStepsBack) {
  // Phase sizes are deliberately uneven: one has an odd byte count, one is not a multiple of a
  // MiB, and one is large, so rounding at the phase joins is exercised.
  test::RecordingSink sink;
  const std::vector<std::uint64_t> weights = {16 * MiB, 1 * MiB, 3 * MiB + 7, 8 * MiB, 123456789, 65 * MiB, 4 * MiB};
  std::uint64_t total = 0;
  for (const auto weight : weights)
    total += weight;
  Progress progress(total);
  for (const auto weight : weights) {
    progress.phase(sink, "phase", weight);
    // The ByteProgress takes its window from the phase just started in progress.
    ByteProgress bytes("bytes", sink, weight, progress);
    // A stride of 1 + weight/37 gives about 37 updates per phase, and is always at least 1, so the
    // loop ends.
    for (std::uint64_t n = 0; n < weight; n += 1 + weight / 37)
      bytes.update(n);
    // The last update is always the exact weight, so every phase reports its end.
    bytes.update(weight);
  }
  const auto values = sink.progress();
  ASSERT_FALSE(values.empty());
  // Values must never decrease, including across the join where a transfer's end meets the next
  // phase's start.
  for (std::size_t i = 1; i < values.size(); ++i)
    ASSERT_LE(values[i - 1], values[i]) << "at update " << i;
  // The run ends at or just under 1.0; floating rounding may keep it slightly below.
  EXPECT_LE(values.back(), 1.0f);
  EXPECT_GT(values.back(), 0.99f);
}

// One weighing row: the run's sizes and the total that RunWeights::total() must give.
struct WeightCase {
  const char* name;
  RunWeights weights;
  std::uint64_t total;
};

class RunWeightTotals : public ::testing::TestWithParam<WeightCase> {};

TEST_P(RunWeightTotals, SumTheRowsOfTheRun) {
  EXPECT_EQ(GetParam().weights.total(), GetParam().total);
}

// 2 MiB of u-boot, and the Minimal pack at 300 MiB plus 65 MiB of follow-ups, which makes 365 MiB.
RunWeights stream_run() {
  RunWeights w;
  w.uboot_size = 2 * MiB;
  w.minimal_pack_size = 300 * MiB;
  return w;
}

// Zero sizes count as unknown: verified size 0 and boot menu 0 weigh 64 MiB each, Minimal 0 weighs
// 129 MiB, an extra pack of nullopt weighs 129 MiB, and one of 100 MiB weighs 165 MiB.
RunWeights full_run() {
  RunWeights w;
  w.archive_size = 1000 * MiB;
  w.verified_sizes = {2 * MiB, 0, 300 * MiB};
  w.uboot_size = 2 * MiB;
  w.boot_menu_size = 0;
  w.recovery_size = 40 * MiB;
  w.home_seed_size = 5 * MiB;
  w.minimal_pack_size = 0;
  w.extra_pack_sizes = {std::nullopt, 100 * MiB};
  return w;
}

// Every row is near the 64-bit limit, so the sum must saturate at max64 instead of wrapping.
RunWeights lying_sizes() {
  RunWeights w;
  w.uboot_size = max64 - 10;
  w.verified_sizes = {max64, max64};
  w.minimal_pack_size = max64;
  w.extra_pack_sizes = {max64 - 64 * MiB};
  return w;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunWeightTotals,
                         ::testing::Values(
                             // 29 MiB of fixed steps, u-boot, Minimal with its 65 MiB follow-ups.
                             WeightCase{"stream", stream_run(), 29 * MiB + 2 * MiB + 365 * MiB},
                             // No sizes at all: u-boot 64 MiB, Minimal 129 MiB.
                             WeightCase{"no_sizes", RunWeights{}, 29 * MiB + 64 * MiB + 129 * MiB},
                             WeightCase{"everything", full_run(),
                                        29 * MiB + 1000 * MiB + (2 + 64 + 300) * MiB + 2 * MiB + 64 * MiB + 40 * MiB +
                                            5 * MiB + 129 * MiB + 129 * MiB + 165 * MiB},
                             WeightCase{"lying_sizes_saturate", lying_sizes(), max64}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unknown (zero) artifact counts as 64 MiB. A profile weighs its size plus 65 MiB, or 64 + 65 =
// 129 MiB when unknown, and saturates at max64.
TEST(RunWeights, ProfileAndArtifactWeights) {
  EXPECT_EQ(artifact_weight(0), 64 * MiB);
  EXPECT_EQ(artifact_weight(5), 5u);
  EXPECT_EQ(profile_weight(std::nullopt), 129 * MiB);
  EXPECT_EQ(profile_weight(0), 129 * MiB);
  EXPECT_EQ(profile_weight(1), 65 * MiB + 1);
  EXPECT_EQ(profile_weight(max64), max64);
}

}  // namespace
}  // namespace brannix
