#pragma once

// A streaming zstd decoder as a byte reader over another reader. Input that
// ends inside a frame is an error, so a cut-short stream never passes for a
// complete one.

#include <memory>
#include <vector>

#include "core/base/reader.hpp"
#include "core/base/result.hpp"

struct ZSTD_DCtx_s;

namespace brannix {

class ZstdReader final : public ByteReader {
 public:
  // The error is the decoder's text when it cannot be created.
  [[nodiscard]] static Result<std::unique_ptr<ZstdReader>> create(ReaderBox source);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Errors of the source are passed on unchanged; the decoder's own read
  // "zstd: {}".
  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  ZstdReader(ReaderBox source, ZSTD_DCtx_s* stream);

  ReaderBox source_;
  ZSTD_DCtx_s* stream_;
  std::vector<char> input_;  // ZSTD_DStreamInSize() bytes
  std::size_t input_pos_ = 0;
  std::size_t input_size_ = 0;
  bool source_done_ = false;
  bool frame_open_ = false;     // the last call left a frame unfinished
  bool flush_pending_ = false;  // the last call filled the output: more may be buffered
};

}  // namespace brannix
