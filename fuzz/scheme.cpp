// The UFS scheme parser on any text; a scheme it accepts converts every
// name to its device code.

#include "core/provision/scheme.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  const auto scheme = parse_ufs_scheme(fuzz::as_text(data, size));
  if (!scheme)
    return 0;
  if (!scheme->active_boot_lu_id())
    fuzz::finding("an accepted scheme has no active boot LU code");
  for (const auto& lu : scheme->lu)
    if (!lu.memory_type_code() || !lu.provisioning_type() || !lu.boot_lun_id() || !lu.logical_block_size_log2())
      fuzz::finding("an accepted scheme has an LU without its codes");
  return 0;
}
