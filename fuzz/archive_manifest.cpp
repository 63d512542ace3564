// The manifest reader of bundle archives on any bytes as a .tar.zst file.

#include "core/archive/archive.hpp"
#include "core/base/reader.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const brannix::fuzz::MemoryFile file(data, size);
  const auto text = brannix::read_archive_manifest(file.path());
  if (text && text->size() > brannix::max_document_size)
    brannix::fuzz::finding("a manifest larger than the document bound");
  return 0;
}
