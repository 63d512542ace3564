#pragma once

// A pull reader of bytes: the one shape every stage of an artifact pipeline
// (source, verify, progress, decompress, sink) has, so stages wrap each
// other. Also the plain file reader and the bound on documents read whole.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/base/fd.hpp"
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

// Documents are read whole up to this size; longer ones are cut.
inline constexpr std::size_t max_document_size = 32u << 20;

// A local file read with plain read(2), unbuffered.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  Fd fd_;
};

// A regular file (open_regular_file): "open {path}: {os error}" (a
// directory's EISDIR too), "open {path}: not a regular file".
[[nodiscard]] Result<ReaderBox> open_file(const std::string& path);

}  // namespace brannix
