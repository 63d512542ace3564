// bench/unpack ARCHIVE DIR: unpack_archive, printing the bytes written.

#include <cstdio>

#include "core/archive/archive.hpp"

// Unpacks ARCHIVE into DIR through unpack_archive and prints the byte total it returns; a wrong
// argument count exits 2, an unpack error exits 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DIR\n", argv[0]);
    return 2;
  }
  auto total = brannix::unpack_archive(argv[1], argv[2], {});
  if (!total) {
    std::fprintf(stderr, "error: %s\n", total.error().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*total));
  return 0;
}
