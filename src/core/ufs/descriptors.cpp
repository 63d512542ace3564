/*
 * Parses UFS device and geometry descriptors from byte spans into DeviceInfo and Geometry, and
 * wraps a configuration descriptor in ConfigDescriptor, which reads and writes eight unit sections
 * at unit_base + i * unit_len plus header fields at config_header offsets. DeviceInfo supplies
 * that layout, so it must be parsed before from_bytes or blank. Geometry turns allocation units
 * into sectors and bytes, and UnitConfig::capacity_bytes combines these with the memory type's
 * capacity factor. All multi-byte fields are big-endian, and the read helpers return 0 for
 * anything past the end.
 */
#include "core/ufs/descriptors.hpp"

#include <limits>

#include <fmt/format.h>

namespace brannix {

// Linear search of MEMORY_TYPES; the pointer refers into that table, and an unknown code gives
// nullptr.
const MemoryType* find_memory_type(std::uint8_t code) {
  for (const MemoryType& type : MEMORY_TYPES)
    if (type.code == code)
      return &type;
  return nullptr;
}

namespace {

// Does no bounds check, so callers must ensure the range exists; bytes 00 00 01 00 give 256.
std::uint64_t be_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = (value << 8) | bytes[offset + i];
  return value;
}

// A big-endian value, or 0 when it does not lie wholly inside.
std::uint64_t be_or_zero(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  // Any field past a short descriptor's end reads as 0 instead of failing the parse.
  if (offset + size > bytes.size())
    return 0;
  return be_at(bytes, offset, size);
}

void put_be(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size, std::uint64_t value) {
  // Writes with no bounds check; each caller checks or relies on the buffer size.
  for (std::size_t i = 0; i < size; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

constexpr std::size_t unit_sections = 8;

}  // namespace

// Shifting by 64 or more is undefined, so such exponents give absent; 12 gives 4096.
std::optional<std::uint64_t> power_of_two(std::uint8_t exponent) {
  if (exponent >= 64)
    return std::nullopt;
  return std::uint64_t{1} << exponent;
}

Result<DeviceInfo> parse_device_descriptor(std::span<const std::uint8_t> bytes) {
  // 28 bytes reach 0x1A and 0x1B; extended_features needs 0x4F + 4 = 83 bytes and is 0 on shorter
  // input.
  if (bytes.size() < 28)
    return fail(fmt::format("device descriptor is only {} bytes", bytes.size()));
  DeviceInfo info;
  info.unit_base = bytes[0x1A];
  info.unit_len = bytes[0x1B];
  info.extended_features = bytes.size() >= 83 ? static_cast<std::uint32_t>(be_at(bytes, 0x4F, 4)) : 0;
  if (info.unit_base < 16 || info.unit_len < 16)
    return fail(fmt::format(
        "device reports an unusable configuration-descriptor layout (bUD0BaseOffset {:#04x}, bUDConfigPLength {:#04x})",
        info.unit_base, info.unit_len));
  return info;
}

Result<Geometry> parse_geometry_descriptor(std::span<const std::uint8_t> bytes) {
  // The fixed minimum covers fields up to 0x1F; every later field is read with be_or_zero and
  // becomes 0 when missing.
  if (bytes.size() < 33)
    return fail(fmt::format("geometry descriptor is only {} bytes", bytes.size()));
  Geometry g;
  g.total_raw_capacity = be_at(bytes, 0x04, 8);
  g.max_number_lu = bytes[0x0C];
  g.segment_size = static_cast<std::uint32_t>(be_at(bytes, 0x0D, 4));
  g.alloc_unit_size = bytes[0x11];
  g.supported_memory_types = static_cast<std::uint16_t>(be_at(bytes, 0x1E, 2));
  for (const MemoryType& type : MEMORY_TYPES) {
    // Entries with no ceiling offset are skipped, so their slots keep their defaults; the others
    // are indexed by type code.
    if (type.ceiling_offset == 0)
      continue;
    g.max_alloc_units[type.code] = static_cast<std::uint32_t>(be_or_zero(bytes, type.ceiling_offset, 4));
    g.capacity_factors[type.code] = static_cast<std::uint16_t>(be_or_zero(bytes, type.ceiling_offset + 4u, 2));
  }
  g.wb_max_alloc_units = static_cast<std::uint32_t>(be_or_zero(bytes, 0x4F, 4));
  g.wb_capacity_factor = static_cast<std::uint8_t>(be_or_zero(bytes, 0x54, 1));
  g.wb_reduction_types = static_cast<std::uint8_t>(be_or_zero(bytes, 0x55, 1));
  g.wb_buffer_types = static_cast<std::uint8_t>(be_or_zero(bytes, 0x56, 1));
  // A zero size would make sectors_per_unit 0 and every unit-to-byte conversion meaningless.
  if (g.segment_size == 0 || g.alloc_unit_size == 0)
    return fail("device reports a zero allocation unit size");
  return g;
}

// Type 0 always has factor 1; others use the stored value divided by 256, so 0x0200 gives 2 and
// anything below 256 gives 0, which is an error.
Result<std::uint64_t> Geometry::capacity_factor(std::uint8_t code) const {
  const MemoryType* type = find_memory_type(code);
  if (!type)
    return fail(fmt::format("unknown memory type {:#04x}", code));
  if (code == 0)
    return 1;
  const std::uint64_t factor = capacity_factors[code] / 256u;
  if (factor == 0)
    return fail(fmt::format("device reports a zero {} capacity adjustment factor", type->name));
  return factor;
}

std::uint64_t Geometry::sectors_per_unit() const {
  // Widened before multiplying; an 8-bit times a 32-bit value cannot overflow 64 bits.
  return std::uint64_t{alloc_unit_size} * segment_size;
}

std::uint64_t Geometry::unit_bytes() const {
  return saturating_mul(sectors_per_unit(), 512);
}

std::uint64_t Geometry::total_units() const {
  const std::uint64_t sectors = sectors_per_unit();
  // With 8 × 1024 = 8192 sectors per unit, a raw capacity of 4,194,304 gives 512 units; the
  // remainder is dropped.
  return sectors == 0 ? 0 : total_raw_capacity / sectors;
}

std::uint64_t UnitConfig::capacity_bytes(const Geometry& geometry) const {
  // An unknown type or a zero factor falls back to 1 rather than failing.
  const std::uint64_t factor = geometry.capacity_factor(memory_type).value_or(1);
  // 128 bits: a unit count near 2^32 times a large unit overflows 64.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(num_alloc_units) * geometry.sectors_per_unit() * 512u / factor;
  if (bytes > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

Result<ConfigDescriptor> ConfigDescriptor::from_bytes(std::span<const std::uint8_t> bytes, const DeviceInfo& info) {
  // unit_base 16 and unit_len 26 need 16 + 8 × 26 = 224 bytes; longer input is kept whole.
  const std::size_t expected = info.unit_base + unit_sections * info.unit_len;
  if (bytes.size() < expected)
    return fail(fmt::format("configuration descriptor is {} bytes, expected {}", bytes.size(), expected));
  return ConfigDescriptor{{bytes.begin(), bytes.end()}, info.unit_base, info.unit_len};
}

ConfigDescriptor ConfigDescriptor::blank(const DeviceInfo& info) {
  const std::size_t length = info.unit_base + unit_sections * info.unit_len;
  ConfigDescriptor descriptor{std::vector<std::uint8_t>(length, 0), info.unit_base, info.unit_len};
  // Byte 0 holds the total length as one byte, and byte 1 is set to 0x01; everything else starts
  // at zero.
  descriptor.bytes[0] = static_cast<std::uint8_t>(length);
  descriptor.bytes[1] = 0x01;
  return descriptor;
}

// Offsets past the end read as 0.
std::uint8_t ConfigDescriptor::byte(std::size_t offset) const {
  return offset < bytes.size() ? bytes[offset] : 0;
}

std::uint16_t ConfigDescriptor::be16(std::size_t offset) const {
  return static_cast<std::uint16_t>(be_or_zero(bytes, offset, 2));
}

std::uint32_t ConfigDescriptor::be32(std::size_t offset) const {
  return static_cast<std::uint32_t>(be_or_zero(bytes, offset, 4));
}

// i is not checked; a section past the end reads as zeros, and wb_alloc_units is read only when
// sections are at least 26 bytes.
UnitConfig ConfigDescriptor::unit(std::size_t i) const {
  const std::size_t base = unit_base + i * unit_len;
  UnitConfig u;
  u.enable = byte(base + 0);
  u.boot_lun_id = byte(base + 1);
  u.write_protect = byte(base + 2);
  u.memory_type = byte(base + 3);
  u.num_alloc_units = be32(base + 4);
  u.data_reliability = byte(base + 8);
  u.logical_block_size = byte(base + 9);
  u.provisioning_type = byte(base + 10);
  u.context_capabilities = be16(base + 11);
  u.wb_alloc_units = unit_len >= 26 ? be32(base + 22) : 0;
  return u;
}

void ConfigDescriptor::set_unit(std::size_t i, const UnitConfig& u) {
  const std::size_t base = unit_base + i * unit_len;
  // Writes 13 bytes, or 26 when sections allow; bytes 13 to 21 of a long section are left as they
  // were. A section past the end is silently skipped.
  const std::size_t end = base + (unit_len >= 26 ? 26 : 13);
  if (end > bytes.size())
    return;
  bytes[base + 0] = u.enable;
  bytes[base + 1] = u.boot_lun_id;
  bytes[base + 2] = u.write_protect;
  bytes[base + 3] = u.memory_type;
  put_be(bytes, base + 4, 4, u.num_alloc_units);
  bytes[base + 8] = u.data_reliability;
  bytes[base + 9] = u.logical_block_size;
  bytes[base + 10] = u.provisioning_type;
  put_be(bytes, base + 11, 2, u.context_capabilities);
  if (unit_len >= 26)
    put_be(bytes, base + 22, 4, u.wb_alloc_units);
}

void ConfigDescriptor::set_header(std::uint8_t boot_enable, std::uint8_t descr_access_en, std::uint8_t init_power_mode,
                                  std::uint8_t high_priority_lun, std::uint8_t secure_removal_type,
                                  std::uint8_t init_active_icc_level, std::uint16_t periodic_rtc_update) {
  // Writes at config_header offsets with no size check, so the buffer must reach them, as
  // from_bytes and blank sizes do.
  bytes[config_header::boot_enable] = boot_enable;
  bytes[config_header::descr_access_en] = descr_access_en;
  bytes[config_header::init_power_mode] = init_power_mode;
  bytes[config_header::high_priority_lun] = high_priority_lun;
  bytes[config_header::secure_removal_type] = secure_removal_type;
  bytes[config_header::init_active_icc_level] = init_active_icc_level;
  put_be(bytes, config_header::periodic_rtc_update, 2, periodic_rtc_update);
}

void ConfigDescriptor::set_shared_write_booster(std::uint8_t preserve_user_space, std::uint32_t units) {
  bytes[config_header::wb_preserve_user_space] = preserve_user_space;
  bytes[config_header::wb_buffer_type] = 1;
  put_be(bytes, config_header::wb_shared_units, 4, units);
}

// Only the preserve setting and buffer type 0 are written; any shared unit count set earlier stays
// in the bytes.
void ConfigDescriptor::set_dedicated_write_booster(std::uint8_t preserve_user_space) {
  bytes[config_header::wb_preserve_user_space] = preserve_user_space;
  bytes[config_header::wb_buffer_type] = 0;
}

}  // namespace brannix
