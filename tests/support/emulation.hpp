#pragma once

#include <cstdlib>

namespace brannix::test {

// The board build runs its portable tests under qemu-user, whose command
// (cmake/aarch64-linux-gnu.cmake) sets BRANNIX_EMULATOR. The emulator stops
// short of the board's kernel in a few places: it cannot start another
// program of the board's architecture (the project's own programs, death
// tests that re-execute the test program), it cannot report posix_spawn's
// exec failure, it passes on only the ioctls it knows, and the host's
// devices are not the board's. Tests that need one of these skip there.
inline bool under_emulation() {
  return std::getenv("BRANNIX_EMULATOR") != nullptr;
}

}  // namespace brannix::test
