#pragma once

// The device geometries the partition-table tests write, on loop devices
// and in image files alike.

#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brannix::test {

struct GptCase {
  std::uint32_t block_size;
  std::uint64_t size;
};

inline void PrintTo(const GptCase& c, std::ostream* out) {
  *out << c.block_size << "-byte blocks, " << c.size << " bytes";
}

inline std::string gpt_case_name(const ::testing::TestParamInfo<GptCase>& info) {
  return fmt::format("b{}_{}", info.param.block_size, info.param.size);
}

inline constexpr std::uint64_t gpt_mib = 1u << 20;

inline constexpr GptCase gpt_fitting_cases[] = {
    {512, 256 * gpt_mib},
    {4096, 256 * gpt_mib},
    // Odd sizes: the root ends at the last usable LBA, unaligned.
    {512, 300 * gpt_mib + 7 * 512},
    {4096, 300 * gpt_mib + 3 * 4096},
    // The smallest devices that hold a one-block root.
    {512, (131072 + 34) * 512},
    {4096, (16384 + 6) * 4096},
};

// One block short of the smallest, and a device no larger than the
// partitions before the root.
inline constexpr GptCase gpt_too_small_cases[] = {
    {512, (131072 + 33) * 512},
    {4096, (16384 + 5) * 4096},
    {512, 64 * gpt_mib},
};

}  // namespace brannix::test
