// Reading a UFS device's provisioning from any descriptor bytes, through
// the simulated device behind the BSG seam. The input is a run of chunks,
// each a length byte and that many bytes: the device, geometry and
// configuration (indexes 0 to 3) descriptors in that order; then one byte
// each for bBootLunEn and bConfigDescrLock and one of flags (bit 0
// fPowerOnWPEn, bit 1 fPermanentWPEn). What the input does not give stays
// as a blank device has it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/host_paths.hpp"
#include "core/provision/provisioning.hpp"
#include "core/provision/scheme.hpp"
#include "core/ufs/bsg.hpp"
#include "core/ufs/device.hpp"
#include "fuzz_input.hpp"
#include "support/ufs_simulator.hpp"

namespace {

namespace fs = std::filesystem;

fs::path root;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool chunk(std::vector<std::uint8_t>& out) {
    if (at_ >= size_)
      return false;
    const std::size_t length = data_[at_++];
    const std::size_t n = std::min(length, size_ - at_);
    out.assign(data_ + at_, data_ + at_ + n);
    at_ += n;
    return true;
  }

  bool byte(std::uint8_t& out) {
    if (at_ >= size_)
      return false;
    out = data_[at_++];
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = brannix::fuzz::scratch_directory("ufs");
  fs::create_directories(root / "dev/bsg");
  std::ofstream(root / "dev/bsg/ufs-bsg0").flush();
  // The fixture tree for the rest of the process.
  static brannix::ScopedHostRoot host(root.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  auto device = test::SimulatedUfsDevice::blank();
  Input input(data, size);
  std::vector<std::uint8_t> bytes;
  if (input.chunk(bytes))
    device->set_device_descriptor(bytes);
  if (input.chunk(bytes))
    device->set_geometry_descriptor(bytes);
  for (std::uint8_t index = 0; index < 4 && input.chunk(bytes); ++index)
    device->set_config_descriptor(index, bytes);
  std::uint8_t value = 0;
  if (input.byte(value))
    device->set_attribute(ufs_idn::boot_lun_en, value);
  if (input.byte(value))
    device->set_attribute(ufs_idn::config_descr_lock, value);
  if (input.byte(value)) {
    device->set_flag_value(ufs_idn::power_on_wp_en, (value & 1) != 0);
    device->set_flag_value(ufs_idn::permanent_wp_en, (value & 2) != 0);
  }
  test::SimulatedBsgNodes nodes;
  nodes.add("/dev/bsg/ufs-bsg0", device);
  const UfsDevice ufs{"/dev/bsg/ufs-bsg0", "BRANNIX FUZZ", "/dev/sda", 0};
  (void)ufs.read_provisioning(builtin_ufs_scheme(), "built-in default");
  if (device->write_count() != 0)
    fuzz::finding("reading the provisioning wrote to the device");
  return 0;
}
