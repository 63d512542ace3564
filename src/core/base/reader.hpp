#pragma once

// A pull reader of bytes: the one shape every stage of an artifact pipeline
// (source, verify, progress, decompress, sink) has, so stages wrap each
// other.

#include <cstddef>
#include <memory>

#include "core/base/result.hpp"

namespace brannix {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads up to `size` bytes into `buffer`; 0 means the end. A reader that
  // gets interrupted (EINTR) retries by itself; it never returns a spurious 0.
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

using ReaderBox = std::unique_ptr<ByteReader>;

}  // namespace brannix
