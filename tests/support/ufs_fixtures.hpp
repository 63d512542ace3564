#pragma once

// Devices and schemes shared by the UFS tests.

#include <string>

#include "core/provision/scheme.hpp"
#include "core/ufs/descriptors.hpp"
#include "support/ufs_simulator.hpp"

namespace brannix::test {

// The descriptor a device provisioned to the built-in scheme holds on the
// default simulated geometry (128 GiB, 4 MiB units, enhanced1 factor 3,
// 512 units of shared WriteBooster that preserve user space).
inline ConfigSpec builtin_provisioned() {
  ConfigSpec spec;
  spec.boot_enable = 1;
  spec.init_power_mode = 1;
  spec.high_priority_lun = 0x7F;
  spec.wb_preserve_user_space = 1;
  spec.wb_buffer_type = 1;
  spec.wb_shared_units = 512;
  spec.units[0] = UnitSpec{.memory_type = 0, .num_alloc_units = 32648};
  spec.units[1] = UnitSpec{.boot_lun_id = 1, .memory_type = 3, .num_alloc_units = 12};
  spec.units[2] = UnitSpec{.boot_lun_id = 2, .memory_type = 3, .num_alloc_units = 12};
  spec.units[3] = UnitSpec{.memory_type = 3, .num_alloc_units = 96};
  return spec;
}

inline DeviceInfo default_info() {
  return DeviceInfo{0x100, 0x16, 0x1A};
}

inline Geometry geometry_of(const GeometrySpec& spec) {
  return parse_geometry_descriptor(geometry_descriptor_bytes(spec)).value();
}

inline Scheme scheme_of(const std::string& text) {
  auto scheme = parse_ufs_scheme(text);
  if (!scheme)
    throw std::runtime_error(scheme.error());
  return *scheme;
}

}  // namespace brannix::test
