#pragma once

// The report of one reading of a UFS device against the scheme, and the
// texts that show it to people.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/provision/plan.hpp"
#include "core/ufs/descriptors.hpp"
#include "core/ufs/device.hpp"

namespace brannix {

struct UfsProvisioning {
  UfsDevice device;
  std::string scheme_source;
  std::array<UnitConfig, 8> units{};  // descriptor index 0 as read
  ProvisioningPlan plan;
  std::vector<Difference> differences;
  Geometry geometry;
  bool locked = false;
  bool power_on_write_protect = false;
  bool permanent_write_protect = false;
  std::uint8_t boot_enable = 0;
  std::uint8_t active_boot_lu = 0;

  // No difference is a mismatch.
  [[nodiscard]] bool matches() const;
  // Some mismatch needs the descriptor written.
  [[nodiscard]] bool needs_rewrite() const;
  // Some unit section is enabled.
  [[nodiscard]] bool has_units() const;

  [[nodiscard]] std::vector<std::string> status_lines() const;
  [[nodiscard]] std::vector<std::string> confirmation_text() const;
};

// One LU in the confirmation text: "absent", or its size and boot flag.
[[nodiscard]] std::string describe_unit(const UfsProvisioning& report, const UnitConfig& unit);

}  // namespace brannix
