/*
 * Prints the message as one "fatal:" line, flushed before the process aborts.
 */
#include "core/base/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace brannix {

void die(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace brannix
