#pragma once

// The three descriptors provisioning needs (Device, Geometry and
// Configuration Descriptor), decoded from their bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/saturating.hpp"

namespace brannix {

// The memory types of bMemoryType, with where the Geometry Descriptor
// describes each.
struct MemoryType {
  std::string_view name;
  std::uint8_t code;
  // The bit of wSupportedMemoryTypes that offers the type.
  std::uint8_t supported_bit;
  // Geometry Descriptor offset of the type's allocation-unit ceiling; 0
  // for "normal", which has none.
  std::uint8_t ceiling_offset;
};

inline constexpr std::array<MemoryType, 7> MEMORY_TYPES{{
    {"normal", 0x00, 0, 0x00},
    {"system code", 0x01, 1, 0x20},
    {"non-persistent", 0x02, 2, 0x26},
    {"enhanced1", 0x03, 3, 0x2C},
    {"enhanced2", 0x04, 4, 0x32},
    {"enhanced3", 0x05, 5, 0x38},
    {"enhanced4", 0x06, 6, 0x3E},
}};

// The row of a bMemoryType code, or nothing.
[[nodiscard]] const MemoryType* find_memory_type(std::uint8_t code);

struct DeviceInfo {
  std::uint32_t extended_features = 0;  // dExtendedUFSFeaturesSupport
  std::uint8_t unit_base = 0;           // bUD0BaseOffset
  std::uint8_t unit_len = 0;            // bUDConfigPLength

  [[nodiscard]] bool supports_write_booster() const { return (extended_features & (1u << 8)) != 0; }
};

struct Geometry {
  std::uint64_t total_raw_capacity = 0;            // qTotalRawDeviceCapacity, 512-byte units
  std::uint32_t segment_size = 0;                  // dSegmentSize, 512-byte units
  std::array<std::uint32_t, 7> max_alloc_units{};  // per memory type code; 0 for normal
  std::uint32_t wb_max_alloc_units = 0;
  std::uint16_t supported_memory_types = 0;
  std::array<std::uint16_t, 7> capacity_factors{};  // 8.8 fixed point; 0 for normal
  std::uint8_t max_number_lu = 0;                   // 0: 8 LUs, 1: 32 LUs
  std::uint8_t alloc_unit_size = 0;                 // in segments
  std::uint8_t wb_capacity_factor = 0;
  std::uint8_t wb_reduction_types = 0;
  std::uint8_t wb_buffer_types = 0;

  // The integer capacity adjustment factor of a memory type.
  [[nodiscard]] Result<std::uint64_t> capacity_factor(std::uint8_t code) const;

  // Sectors of 512 bytes per allocation unit (alloc_unit_size x
  // segment_size), its size in bytes and the device's number of units.
  [[nodiscard]] std::uint64_t sectors_per_unit() const;
  [[nodiscard]] std::uint64_t unit_bytes() const;
  [[nodiscard]] std::uint64_t total_units() const;
};

struct UnitConfig {
  std::uint8_t enable = 0;
  std::uint8_t boot_lun_id = 0;
  std::uint8_t write_protect = 0;
  std::uint8_t memory_type = 0;
  std::uint32_t num_alloc_units = 0;
  std::uint8_t data_reliability = 0;
  std::uint8_t logical_block_size = 0;
  std::uint8_t provisioning_type = 0;
  std::uint16_t context_capabilities = 0;
  std::uint32_t wb_alloc_units = 0;

  // The LU's capacity in bytes, saturating at the largest 64-bit value.
  [[nodiscard]] std::uint64_t capacity_bytes(const Geometry& geometry) const;

  friend bool operator==(const UnitConfig&, const UnitConfig&) = default;
};

class ConfigDescriptor {
 public:
  [[nodiscard]] static Result<ConfigDescriptor> from_bytes(std::span<const std::uint8_t> bytes, const DeviceInfo& info);
  [[nodiscard]] static ConfigDescriptor blank(const DeviceInfo& info);

  [[nodiscard]] UnitConfig unit(std::size_t i) const;
  void set_unit(std::size_t i, const UnitConfig& unit);
  void set_header(std::uint8_t boot_enable, std::uint8_t descr_access_en, std::uint8_t init_power_mode,
                  std::uint8_t high_priority_lun, std::uint8_t secure_removal_type, std::uint8_t init_active_icc_level,
                  std::uint16_t periodic_rtc_update);
  void set_shared_write_booster(std::uint8_t preserve_user_space, std::uint32_t units);
  void set_dedicated_write_booster(std::uint8_t preserve_user_space);

  // A header byte, 0 beyond the end; big-endian header values likewise.
  [[nodiscard]] std::uint8_t byte(std::size_t offset) const;
  [[nodiscard]] std::uint16_t be16(std::size_t offset) const;
  [[nodiscard]] std::uint32_t be32(std::size_t offset) const;

  friend bool operator==(const ConfigDescriptor&, const ConfigDescriptor&) = default;

  std::vector<std::uint8_t> bytes;
  std::uint8_t unit_base = 0;
  std::uint8_t unit_len = 0;
};

// Header byte positions of a Configuration Descriptor.
namespace config_header {
inline constexpr std::size_t conf_desc_continue = 2;
inline constexpr std::size_t boot_enable = 3;
inline constexpr std::size_t descr_access_en = 4;
inline constexpr std::size_t init_power_mode = 5;
inline constexpr std::size_t high_priority_lun = 6;
inline constexpr std::size_t secure_removal_type = 7;
inline constexpr std::size_t init_active_icc_level = 8;
inline constexpr std::size_t periodic_rtc_update = 9;
inline constexpr std::size_t wb_preserve_user_space = 16;
inline constexpr std::size_t wb_buffer_type = 17;
inline constexpr std::size_t wb_shared_units = 18;
}  // namespace config_header

[[nodiscard]] Result<DeviceInfo> parse_device_descriptor(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Geometry> parse_geometry_descriptor(std::span<const std::uint8_t> bytes);

// 2 to the power of `exponent` as a 64-bit number; nothing when it does not
// fit (a device-supplied block size exponent of 64 or more).
[[nodiscard]] std::optional<std::uint64_t> power_of_two(std::uint8_t exponent);

}  // namespace brannix
