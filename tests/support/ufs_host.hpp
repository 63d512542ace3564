#pragma once

// One UFS host on the simulated sysfs with a simulated device behind its
// BSG node, through the host-paths root: what the UFS flows run against.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "support/ufs_clock.hpp"
#include "support/ufs_fixtures.hpp"
#include "support/ufs_simulator.hpp"
#include "support/ufs_sysfs.hpp"

namespace brannix::test {

struct SimulatedUfsHost {
  SimulatedSysfs tree;
  ScopedHostRoot root{tree.root()};
  SimulatedBsgNodes nodes;
  SimulatedClock clock{tree};
  // Off: a rescan finds no LU (the device is not behind the host's scan).
  bool rescan_finds_units = true;

  // A factory-fresh device on host `host`: no LU, so no block device.
  std::shared_ptr<SimulatedUfsDevice> blank(std::uint32_t host = 0, const GeometrySpec& geometry = {}) {
    tree.add_ufs_host({.host = host});
    auto device = SimulatedUfsDevice::blank(geometry);
    if (rescan_finds_units)
      tree.attach(host, device);
    nodes.add(fmt::format("/dev/bsg/ufs-bsg{}", host), device);
    return device;
  }

  // A device holding `spec`, its LUs already shown by Linux (LU 0 is the
  // first block device), bBootLunEn at `boot_lun_en`.
  std::shared_ptr<SimulatedUfsDevice> provisioned(const ConfigSpec& spec = builtin_provisioned(),
                                                  std::uint32_t boot_lun_en = 1, std::uint32_t host = 0) {
    tree.add_ufs_host({.host = host});
    auto device = SimulatedUfsDevice::blank();
    device->set_config_descriptor(0, config_descriptor_bytes(spec));
    device->set_attribute(0x00, boot_lun_en);
    if (rescan_finds_units)
      tree.attach(host, device);
    nodes.add(fmt::format("/dev/bsg/ufs-bsg{}", host), device);
    for (std::uint32_t lun = 0; lun < 8; ++lun)
      if (spec.units[lun])
        tree.add_lu(host, LuSpec{.lun = lun,
                                 .boot_lun_id = spec.units[lun]->boot_lun_id,
                                 .sectors = std::uint64_t{spec.units[lun]->num_alloc_units} * 8192});
    return device;
  }

  // A file of the fixture tree, such as /proc/mounts.
  void write(const std::string& logical, const std::string& text) {
    const auto path = tree.real(logical);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
};

// The queries that changed something on the device, as "opcode idn index
// value", in order.
inline std::vector<std::string> device_writes(const SimulatedUfsDevice& device) {
  std::vector<std::string> writes;
  for (const QueryRecord& q : device.journal())
    if (q.opcode == 2 || q.opcode == 4 || q.opcode == 6 || q.opcode == 7)
      writes.push_back(fmt::format("{:#04x} {:#04x} {} {}", q.opcode, q.idn, q.index, q.value));
  return writes;
}

}  // namespace brannix::test
