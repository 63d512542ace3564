#pragma once

// Builds tar archives byte by byte for fixtures, with any entry name (also
// "../x", "/abs" or "./x", which tools refuse or rewrite) and any type, and
// compresses them with zstd.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brannix::test {

class TarWriter {
 public:
  // Type flags as tar writes them.
  void add(std::string_view name, char type, std::string_view data = {}, std::string_view link = {});
  void file(std::string_view name, std::string_view data) { add(name, '0', data); }
  void directory(std::string_view name) { add(name, '5'); }
  void symlink(std::string_view name, std::string_view target) { add(name, '2', {}, target); }
  void hardlink(std::string_view name, std::string_view target) { add(name, '1', {}, target); }
  // A GNU sparse file (type 'S', up to four map entries in the header):
  // `data` holds the mapped blocks back to back, `real_size` the size the
  // file claims with its holes.
  struct SparseBlock {
    std::uint64_t offset;
    std::uint64_t size;
  };
  void gnu_sparse(std::string_view name, const std::vector<SparseBlock>& map, std::string_view data,
                  std::uint64_t real_size);
  // A pax extended header ('x') with these records, for the entry after it.
  void pax(const std::vector<std::pair<std::string, std::string>>& records);

  // The archive with its two zero end blocks, padded to whole records.
  [[nodiscard]] std::string finish() const;
  // Only the entries so far, without end blocks.
  [[nodiscard]] const std::string& entries() const { return bytes_; }

 private:
  std::string bytes_;
};

// `size` bytes zstd cannot shrink (always the same pseudo-random run), so
// that an archive grows with what it holds.
[[nodiscard]] std::string incompressible_bytes(std::size_t size);

// One zstd frame (with checksum) of `bytes`.
[[nodiscard]] std::string zstd_compress(std::string_view bytes, int level = 3);

// What a copy of `bytes` compressed as one frame holds when it stopped
// right after their first `flush_at` bytes: the frame flushed there and
// cut, so the decoder gives out exactly those bytes and then finds the
// input ending inside the frame.
[[nodiscard]] std::string zstd_cut_after(std::string_view bytes, std::size_t flush_at);

// Writes `tar` compressed to `path`. Throws on failure.
void write_tar_zst(const std::filesystem::path& path, std::string_view tar);

}  // namespace brannix::test
