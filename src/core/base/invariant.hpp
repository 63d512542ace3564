#pragma once

// A broken internal invariant ends the process at once: there is no
// recovery path for it, and it is never turned into an error value.

#include <string_view>

namespace brannix {

[[noreturn]] void die(std::string_view message);

// MUST(cond, message): dies with the message when cond is false.
inline void must(bool condition, std::string_view message) {
  if (!condition) [[unlikely]]
    die(message);
}

}  // namespace brannix
