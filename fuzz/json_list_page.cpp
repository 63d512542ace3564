// The list page decoder on any bytes.

#include "core/formats/json_formats.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brannix::decode_list_page(brannix::fuzz::as_text(data, size));
  return 0;
}
