#pragma once

// The benchmarks' profile packs: file data as much as a real profile
// carries, half of it incompressible so that the zstd and receive steps do
// real work, and the packs built from it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/profile_packs.hpp"

namespace brannix::bench {

// About `mib` MiB: "{prefix}noise.bin", random bytes from `seed`, and
// "{prefix}text.txt", as much text that compresses well.
inline std::map<std::string, std::string> pack_data(std::uint64_t mib, std::uint64_t seed, std::string_view prefix) {
  std::mt19937_64 random(seed);
  std::string noise(static_cast<std::size_t>(mib) << 19, '\0');
  for (auto& c : noise)
    c = static_cast<char>(random());
  std::string text;
  while (text.size() < noise.size())
    text += "BrannixOS profile data: libraries, manuals and configuration files compress well.\n";
  return {{std::string(prefix) + "noise.bin", std::move(noise)}, {std::string(prefix) + "text.txt", std::move(text)}};
}

// The packs of `spec`, built into `dir`; nothing after saying on standard
// error why they could not be built.
inline std::optional<std::vector<test::BuiltPack>> build_packs(const std::filesystem::path& dir,
                                                               const test::PacksSpec& spec) {
  try {
    return test::build_profile_packs(dir, spec);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return std::nullopt;
  }
}

}  // namespace brannix::bench
