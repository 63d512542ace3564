#pragma once

// Arithmetic on numbers that come from outside (device sizes, manifest
// sizes, layout numbers): a sum or product that would wrap stays at the
// largest value instead, so a huge size never looks small.

#include <cstdint>
#include <limits>

namespace brannix {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return std::numeric_limits<std::uint64_t>::max();
  return out;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out))
    return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace brannix
