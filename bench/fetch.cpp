// bench/fetch URL: http_get through a HashingReader into nothing.

#include <csignal>
#include <cstdio>

#include "digest_pump.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  // As the installer does for its whole life.
  std::signal(SIGPIPE, SIG_IGN);
  auto reader = brannix::http_get(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "error: %s\n", reader.error().c_str());
    return 1;
  }
  return brannix::bench::digest_to_stdout(std::make_unique<brannix::ResumingReader>(std::move(*reader)), argv[1]);
}
