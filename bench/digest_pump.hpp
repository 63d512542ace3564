#pragma once

// Pulls a reader through a HashingReader into nothing and prints the digest,
// the way the install pipeline's verify-first staging reads an artifact.

#include <cstdio>
#include <vector>

#include "core/fetch/fetch.hpp"

namespace brannix::bench {

inline int digest_to_stdout(ReaderBox source, const char* name) {
  HashingReader reader(std::move(source));
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      std::fprintf(stderr, "error: read %s: %s\n", name, n.error().c_str());
      return 1;
    }
    if (*n == 0)
      break;
  }
  std::printf("%s  %s\n", HashingReader::hex_digest(reader.take_context()).c_str(), name);
  return 0;
}

}  // namespace brannix::bench
