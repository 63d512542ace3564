/*
 * Computes, from a parsed scheme and the device's Geometry and DeviceInfo, the Configuration
 * Descriptor the device should hold, and lists how a current configuration differs from it.
 * plan_provisioning sizes the WriteBooster buffer first, because a buffer that does not preserve
 * user space takes units before any LU is sized; it then sizes the fixed LUs, gives the remainder
 * to the unsized ones, checks per-type ceilings and fills the descriptor, noting each step. Unit
 * arithmetic runs in 128 bits and saturates to 64.
 */
#include "core/provision/plan.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/menu/texts.hpp"
#include "core/provision/scheme.hpp"

namespace brannix {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t install_minimum = 4294967296;  // 4 GiB
constexpr std::uint64_t mib = 1048576;

// Clamps to the 64-bit maximum instead of truncating, so an oversized sum still fails the later
// capacity and ceiling checks.
std::uint64_t saturate(u128 value) {
  return value > u64_max ? u64_max : static_cast<std::uint64_t>(value);
}

// ⌈a ÷ b⌉ for b > 0, saturating.
std::uint64_t div_ceil(u128 a, u128 b) {
  return saturate(a / b + (a % b != 0 ? 1 : 0));
}

enum class BufferType { None, Shared, Dedicated };

// W is the buffer size in allocation units, P the user-space preservation flag for the descriptor,
// and C the units the buffer takes from user capacity, zero when space is preserved.
struct WriteBoosterPlan {
  BufferType type = BufferType::None;
  std::uint64_t units = 0;    // W
  std::uint8_t preserve = 0;  // P
  std::uint64_t charge = 0;   // C
};

// A device without WriteBooster, a scheme size of 0 or no usable buffer type yields an all-zero
// plan, which the caller treats as no buffer; only an unknown size word fails. Exactly one note is
// added on every return except that failure.
Result<WriteBoosterPlan> plan_write_booster(const Scheme& scheme, const DeviceInfo& info, const Geometry& geometry,
                                            std::vector<std::string>& notes) {
  WriteBoosterPlan wb;
  if (geometry.wb_max_alloc_units == 0 || !info.supports_write_booster()) {
    notes.push_back("WriteBooster: not supported by this device");
    return wb;
  }
  const std::uint64_t unit_bytes = geometry.unit_bytes();
  if (const auto* number = std::get_if<std::uint64_t>(&scheme.writebooster.size)) {
    if (*number == 0) {
      notes.push_back("WriteBooster: disabled by the scheme");
      return wb;
    }
    // A size in MiB is rounded up to whole units and clamped to the device maximum: with 4 MiB
    // units, 10 MiB gives ⌈10 ÷ 4⌉ = 3 units.
    wb.units = std::min<std::uint64_t>(geometry.wb_max_alloc_units, div_ceil(u128{*number} * mib, unit_bytes));
  } else {
    const auto& word = std::get<std::string>(scheme.writebooster.size);
    if (!equals_ignore_ascii_case(word, "max"))
      return fail(fmt::format("unknown writebooster size {} (\"max\" or a number of MiB)", debug_quoted(word)));
    wb.units = geometry.wb_max_alloc_units;
  }
  // Reduction types 1 and 2 both select preservation, so the buffer costs nothing; otherwise the
  // charge is units × capacity factor, with a reported factor of 0 read as 1.
  wb.preserve = (geometry.wb_reduction_types == 1 || geometry.wb_reduction_types == 2) ? 1 : 0;
  const std::uint64_t factor = geometry.wb_capacity_factor == 0 ? 1 : geometry.wb_capacity_factor;
  wb.charge = wb.preserve == 1 ? 0 : wb.units * factor;

  // A dedicated buffer is possible only when info.unit_len is at least 26.
  const bool dedicated_fits = info.unit_len >= 26;
  // The type "lu" prefers a dedicated buffer: buffer-types value 1 forces shared, else dedicated
  // when it fits, else shared for value 2. Any other word prefers shared for values 1 and 2,
  // dedicated otherwise. Example: value 0 with unit_len 20 gives none either way.
  if (equals_ignore_ascii_case(scheme.writebooster.type, "lu")) {
    if (geometry.wb_buffer_types == 1)
      wb.type = BufferType::Shared;
    else if (dedicated_fits)
      wb.type = BufferType::Dedicated;
    else if (geometry.wb_buffer_types == 2)
      wb.type = BufferType::Shared;
  } else {
    if (geometry.wb_buffer_types == 1 || geometry.wb_buffer_types == 2)
      wb.type = BufferType::Shared;
    else if (dedicated_fits)
      wb.type = BufferType::Dedicated;
  }

  if (wb.type == BufferType::None) {
    notes.push_back("WriteBooster: no supported buffer type, disabled");
    // Returns a fresh plan rather than wb so the units and charge computed above do not reach the
    // fixed-unit total.
    return WriteBoosterPlan{};
  }
  notes.push_back(fmt::format("WriteBooster: {} buffer of {} ({} units{})",
                              wb.type == BufferType::Shared ? "shared" : "dedicated",
                              format_size(saturate(u128{wb.units} * unit_bytes)), wb.units,
                              wb.charge == 0 ? ", user space preserved" : ", charged against user capacity"));
  return wb;
}

std::uint64_t units_of_type(std::span<const PlanEntry> entries, std::uint8_t code) {
  u128 sum = 0;
  for (const PlanEntry& entry : entries)
    if (entry.memory_type_code == code)
      sum += entry.units;
  return saturate(sum);
}

std::string_view boot_suffix(std::uint8_t boot) {
  if (boot == 1)
    return ", boot LU A";
  if (boot == 2)
    return ", boot LU B";
  return "";
}

std::string block_size_text(std::uint8_t exponent) {
  if (const auto bytes = power_of_two(exponent))
    return fmt::format("{}", *bytes);
  return fmt::format("2^{}", exponent);
}

std::string_view boot_flag_text(std::uint8_t id) {
  if (id == 1)
    return "boot LU A";
  if (id == 2)
    return "boot LU B";
  return "not bootable";
}

}  // namespace

