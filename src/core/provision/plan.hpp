#pragma once

// The planner turns the scheme into the exact Configuration Descriptor a
// given device must hold; the comparison lists how the device differs,
// each difference a mismatch or a note. Pure computations on values read.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/ufs/descriptors.hpp"

namespace brannix {

struct Scheme;

struct ProvisioningPlan {
  ConfigDescriptor descriptor;  // wanted descriptor, index 0
  // Blank descriptors for indexes 1 to 3 that switch off LUs above LU 7.
  std::vector<std::pair<std::uint8_t, ConfigDescriptor>> disable;
  std::vector<std::string> notes;
  std::uint8_t active_boot_lu = 0;  // bBootLunEn to set: 0 none, 1 A, 2 B
};

struct Difference {
  std::string text;
  bool mismatch = false;  // the device does not match the scheme
  bool rewrite = false;   // fixing it needs the descriptor written

  friend bool operator==(const Difference&, const Difference&) = default;
};

[[nodiscard]] Result<ProvisioningPlan> plan_provisioning(const Scheme& scheme, const DeviceInfo& info,
                                                         const Geometry& geometry);

// `indexes`: the descriptor indexes above 0 that hold enabled LUs.
[[nodiscard]] std::vector<Difference> compare_configuration(const ProvisioningPlan& plan,
                                                            const ConfigDescriptor& current,
                                                            std::uint8_t current_boot_lun_en,
                                                            const std::vector<std::uint8_t>& indexes);

// "A" for 1, "B" for 2, "none" otherwise.
[[nodiscard]] std::string_view boot_lu_name(std::uint32_t value);

// The MEMORY_TYPES name of a code, "unknown" for others.
[[nodiscard]] std::string_view memory_type_name(std::uint8_t code);

}  // namespace brannix
