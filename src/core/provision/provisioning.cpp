/*
 * Reads a UFS device's state over its BSG handle and builds a UfsProvisioning report of how the
 * device stands against a scheme. read_provisioning parses the device, geometry and index-0
 * configuration descriptors and reads the boot and lock attributes and the protection flags. It
 * then asks plan_provisioning for the target and compare_configuration for the differences, and
 * copies the results into the report. matches, needs_rewrite and has_units then answer from the
 * stored differences and units without touching the device.
 */
#include "core/provision/provisioning.hpp"

#include <algorithm>

#include "core/provision/scheme.hpp"
#include "core/ufs/bsg.hpp"

namespace brannix {

bool UfsProvisioning::matches() const {
  // An empty difference list also counts as a match.
  return std::none_of(differences.begin(), differences.end(), [](const Difference& d) { return d.mismatch; });
}

bool UfsProvisioning::needs_rewrite() const {
  // A mismatch whose rewrite flag is clear does not count here. A report can therefore fail to
  // match without the descriptor needing a rewrite.
  return std::any_of(differences.begin(), differences.end(),
                     [](const Difference& d) { return d.mismatch && d.rewrite; });
}

bool UfsProvisioning::has_units() const {
  // Looks only at the index-0 units as read, not at the plan.
  return std::any_of(units.begin(), units.end(), [](const UnitConfig& u) { return u.enable != 0; });
}

Result<UfsProvisioning> UfsDevice::read_provisioning(const Scheme& scheme, std::string_view source) const {
  BsgHandle handle = TRY(BsgHandle::open(bsg_path));

  const auto device_bytes = TRY(handle.read_descriptor(ufs_idn::device_descriptor, 0));
  const DeviceInfo info = TRY(parse_device_descriptor(device_bytes));
  const auto geometry_bytes = TRY(handle.read_descriptor(ufs_idn::geometry_descriptor, 0));
  const Geometry geometry = TRY(parse_geometry_descriptor(geometry_bytes));
  const auto config_bytes = TRY(handle.read_descriptor(ufs_idn::configuration_descriptor, 0));
  const ConfigDescriptor current = TRY(ConfigDescriptor::from_bytes(config_bytes, info));

  const std::uint32_t boot_lun_en = TRY(handle.read_attribute(ufs_idn::boot_lun_en));
  const std::uint32_t lock = TRY(handle.read_attribute(ufs_idn::config_descr_lock));
  // Unreadable protection flags count as clear.
  const bool power_on_wp = handle.read_flag(ufs_idn::power_on_wp_en).value_or(false);
  const bool permanent_wp = handle.read_flag(ufs_idn::permanent_wp_en).value_or(false);

  std::vector<std::uint8_t> indexes;
  std::vector<std::pair<std::uint8_t, ConfigDescriptor>> disable;
  // Indexes 1 to 3 are probed only when max_number_lu is 1. An index that cannot be read or
  // parsed, or that enables none of its eight units, is skipped rather than failing the read.
  if (geometry.max_number_lu == 1) {
    for (std::uint8_t index = 1; index <= 3; ++index) {
      auto bytes = handle.read_descriptor(ufs_idn::configuration_descriptor, index);
      if (!bytes)
        continue;
      auto extra = ConfigDescriptor::from_bytes(*bytes, info);
      if (!extra)
        continue;
      bool enabled = false;
      for (std::size_t i = 0; i < 8; ++i)
        enabled = enabled || extra->unit(i).enable != 0;
      if (!enabled)
        continue;
      indexes.push_back(index);
      // Each enabled extra index gets a blank descriptor with its continue byte set to 1. It is
      // kept in plan.disable so that it can be written before index 0.
      ConfigDescriptor blank = ConfigDescriptor::blank(info);
      blank.bytes[config_header::conf_desc_continue] = 1;
      disable.emplace_back(index, std::move(blank));
    }
  }

  ProvisioningPlan plan = TRY(plan_provisioning(scheme, info, geometry));
  plan.disable = std::move(disable);
  // Only the low byte of the attribute is kept: a raw value of 0x0102 gives 2.
  const auto active_boot_lu = static_cast<std::uint8_t>(boot_lun_en & 0xFF);
  std::vector<Difference> differences = compare_configuration(plan, current, active_boot_lu, indexes);

  UfsProvisioning report;
  report.device = *this;
  report.scheme_source = std::string(source);
  for (std::size_t i = 0; i < 8; ++i)
    report.units[i] = current.unit(i);
  report.plan = std::move(plan);
  report.differences = std::move(differences);
  report.geometry = geometry;
  report.locked = lock != 0;
  report.power_on_write_protect = power_on_wp;
  report.permanent_write_protect = permanent_wp;
  report.boot_enable = current.byte(config_header::boot_enable);
  report.active_boot_lu = active_boot_lu;
  return report;
}

}  // namespace brannix