std::string_view boot_lu_name(std::uint32_t value) {
  if (value == 1)
    return "A";
  if (value == 2)
    return "B";
  return "none";
}

std::string_view memory_type_name(std::uint8_t code) {
  const MemoryType* type = find_memory_type(code);
  return type ? type->name : "unknown";
}

Result<ProvisioningPlan> plan_provisioning(const Scheme& scheme, const DeviceInfo& info, const Geometry& geometry) {
  ProvisioningPlan plan;
  auto& notes = plan.notes;
  const std::uint64_t sectors_per_unit = geometry.sectors_per_unit();
  const std::uint64_t unit_bytes = geometry.unit_bytes();
  const std::uint64_t total_units = geometry.total_units();
  // Rejected here, before the LU sizing below divides by sectors_per_unit.
  if (sectors_per_unit == 0)
    return fail("device reports a zero allocation unit size");

  notes.push_back(fmt::format("allocation unit {}, {} units total ({})", format_size(unit_bytes), total_units,
                              format_size(saturate(u128{total_units} * unit_bytes))));
  notes.push_back(fmt::format("  qTotalRawDeviceCapacity {} x 512 B, dSegmentSize {}, bAllocationUnitSize {}",
                              geometry.total_raw_capacity, geometry.segment_size, geometry.alloc_unit_size));

  const WriteBoosterPlan wb = TRY(plan_write_booster(scheme, info, geometry, notes));

  // First pass: units of the fixed LUs; outside numbers, so 128 bits.
  std::vector<PlanEntry> entries;
  // The fixed total starts with the buffer's charge, so a buffer that does not preserve user space
  // shrinks what the unsized LUs receive.
  std::uint64_t fixed = wb.charge;
  for (const SchemeLu& lu : scheme.lu) {
    const std::uint8_t code = TRY(lu.memory_type_code());
    const MemoryType* type = find_memory_type(code);
    // Each LU's memory type must be a known code whose supported_bit is set in the device's
    // supported_memory_types mask.
    if (!type || (geometry.supported_memory_types & (1u << type->supported_bit)) == 0)
      return fail(fmt::format("LU {}: the device does not support the {} memory type", lu.id, lu.memory_type));
    std::uint64_t units = 0;
    if (lu.size_mib) {
      const std::uint64_t factor = TRY(geometry.capacity_factor(code));
      // A fixed size becomes 512-byte sectors (2048 per MiB), is scaled by the type's capacity
      // factor and rounded up to whole units. Example: factor 1 and 8192 sectors per unit give 16
      // MiB = 32768 sectors = 4 units.
      const u128 sectors = u128{*lu.size_mib} * (mib / 512);
      units = div_ceil(sectors * factor, sectors_per_unit);
      fixed = saturate(u128{fixed} + units);
    }
    // entries holds one entry per scheme LU in the same order, so index i below always refers to
    // scheme.lu[i]; unsized LUs hold 0 units until the remainder is known.
    entries.push_back({lu.id, code, units});
  }

  if (total_units <= fixed)
    return fail(fmt::format("the scheme's fixed logical units need {} allocation units but the device only has {}",
                            fixed, total_units));
  // The check above fails on equality too, so the remainder is at least one unit; each LU without
  // size_mib gets all of it.
  const std::uint64_t remaining = total_units - fixed;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!scheme.lu[i].size_mib)
      entries[i].units = remaining;

  // memory_type_ceilings gives one ceiling per memory type from the entries and max_alloc_units;
  // the summed units of each type must stay within it.
  const auto ceilings = memory_type_ceilings(entries, geometry.max_alloc_units);
  for (const auto& [code, ceiling] : ceilings) {
    const std::uint64_t sum = units_of_type(entries, code);
    if (sum > ceiling)
      return fail(fmt::format("the scheme needs {} {} allocation units but the device allows at most {}", sum,
                              memory_type_name(code), ceiling));
  }

  plan.descriptor = ConfigDescriptor::blank(info);
  plan.descriptor.set_header(scheme.boot_enable ? 1 : 0, 0, 1, 0x7F, 0, 0, 0);
  // A shared buffer's size goes in the header; a dedicated buffer sets only the preservation flag
  // here and gets its units on an LU below.
  if (wb.type == BufferType::Shared)
    plan.descriptor.set_shared_write_booster(wb.preserve, static_cast<std::uint32_t>(wb.units));
  else if (wb.type == BufferType::Dedicated)
    plan.descriptor.set_dedicated_write_booster(wb.preserve);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SchemeLu& lu = scheme.lu[i];
    const PlanEntry& entry = entries[i];
    // num_alloc_units is filled as a 32-bit value, so a saturated or very large count fails here
    // instead of being truncated.
    if (entry.units > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("LU {}: allocation unit count overflows", lu.id));
    const std::uint8_t boot = TRY(lu.boot_lun_id());
    // A dedicated buffer goes to each LU that is unsized, of memory type code 0 and not a boot LU.
    const bool gets_buffer =
        wb.type == BufferType::Dedicated && !lu.size_mib && entry.memory_type_code == 0 && boot == 0;
    UnitConfig unit;
    unit.enable = 1;
    unit.boot_lun_id = boot;
    unit.write_protect = 0;
    unit.memory_type = entry.memory_type_code;
    unit.num_alloc_units = static_cast<std::uint32_t>(entry.units);
    unit.data_reliability = lu.data_reliability ? 1 : 0;
    unit.logical_block_size = TRY(lu.logical_block_size_log2());
    unit.provisioning_type = TRY(lu.provisioning_type());
    unit.context_capabilities = 0;
    unit.wb_alloc_units = gets_buffer ? static_cast<std::uint32_t>(wb.units) : 0;
    const std::uint64_t capacity = unit.capacity_bytes(geometry);
    // Only unsized LUs must reach install_minimum (4 GiB); fixed LUs keep the size the scheme
    // gives them.
    if (!lu.size_mib && capacity < install_minimum)
      return fail(fmt::format("LU {} would be left with only {}, less than the {} an install needs", lu.id,
                              format_size(capacity), format_size(install_minimum)));
    plan.descriptor.set_unit(lu.id, unit);
    notes.push_back(fmt::format("LU {} {} {}  {} units, {}{}", lu.id, pad_right(lu.name, 9),
                                pad_left(format_size(capacity), 9), unit.num_alloc_units, lu.memory_type,
                                boot_suffix(boot)));
  }

  std::uint64_t allocated = 0;
  // Sums all eight unit slots of the descriptor, not only the scheme's LUs; eight 32-bit counts
  // cannot overflow 64 bits.
  for (std::size_t i = 0; i < 8; ++i)
    allocated += plan.descriptor.unit(i).num_alloc_units;
  notes.push_back(fmt::format("allocating {} of {} units{}", allocated, total_units,
                              wb.charge != 0 ? fmt::format(", {} of them to the WriteBooster buffer", wb.charge) : ""));
  for (const auto& [code, ceiling] : ceilings)
    notes.push_back(fmt::format("  {} {} of {} units the device allows", memory_type_name(code),
                                units_of_type(entries, code), ceiling));

  plan.active_boot_lu = TRY(scheme.active_boot_lu_id());
  return plan;
}

