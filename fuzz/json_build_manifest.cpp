// The build manifest decoder on any bytes.

#include "core/formats/json_formats.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brannix::decode_build_manifest(brannix::fuzz::as_text(data, size));
  return 0;
}
