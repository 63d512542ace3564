/*
 * Turns a UfsProvisioning report into lines of text. status_lines gives the device and scheme
 * source, the geometry, each enabled unit, the boot and protection state and each recorded
 * difference. confirmation_text gives the warning shown before provisioning: a heading, the units
 * whose current and planned settings differ, and the active boot LU switch. Both compare the
 * report's units with its plan's descriptor, and describe_unit and size_of give one unit in short
 * form.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/menu/texts.hpp"
#include "core/provision/provisioning.hpp"

namespace brannix {

namespace {

std::string size_of(const UfsProvisioning& report, const UnitConfig& unit) {
  return format_size(unit.capacity_bytes(report.geometry));
}

}  // namespace

// A disabled unit is "absent"; otherwise its size, then " boot A" for boot LUN id 1 or " boot B"
// for 2, and nothing for any other id, e.g. an enabled unit with id 2 gives "<size> boot B".
std::string describe_unit(const UfsProvisioning& report, const UnitConfig& unit) {
  if (unit.enable == 0)
    return "absent";
  std::string text = size_of(report, unit);
  if (unit.boot_lun_id == 1)
    text += " boot A";
  else if (unit.boot_lun_id == 2)
    text += " boot B";
  return text;
}

std::vector<std::string> UfsProvisioning::status_lines() const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("UFS {} — scheme: {}", device.label(), scheme_source));
  lines.push_back(
      fmt::format("allocation unit {}, {} units total", format_size(geometry.unit_bytes()), geometry.total_units()));
  if (!has_units())
    lines.push_back("no logical units configured");
  for (std::size_t i = 0; i < units.size(); ++i) {
    const UnitConfig& unit = units[i];
    // Disabled units are skipped, but i stays the descriptor index, so with LU 2 absent the next
    // line still reads "LU 3".
    if (unit.enable == 0)
      continue;
    const char* boot = unit.boot_lun_id == 1 ? ", boot LU A" : unit.boot_lun_id == 2 ? ", boot LU B" : "";
    lines.push_back(fmt::format("LU {}: {}  {}{}{}", i, pad_left(size_of(*this, unit), 9),
                                memory_type_name(unit.memory_type), boot,
                                unit.write_protect != 0 ? ", write-protected" : ""));
  }
  lines.push_back(fmt::format("active boot LU: {}", boot_lu_name(active_boot_lu)));
  if (locked)
    lines.push_back("configuration descriptor is LOCKED");
  if (power_on_write_protect)
    lines.push_back("power-on write protection is enabled");
  if (permanent_write_protect)
    lines.push_back("PERMANENT write protection is enabled");
  if (matches())
    lines.push_back("matches the Brannix scheme");
  for (const Difference& difference : differences)
    lines.push_back(fmt::format("{} {}", difference.mismatch ? "mismatch:" : "note:", difference.text));
  return lines;
}

std::vector<std::string> UfsProvisioning::confirmation_text() const {
  std::vector<std::string> lines;
  const std::string name = device.display_name();
  // Headings are tried in order: no units at all, then a rewrite that erases data, otherwise only
  // the boot LU switch.
  if (!has_units())
    lines.push_back(fmt::format("{} has no logical units yet. Provisioning creates them:", name));
  else if (needs_rewrite())
    lines.push_back(fmt::format("ALL DATA ON {} WILL BE PERMANENTLY LOST.", name));
  else
    lines.push_back(fmt::format("{} only needs its active boot LU switched. No data is erased.", name));
  lines.emplace_back();

  std::vector<std::string> unit_lines;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const UnitConfig& now = units[i];
    const UnitConfig wanted = plan.descriptor.unit(i);
    // A pair is left out when both sides are disabled, whatever their other fields hold, or when
    // the two are equal.
    if ((now.enable == 0 && wanted.enable == 0) || now == wanted)
      continue;
    unit_lines.push_back(fmt::format("LU {}: {} → {}", i, describe_unit(*this, now), describe_unit(*this, wanted)));
  }
  if (!unit_lines.empty()) {
    lines.push_back("Logical units, now and wanted:");
    lines.insert(lines.end(), unit_lines.begin(), unit_lines.end());
  }

  if (boot_enable != plan.descriptor.byte(config_header::boot_enable))
    lines.push_back("The boot feature is off, so the board cannot boot.");
  // A difference that is a mismatch but needs no rewrite is taken as the active boot LU switch.
  const bool boot_switch =
      std::any_of(differences.begin(), differences.end(), [](const Difference& d) { return d.mismatch && !d.rewrite; });
  if (boot_switch)
    lines.push_back(
        fmt::format("Active boot LU: {} → {}", boot_lu_name(active_boot_lu), boot_lu_name(plan.active_boot_lu)));
  return lines;
}

}  // namespace brannix
