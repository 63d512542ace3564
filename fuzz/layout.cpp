// The Btrfs layout parser on any text.

#include "core/layout/layout.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brannix::parse_layout(brannix::fuzz::as_text(data, size));
  return 0;
}