// Every descriptor difference is marked as needing a rewrite; only the bBootLunEn entry is not,
// since that is an attribute. Enable state, memory type, boot flag, size, block size, bBootEnable
// and extra LUs count as mismatches; the remaining fields are notes.
std::vector<Difference> compare_configuration(const ProvisioningPlan& plan, const ConfigDescriptor& current,
                                              std::uint8_t current_boot_lun_en,
                                              const std::vector<std::uint8_t>& indexes) {
  std::vector<Difference> out;
  const ConfigDescriptor& wanted = plan.descriptor;
  // Records "label is have, want want" only when the values differ; both values must be
  // formattable and comparable with !=.
  const auto compare = [&](std::string label, const auto& want, const auto& have, bool mismatch) {
    if (want != have)
      out.push_back({fmt::format("{} is {}, want {}", label, have, want), mismatch, true});
  };

  compare("the boot feature (bBootEnable)", wanted.byte(config_header::boot_enable),
          current.byte(config_header::boot_enable), true);

  // Any boot LU the wanted descriptor enables is acceptable, each listed once; with none, only the
  // plan's active_boot_lu is. Example: LUs flagged A and B give {1, 2}, so a device at 0 reads "is
  // none, want A or B".
  std::vector<std::uint8_t> acceptable;
  for (std::size_t i = 0; i < 8; ++i) {
    const UnitConfig unit = wanted.unit(i);
    if (unit.enable != 0 && unit.boot_lun_id != 0 &&
        std::find(acceptable.begin(), acceptable.end(), unit.boot_lun_id) == acceptable.end())
      acceptable.push_back(unit.boot_lun_id);
  }
  if (acceptable.empty())
    acceptable.push_back(plan.active_boot_lu);
  if (std::find(acceptable.begin(), acceptable.end(), current_boot_lun_en) == acceptable.end()) {
    std::string names;
    for (std::uint8_t value : acceptable)
      names += fmt::format("{}{}", names.empty() ? "" : " or ", boot_lu_name(value));
    out.push_back(
        {fmt::format("the active boot LU (bBootLunEn) is {}, want {}", boot_lu_name(current_boot_lun_en), names), true,
         false});
  }

  for (std::uint8_t index : indexes)
    out.push_back({fmt::format("logical units above LU 7 are enabled (descriptor index {})", index), true, true});

  for (std::size_t i = 0; i < 8; ++i) {
    const UnitConfig want = wanted.unit(i);
    const UnitConfig have = current.unit(i);
    // When only one side enables the LU, its other fields are not compared; when neither does,
    // nothing is.
    if (want.enable != have.enable) {
      const auto state = [](std::uint8_t enable) { return enable == 0 ? "absent" : "enabled"; };
      out.push_back({fmt::format("LU {} is {}, want it {}", i, state(have.enable), state(want.enable)), true, true});
      continue;
    }
    if (want.enable == 0 && have.enable == 0)
      continue;
    compare(fmt::format("LU {} memory type", i), memory_type_name(want.memory_type), memory_type_name(have.memory_type),
            true);
    compare(fmt::format("LU {} boot flag", i), boot_flag_text(want.boot_lun_id), boot_flag_text(have.boot_lun_id),
            true);
    compare(fmt::format("LU {} size in allocation units", i), want.num_alloc_units, have.num_alloc_units, true);
    // Compared by exponent but shown as byte counts, so the entry is built here rather than
    // through compare.
    if (want.logical_block_size != have.logical_block_size)
      out.push_back({fmt::format("LU {} logical block size is {}, want {}", i, block_size_text(have.logical_block_size),
                                 block_size_text(want.logical_block_size)),
                     true, true});
    compare(fmt::format("LU {} write protection", i), want.write_protect, have.write_protect, false);
    compare(fmt::format("LU {} data reliability", i), want.data_reliability, have.data_reliability, false);
    compare(fmt::format("LU {} provisioning type", i), want.provisioning_type, have.provisioning_type, false);
    compare(fmt::format("LU {} WriteBooster units", i), want.wb_alloc_units, have.wb_alloc_units, false);
  }

  using namespace config_header;
  compare("the WriteBooster buffer type", wanted.byte(wb_buffer_type), current.byte(wb_buffer_type), false);
  compare("the shared WriteBooster size in allocation units", wanted.be32(wb_shared_units),
          current.be32(wb_shared_units), false);
  compare("WriteBooster user-space preservation", wanted.byte(wb_preserve_user_space),
          current.byte(wb_preserve_user_space), false);
  compare("descriptor access after boot", wanted.byte(descr_access_en), current.byte(descr_access_en), false);
  compare("the initial power mode", wanted.byte(init_power_mode), current.byte(init_power_mode), false);
  compare("the high priority LUN", wanted.byte(high_priority_lun), current.byte(high_priority_lun), false);
  compare("the secure removal type", wanted.byte(secure_removal_type), current.byte(secure_removal_type), false);
  compare("the initial active ICC level", wanted.byte(init_active_icc_level), current.byte(init_active_icc_level),
          false);
  compare("the periodic RTC update", wanted.be16(periodic_rtc_update), current.be16(periodic_rtc_update), false);
  return out;
}

}  // namespace brannix
