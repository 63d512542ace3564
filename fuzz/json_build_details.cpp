// The build details decoder on any bytes; what it decodes must encode to
// a document that decodes to the same record.

#include "core/formats/json_formats.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  const auto details = decode_build_details(fuzz::as_text(data, size));
  if (!details)
    return 0;
  const std::string encoded = encode_build_details(*details);
  const auto again = decode_build_details(encoded);
  if (!again)
    fuzz::finding("an encoded record does not decode: " + again.error());
  if (*again != *details)
    fuzz::finding("an encoded record decodes to another one: " + encoded);
  return 0;
}
