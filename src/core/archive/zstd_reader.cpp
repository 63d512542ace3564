/*
 * Decodes zstd incrementally: create sets up a decompression stream, and each read feeds buffered
 * input into it, refilling from the source only once the input is used up and no flush is pending.
 * frame_open_ records whether the last call that moved bytes left a frame unfinished, so a source
 * that ends there fails instead of reporting a clean end.
 */
#include "core/archive/zstd_reader.hpp"

#include <zstd.h>

#include <fmt/format.h>

namespace brannix {

Result<std::unique_ptr<ZstdReader>> ZstdReader::create(ReaderBox source) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream)
    return fail("cannot allocate a zstd decoder");
  const std::size_t init = ZSTD_initDStream(stream);
  if (ZSTD_isError(init)) {
    // Freed here because no ZstdReader owns the stream yet.
    ZSTD_freeDStream(stream);
    return fail(ZSTD_getErrorName(init));
  }
  return std::unique_ptr<ZstdReader>(new ZstdReader(std::move(source), stream));
}

ZstdReader::ZstdReader(ReaderBox source, ZSTD_DCtx_s* stream)
    : source_(std::move(source)), stream_(stream), input_(ZSTD_DStreamInSize()) {}

ZstdReader::~ZstdReader() {
  ZSTD_freeDStream(stream_);
}

Result<std::size_t> ZstdReader::read(char* buffer, std::size_t size) {
  if (size == 0)
    return 0;
  for (;;) {
    // Decoding goes on with no input left while the last call filled the output, since the decoder
    // may still hold decoded bytes.
    if (input_pos_ < input_size_ || flush_pending_) {
      ZSTD_inBuffer in{input_.data(), input_size_, input_pos_};
      ZSTD_outBuffer out{buffer, size, 0};
      const std::size_t before = in.pos;
      const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in);
      input_pos_ = in.pos;
      if (ZSTD_isError(hint))
        return fail(fmt::format("zstd: {}", ZSTD_getErrorName(hint)));
      // A call that moved nothing says nothing about the frame: after a
      // finished frame it asks for the next one's header.
      if (in.pos != before || out.pos > 0)
        frame_open_ = hint != 0;
      // With size 100 and 100 bytes produced, the flag is set and the next read calls the decoder
      // before refilling.
      flush_pending_ = out.pos == out.size;
      if (out.pos > 0)
        return out.pos;
      // Nothing was produced and input remains, so decode again; otherwise refill.
      if (input_pos_ < input_size_)
        continue;
    }
    if (source_done_) {
      if (frame_open_)
        return fail("zstd: input ends inside a frame");
      return 0;
    }
    const std::size_t n = TRY(source_->read(input_.data(), input_.size()));
    if (n == 0) {
      // Loop once more so that any pending flush drains before the end check.
      source_done_ = true;
      continue;
    }
    input_pos_ = 0;
    input_size_ = n;
  }
}

}  // namespace brannix
