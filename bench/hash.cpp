// bench/hash PATH: open_location through a HashingReader into nothing.

#include <csignal>
#include <cstdio>

#include "digest_pump.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  // With SIGPIPE ignored, a write to a closed pipe fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto reader = brannix::open_location(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "error: %s\n", reader.error().c_str());
    return 1;
  }
  // The location's reader goes to the digest pump as it is, without a resuming wrapper.
  return brannix::bench::digest_to_stdout(std::move(*reader), argv[1]);
}
