/*
 * Tests build a ProvisioningPlan from scheme text and a simulated UFS geometry, compare a plan
 * with a device's current configuration descriptor, and read a simulated device's provisioning
 * through its bsg node. Planning explains its sizing as notes, or returns the first problem as an
 * error string. Comparison returns Differences in a fixed order; the first flag marks those that
 * count as a mismatch, and the rest are reported only. Reading issues descriptor, attribute and
 * flag queries in a fixed order and must never write.
 */
#include "core/provision/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "core/provision/scheme.hpp"
#include "core/ufs/bsg.hpp"
#include "core/provision/provisioning.hpp"
#include "support/temp_dir.hpp"
#include "support/ufs_fixtures.hpp"

namespace brannix {
namespace {

using test::builtin_provisioned;
using test::config_descriptor_bytes;
using test::GeometrySpec;
using Bytes = std::vector<std::uint8_t>;

// Unless a test overrides them, each plan uses the default geometry and device info from the
// fixtures.
Result<ProvisioningPlan> plan_for(const Scheme& scheme, const GeometrySpec& spec = {},
                                  DeviceInfo info = test::default_info()) {
  return plan_provisioning(scheme, info, test::geometry_of(spec));
}

TEST(Plan, BuiltinSchemeOnTheDefaultDevice) {
  const auto plan = plan_for(builtin_ufs_scheme());
  ASSERT_TRUE(plan) << plan.error();
  // Worked through the notes: a unit is 512 B × 1024 × 8 = 4 MiB, and 268435456 × 512 B = 128 GiB
  // = 32768 units. Each enhanced1 LU costs three units per 4 MiB (16 MiB is 12 units, 128 MiB is
  // 96), so LU 0 keeps 32768 − 120 = 32648. A shared buffer that preserves user space takes none
  // of these units.
  EXPECT_EQ(plan->notes, (std::vector<std::string>{
                             "allocation unit 4.0 MiB, 32768 units total (128.0 GiB)",
                             "  qTotalRawDeviceCapacity 268435456 x 512 B, dSegmentSize 1024, bAllocationUnitSize 8",
                             "WriteBooster: shared buffer of 2.0 GiB (512 units, user space preserved)",
                             "LU 0 system    127.5 GiB  32648 units, normal",
                             "LU 1 u-boot-a   16.0 MiB  12 units, enhanced1, boot LU A",
                             "LU 2 u-boot-b   16.0 MiB  12 units, enhanced1, boot LU B",
                             "LU 3 recovery  128.0 MiB  96 units, enhanced1",
                             "allocating 32768 of 32768 units",
                             "  enhanced1 120 of 1024 units the device allows",
                         }));
  // The encoded plan must equal the fixture's already-provisioned descriptor byte for byte, and
  // the plan disables no extra descriptor index.
  EXPECT_EQ(plan->descriptor.bytes, config_descriptor_bytes(builtin_provisioned()));
  EXPECT_EQ(plan->active_boot_lu, 1);
  EXPECT_TRUE(plan->disable.empty());
}

// LU 0 has no size, so it takes whatever units are left. LU 5 gets the fixed size, and no boot LU
// is active.
std::string one_fixed(std::string_view memory_type, std::uint64_t mib) {
  return fmt::format(
      "active_boot_lu = \"none\"\n[[lu]]\nid = 0\nmemory_type = \"normal\"\n[[lu]]\nid = 5\nmemory_type = "
      "\"{}\"\nsize_mib = {}\n",
      memory_type, mib);
}

TEST(Plan, FixedSizesRoundUpToWholeUnits) {
  struct Case {
    std::string_view type;
    std::uint64_t mib;
    std::uint32_t units;
  };
  // Normal sizes round mib/4 up. Enhanced1 costs three units per 4 MiB, so mib*3/4 is rounded up:
  // 5 MiB is 3.75, which becomes 4 units.
  const Case cases[] = {{"normal", 2, 1},    {"normal", 4, 1},    {"normal", 5, 2},
                        {"enhanced1", 2, 2}, {"enhanced1", 4, 3}, {"enhanced1", 5, 4}};
  for (const Case& c : cases) {
    const auto plan = plan_for(test::scheme_of(one_fixed(c.type, c.mib)));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->descriptor.unit(5).num_alloc_units, c.units) << c.type << " " << c.mib;
    // Whatever LU 5 takes comes straight out of LU 0.
    EXPECT_EQ(plan->descriptor.unit(0).num_alloc_units, 32768 - c.units);
  }
}

TEST(Plan, Room) {
  // Fixed LUs that take every unit leave nothing for the remaining one.
  auto plan = plan_for(test::scheme_of(one_fixed("normal", 32768 * 4)));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "the scheme's fixed logical units need 32768 allocation units but the device only has 32768");

  // 4 GiB is 1024 units: one unit less fails, exactly 4 GiB passes.
  plan = plan_for(test::scheme_of(one_fixed("normal", (32768 - 1023) * 4)));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "LU 0 would be left with only 4.0 GiB, less than the 4.0 GiB an install needs");
  plan = plan_for(test::scheme_of(one_fixed("normal", (32768 - 1024) * 4)));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->descriptor.unit(0).num_alloc_units, 1024u);
}

TEST(Plan, EnormousSizesFailTheRoomCheckInsteadOfWrapping) {
  // 2^54 MiB is 2^74 bytes: wrapped to 64 bits it would be 0 units.
  auto plan = plan_for(test::scheme_of(one_fixed("normal", std::uint64_t{1} << 54)));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(),
            "the scheme's fixed logical units need 4503599627370496 allocation units but the device only has 32768");
  // Even a wide count cannot hold this enhanced1 cost. Only the start of the message is checked,
  // because the exact number is not the point.
  plan = plan_for(test::scheme_of(one_fixed("enhanced1", UINT64_MAX >> 1)));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().starts_with("the scheme's fixed logical units need ")) << plan.error();

  // A WriteBooster size of 2^44 MiB (2^64 bytes) is capped at the maximum.
  const auto wb = plan_for(test::scheme_of(one_fixed("normal", 4) + "[writebooster]\nsize = 17592186044416\n"));
  ASSERT_TRUE(wb) << wb.error();
  EXPECT_EQ(wb->notes[2], "WriteBooster: shared buffer of 2.0 GiB (512 units, user space preserved)");
}

TEST(Plan, UnitCountAboveThirtyTwoBitsOverflows) {
  GeometrySpec spec;
  // A one-segment unit over 2^33 raw blocks gives more than 2^32 units. The enhanced1 factor and
  // ceiling are changed so that LU 0's count is the first check to fail.
  spec.alloc_unit_size = 1;
  spec.segment_size = 1;
  spec.total_raw_capacity = std::uint64_t{1} << 33;
  spec.capacity_factors[3] = 0x0100;
  spec.max_alloc_units[3] = UINT32_MAX;
  const auto plan = plan_for(builtin_ufs_scheme(), spec);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "LU 0: allocation unit count overflows");
}

TEST(Plan, MemoryTypesAndCeilings) {
  GeometrySpec no_enhanced;
  // Only bit 0 of the memory-type mask is set, so enhanced1 is unsupported. LU 1 is the first
  // enhanced1 LU the check reaches.
  no_enhanced.supported_memory_types = 0x0001;
  EXPECT_EQ(plan_for(builtin_ufs_scheme(), no_enhanced).error(),
            "LU 1: the device does not support the enhanced1 memory type");

  GeometrySpec low_ceiling;
  // The builtin's enhanced1 LUs need 12 + 12 + 96 = 120 units.
  low_ceiling.max_alloc_units[3] = 119;
  EXPECT_EQ(plan_for(builtin_ufs_scheme(), low_ceiling).error(),
            "the scheme needs 120 enhanced1 allocation units but the device allows at most 119");
  low_ceiling.max_alloc_units[3] = 120;  // exactly the ceiling fits
  const auto at_ceiling = plan_for(builtin_ufs_scheme(), low_ceiling);
  ASSERT_TRUE(at_ceiling) << at_ceiling.error();
  EXPECT_EQ(at_ceiling->notes.back(), "  enhanced1 120 of 120 units the device allows");

  GeometrySpec zero_factor;
  zero_factor.capacity_factors[3] = 0x00C0;
  // The error calls this factor zero, so planning stops before sizing any enhanced1 LU.
  EXPECT_EQ(plan_for(builtin_ufs_scheme(), zero_factor).error(),
            "device reports a zero enhanced1 capacity adjustment factor");

  // The remaining LU counts against its own type's ceiling.
  GeometrySpec all_enhanced;
  all_enhanced.max_alloc_units[3] = 2000;
  const auto plan = plan_for(
      test::scheme_of("active_boot_lu = \"none\"\n[[lu]]\nid = 0\nmemory_type = \"enhanced1\"\n"), all_enhanced);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "the scheme needs 32768 enhanced1 allocation units but the device allows at most 2000");
}

TEST(Plan, WriteBoosterChargedAgainstUserCapacity) {
  GeometrySpec spec;
  spec.wb_reduction_types = 0;
  spec.wb_capacity_factor = 3;
  // With no reduction types and a factor of 3, the 512-unit buffer costs 1536 raw units. Those
  // units are taken from LU 0 along with the 120 enhanced1 units.
  const auto plan = plan_for(builtin_ufs_scheme(), spec);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->notes[2], "WriteBooster: shared buffer of 2.0 GiB (512 units, charged against user capacity)");
  EXPECT_EQ(plan->descriptor.unit(0).num_alloc_units, 32768u - 120 - 1536);
  // 31232 is 32768 − 1536. The 120 enhanced1 units are part of the allocated count.
  EXPECT_EQ(plan->notes[7], "allocating 31232 of 32768 units, 1536 of them to the WriteBooster buffer");
  // Byte 16 is the user-space preservation flag and bytes 18 to 21 hold the shared buffer size.
  // The comparison messages in BlankDevice name both fields.
  EXPECT_EQ(plan->descriptor.byte(16), 0);
  EXPECT_EQ(plan->descriptor.be32(18), 512u);
}

TEST(Plan, WriteBoosterPreservedWithReductionTypeTwo) {
  GeometrySpec spec;
  spec.wb_reduction_types = 2;
  spec.wb_capacity_factor = 3;
  const auto plan = plan_for(builtin_ufs_scheme(), spec);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->notes[2], "WriteBooster: shared buffer of 2.0 GiB (512 units, user space preserved)");
  // Reduction type 2 keeps user space even with the same factor, and byte 16 records that.
  EXPECT_EQ(plan->descriptor.byte(16), 1);
}

TEST(Plan, WriteBoosterBufferTypes) {
  const std::string scheme_lu = "active_boot_lu = \"none\"\n[writebooster]\ntype = \"LU\"\n";
  struct Case {
    std::string scheme;
    std::uint8_t buffer_types;
    std::uint8_t unit_len;
    std::string note;
    std::uint32_t lu0_units;  // the dedicated buffer goes to LU 0
    std::uint8_t type_byte;
  };
  const std::string builtin(BUILTIN_UFS_SCHEME);
  // A buffer-type mask of 1 or 2 selects shared and 0 selects dedicated. The 0x10 unit layout
  // allows no dedicated buffer, so mask 0 disables WriteBooster while mask 2 still falls back to
  // shared. Byte 17 records 1 for shared and 0 otherwise.
  const Case cases[] = {
      {scheme_lu + "[[lu]]\nid = 0\nmemory_type = \"normal\"\n", 1, 0x1A,
       "WriteBooster: shared buffer of 2.0 GiB (512 units, user space preserved)", 0, 1},
      {scheme_lu + "[[lu]]\nid = 0\nmemory_type = \"normal\"\n", 0, 0x1A,
       "WriteBooster: dedicated buffer of 2.0 GiB (512 units, user space preserved)", 512, 0},
      {scheme_lu + "[[lu]]\nid = 0\nmemory_type = \"normal\"\n", 2, 0x10,
       "WriteBooster: shared buffer of 2.0 GiB (512 units, user space preserved)", 0, 1},
      {builtin, 0, 0x1A, "WriteBooster: dedicated buffer of 2.0 GiB (512 units, user space preserved)", 512, 0},
      {builtin, 0, 0x10, "WriteBooster: no supported buffer type, disabled", 0, 0},
  };
  for (const Case& c : cases) {
    GeometrySpec spec;
    spec.wb_buffer_types = c.buffer_types;
    // Each case changes only the buffer-type mask and the unit record length.
    const auto plan = plan_for(test::scheme_of(c.scheme), spec, DeviceInfo{0x100, 0x16, c.unit_len});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->notes[2], c.note);
    EXPECT_EQ(plan->descriptor.unit(0).wb_alloc_units, c.lu0_units) << c.note;
    EXPECT_EQ(plan->descriptor.byte(17), c.type_byte) << c.note;
    // Whatever the case, LUs 1 to 7 never get dedicated units.
    for (std::size_t i = 1; i < 8; ++i)
      EXPECT_EQ(plan->descriptor.unit(i).wb_alloc_units, 0u);
  }
  // A dedicated buffer that no LU qualifies for gets no units.
  GeometrySpec spec;
  spec.wb_buffer_types = 0;
  const auto boot_only =
      plan_for(test::scheme_of("[[lu]]\nid = 0\nmemory_type = \"normal\"\nboot_lun = \"A\"\n"), spec);
  ASSERT_TRUE(boot_only) << boot_only.error();
  EXPECT_EQ(boot_only->descriptor.unit(0).wb_alloc_units, 0u);
}

TEST(Plan, WriteBoosterSizes) {
  const std::string lu0 = "[[lu]]\nid = 0\nmemory_type = \"normal\"\n";
  const auto wb = [&](std::string_view size) {
    return "active_boot_lu = \"none\"\n[writebooster]\nsize = " + std::string(size) + "\n" + lu0;
  };
  // A size of 0 turns the buffer off. 5 MiB rounds up to two 4 MiB units.
  EXPECT_EQ(plan_for(test::scheme_of(wb("0")))->notes[2], "WriteBooster: disabled by the scheme");
  EXPECT_EQ(plan_for(test::scheme_of(wb("5")))->notes[2],
            "WriteBooster: shared buffer of 8.0 MiB (2 units, user space preserved)");
  // The word max matches in any case and gives the device maximum of 512 units. A quoted number is
  // not read as MiB.
  EXPECT_EQ(plan_for(test::scheme_of(wb("\"MaX\"")))->descriptor.be32(18), 512u);
  EXPECT_EQ(plan_for(test::scheme_of(wb("\"64\""))).error(),
            "unknown writebooster size \"64\" (\"max\" or a number of MiB)");
  // Without WriteBooster support a bad size text never matters.
  const auto unsupported = plan_for(test::scheme_of(wb("\"lots\"")), {}, DeviceInfo{0, 0x16, 0x1A});
  ASSERT_TRUE(unsupported) << unsupported.error();
  EXPECT_EQ(unsupported->notes[2], "WriteBooster: not supported by this device");
  EXPECT_EQ(unsupported->descriptor.byte(17), 0);
  GeometrySpec no_buffer;
  no_buffer.wb_max_alloc_units = 0;
  EXPECT_EQ(plan_for(test::scheme_of(wb("\"lots\"")), no_buffer)->notes[2],
            "WriteBooster: not supported by this device");
}

TEST(Plan, SchemeValuesReachTheDescriptor) {
  // Boolean and named values become their byte codes. A 16384-byte block is stored as its exponent
  // 14, and byte 3 takes the boot_enable value.
  const auto plan = plan_for(
      test::scheme_of("boot_enable = false\nactive_boot_lu = \"none\"\n"
                      "[[lu]]\nid = 0\nmemory_type = \"normal\"\ndata_reliability = false\nprovisioning = \"thick\"\n"
                      "logical_block_size = 16384\n"));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->descriptor.byte(3), 0);
  EXPECT_EQ(plan->active_boot_lu, 0);
  const UnitConfig unit = plan->descriptor.unit(0);
  EXPECT_EQ(unit.data_reliability, 0);
  EXPECT_EQ(unit.provisioning_type, 0);
  EXPECT_EQ(unit.logical_block_size, 14);
  EXPECT_EQ(unit.enable, 1);
  EXPECT_EQ(unit.write_protect, 0);
  // LUs that the scheme does not name stay all zero, which leaves them disabled.
  for (std::size_t i = 1; i < 8; ++i)
    EXPECT_EQ(plan->descriptor.unit(i), UnitConfig{});
}

// ---- comparison ----

ConfigDescriptor descriptor_of(const test::ConfigSpec& spec) {
  // Descriptors are decoded with the default device info, so their layout matches the plans built
  // above.
  return ConfigDescriptor::from_bytes(config_descriptor_bytes(spec), test::default_info()).value();
}

ProvisioningPlan builtin_plan() {
  return plan_for(builtin_ufs_scheme()).value();
}

TEST(BootLuName, NamesOnlyTheTwoBootUnits) {
  EXPECT_EQ(boot_lu_name(1), "A");
  EXPECT_EQ(boot_lu_name(2), "B");
  EXPECT_EQ(boot_lu_name(0), "none");
  EXPECT_EQ(boot_lu_name(3), "none");
  EXPECT_EQ(boot_lu_name(255), "none");
  // Only 1 and 2 are named, and any other value, even one above a byte, reads as none.
  EXPECT_EQ(boot_lu_name(0x101), "none");
}

TEST(Compare, BlankDevice) {
  test::ConfigSpec blank;
  blank.boot_enable = 0;
  blank.init_power_mode = 0;
  blank.high_priority_lun = 0;
  // The third argument is the active boot LU read from the device. The fourth lists the descriptor
  // indexes above LU 7 that have enabled units. Mismatches on the boot settings and units come
  // first, then the WriteBooster and header notes.
  const auto differences = compare_configuration(builtin_plan(), descriptor_of(blank), 0, {});
  EXPECT_EQ(differences, (std::vector<Difference>{
                             {"the boot feature (bBootEnable) is 0, want 1", true, true},
                             {"the active boot LU (bBootLunEn) is none, want A or B", true, false},
                             {"LU 0 is absent, want it enabled", true, true},
                             {"LU 1 is absent, want it enabled", true, true},
                             {"LU 2 is absent, want it enabled", true, true},
                             {"LU 3 is absent, want it enabled", true, true},
                             {"the WriteBooster buffer type is 0, want 1", false, true},
                             {"the shared WriteBooster size in allocation units is 0, want 512", false, true},
                             {"WriteBooster user-space preservation is 0, want 1", false, true},
                             {"the initial power mode is 0, want 1", false, true},
                             {"the high priority LUN is 0, want 127", false, true},
                         }));
}

TEST(Compare, EitherBootLuOfThePairIsAccepted) {
  const ConfigDescriptor current = descriptor_of(builtin_provisioned());
  // The plan asks for LU A, but since A and B form a pair, either one matches fully.
  for (std::uint8_t active : {1, 2})
    EXPECT_TRUE(compare_configuration(builtin_plan(), current, active, {}).empty());
  EXPECT_EQ(compare_configuration(builtin_plan(), current, 0, {}),
            (std::vector<Difference>{{"the active boot LU (bBootLunEn) is none, want A or B", true, false}}));
  // Any value that names no boot LU, 7 included, prints as none and is the only difference.
  EXPECT_EQ(compare_configuration(builtin_plan(), current, 7, {}),
            (std::vector<Difference>{{"the active boot LU (bBootLunEn) is none, want A or B", true, false}}));
}

TEST(Compare, WithoutBootLusThePlanValueAloneIsAccepted) {
  // With active_boot_lu set to off the plan wants 0, so only 0 is accepted and any boot LU is
  // reported.
  const auto plan = plan_for(test::scheme_of("active_boot_lu = \"off\"\n[[lu]]\nid = 0\nmemory_type = \"normal\"\n"));
  ASSERT_TRUE(plan);
  const ConfigDescriptor current = descriptor_of({.units = {test::UnitSpec{.num_alloc_units = 32768}}});
  const auto mismatches = [&](std::uint8_t active) {
    auto all = compare_configuration(*plan, current, active, {});
    // Only differences that count as mismatches are kept. Entries that are reported only could
    // differ for this bare descriptor.
    std::erase_if(all, [](const Difference& d) { return !d.mismatch; });
    return all;
  };
  EXPECT_EQ(mismatches(0), std::vector<Difference>{});
  EXPECT_EQ(mismatches(1), (std::vector<Difference>{{"the active boot LU (bBootLunEn) is A, want none", true, false}}));
}

TEST(Compare, UnitFieldsInOrderWithTheirWeight) {
  test::ConfigSpec spec = builtin_provisioned();
  // Memory type, boot flag, size and block size count as mismatches. Write protection,
  // reliability, provisioning and WriteBooster units are reported only. Within an LU the fields
  // keep this order.
  spec.units[1]->memory_type = 4;
  spec.units[1]->boot_lun_id = 0;
  spec.units[1]->num_alloc_units = 13;
  spec.units[1]->logical_block_size = 64;  // a device exponent that 64 bits cannot shift by
  spec.units[1]->write_protect = 1;
  spec.units[1]->data_reliability = 0;
  spec.units[1]->provisioning_type = 3;
  spec.units[1]->wb_alloc_units = 9;
  spec.units[2]->memory_type = 0x42;
  // Any enabled LU that the plan does not use is reported as present.
  spec.units[4] = test::UnitSpec{.num_alloc_units = 1};
  const auto differences = compare_configuration(builtin_plan(), descriptor_of(spec), 1, {});
  EXPECT_EQ(differences, (std::vector<Difference>{
                             {"LU 1 memory type is enhanced2, want enhanced1", true, true},
                             {"LU 1 boot flag is not bootable, want boot LU A", true, true},
                             {"LU 1 size in allocation units is 13, want 12", true, true},
                             {"LU 1 logical block size is 2^64, want 4096", true, true},
                             {"LU 1 write protection is 1, want 0", false, true},
                             {"LU 1 data reliability is 0, want 1", false, true},
                             {"LU 1 provisioning type is 3, want 2", false, true},
                             {"LU 1 WriteBooster units is 9, want 0", false, true},
                             {"LU 2 memory type is unknown, want enhanced1", true, true},
                             {"LU 4 is enabled, want it absent", true, true},
                         }));
}

TEST(Compare, HeaderNotesAndUnitsAboveSeven) {
  test::ConfigSpec spec = builtin_provisioned();
  spec.descr_access_en = 1;
  spec.secure_removal_type = 2;
  spec.init_active_icc_level = 3;
  spec.periodic_rtc_update = 0x0102;
  // The listed indexes become mismatches, one per index, ahead of the header fields. Those fields
  // are reported only, with 0x0102 shown in decimal as 258.
  const auto differences = compare_configuration(builtin_plan(), descriptor_of(spec), 2, {1, 3});
  EXPECT_EQ(differences, (std::vector<Difference>{
                             {"logical units above LU 7 are enabled (descriptor index 1)", true, true},
                             {"logical units above LU 7 are enabled (descriptor index 3)", true, true},
                             {"descriptor access after boot is 1, want 0", false, true},
                             {"the secure removal type is 2, want 0", false, true},
                             {"the initial active ICC level is 3, want 0", false, true},
                             {"the periodic RTC update is 258, want 0", false, true},
                         }));
}

// ---- reading a device ----

class ReadProvisioning : public ::testing::Test {
 protected:
  // An empty file stands for the node under the temporary root, and the simulated device answers
  // queries made at that path. Removing the file makes the open fail.
  void SetUp() override {
    root_dir.write("dev/bsg/ufs-bsg0", "");
    device = test::SimulatedUfsDevice::blank();
    nodes.add("/dev/bsg/ufs-bsg0", device);
  }
  void TearDown() override {
    // The device must have refused nothing, and reading must have issued no writes.
    EXPECT_EQ(device->violations(), std::vector<std::string>{});
    EXPECT_EQ(device->write_count(), 0u);  // reading never writes
  }

  // The device is read against the built-in scheme, and the label passed here comes back as
  // scheme_source.
  Result<UfsProvisioning> read() const {
    return UfsDevice{"/dev/bsg/ufs-bsg0", "BRANNIX SIM", "/dev/sda", 0}.read_provisioning(builtin_ufs_scheme(),
                                                                                          "built-in default");
  }

  using Query = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t>;
  // Each journal entry is reduced to opcode, idn, index and length so that sequences compare as
  // plain tuples.
  std::vector<Query> queries() const {
    std::vector<Query> out;
    for (const auto& q : device->journal())
      out.emplace_back(q.opcode, q.idn, q.index, q.length);
    return out;
  }

  // A fresh device in place of the current one, which must have seen
  // nothing it would refuse.
  void next_device(const GeometrySpec& spec = {}) {
    EXPECT_EQ(device->violations(), std::vector<std::string>{});
    device = test::SimulatedUfsDevice::blank(spec);
    nodes.add("/dev/bsg/ufs-bsg0", device);
  }

  test::TempDir root_dir;
  // This member is declared after root_dir because it is built from root_dir's path, and members
  // are built in declaration order.
  ScopedHostRoot root{root_dir.str()};
  test::SimulatedBsgNodes nodes;
  std::shared_ptr<test::SimulatedUfsDevice> device;
};

TEST_F(ReadProvisioning, QueriesInOrder) {
  device->set_config_descriptor(0, config_descriptor_bytes(builtin_provisioned()));
  device->set_attribute(0x00, 2);
  device->set_flag_value(0x02, true);
  const auto report = read();
  ASSERT_TRUE(report) << report.error();
  // Each descriptor is read twice: first 2 bytes to learn its length, then that full length.
  // Attributes 0x00 and 0x0B and flags 0x03 and 0x02 follow.
  EXPECT_EQ(queries(), (std::vector<Query>{{1, 0x00, 0, 2},
                                           {1, 0x00, 0, 0x59},
                                           {1, 0x07, 0, 2},
                                           {1, 0x07, 0, 0x57},
                                           {1, 0x01, 0, 2},
                                           {1, 0x01, 0, 230},
                                           {3, 0x00, 0, 0},
                                           {3, 0x0B, 0, 0},
                                           {5, 0x03, 0, 0},
                                           {5, 0x02, 0, 0}}));
  EXPECT_TRUE(report->matches());
  EXPECT_TRUE(report->differences.empty());
  EXPECT_EQ(report->scheme_source, "built-in default");
  EXPECT_EQ(report->device.block_device, "/dev/sda");
  // Attribute 0x00 gives the active boot LU, and flag 0x02 is the permanent write protection.
  EXPECT_EQ(report->active_boot_lu, 2);
  EXPECT_EQ(report->boot_enable, 1);
  EXPECT_FALSE(report->locked);
  EXPECT_TRUE(report->permanent_write_protect);
  EXPECT_FALSE(report->power_on_write_protect);
  EXPECT_EQ(report->units[0].num_alloc_units, 32648u);
  EXPECT_EQ(report->units[4], UnitConfig{});
  EXPECT_EQ(report->plan.descriptor.bytes, config_descriptor_bytes(builtin_provisioned()));
  EXPECT_EQ(report->geometry.total_units(), 32768u);
}

TEST_F(ReadProvisioning, ThirtyTwoLuDeviceRemembersIndexesWithEnabledUnits) {
  GeometrySpec spec;
  spec.max_number_lu = 1;
  next_device(spec);
  // Index 1 is left unset, so only index 2 enables a unit, LU 5 of its block.
  device->set_config_descriptor(0, config_descriptor_bytes(builtin_provisioned()));
  device->set_attribute(0x00, 1);
  test::ConfigSpec extra;
  extra.conf_desc_continue = 1;
  extra.units[5] = test::UnitSpec{.num_alloc_units = 3};
  device->set_config_descriptor(2, config_descriptor_bytes(extra));
  // Index 3 cannot be read: skipped silently.
  device->add_fault({.opcode = 1, .idn = 0x01, .index = 3, .response = 0xFC});
  const auto report = read();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->differences,
            (std::vector<Difference>{{"logical units above LU 7 are enabled (descriptor index 2)", true, true}}));
  // The plan gains one disable entry for index 2. Its bytes are a blank descriptor that keeps the
  // continue flag.
  ASSERT_EQ(report->plan.disable.size(), 1u);
  EXPECT_EQ(report->plan.disable[0].first, 2);
  test::ConfigSpec blank_continue;
  blank_continue.conf_desc_continue = 1;
  blank_continue.boot_enable = 0;
  blank_continue.init_power_mode = 0;
  blank_continue.high_priority_lun = 0;
  EXPECT_EQ(report->plan.disable[0].second.bytes, config_descriptor_bytes(blank_continue));
  const auto q = queries();
  // Indexes 1 and 2 each cost a header read and a full read. Index 3 fails on its header and is
  // not retried.
  ASSERT_EQ(q.size(), 10u + 2 + 2 + 1);  // the refused index 3 is asked once
  EXPECT_EQ(q[10], (Query{1, 0x01, 1, 2}));
  EXPECT_EQ(q[12], (Query{1, 0x01, 2, 2}));
  EXPECT_EQ(q[14], (Query{1, 0x01, 3, 2}));
}

TEST_F(ReadProvisioning, UnreadableProtectionFlagsCountAsClear) {
  device->set_flag_value(0x03, true);
  // A refused response on flag 0x03 and an OS error on flag 0x02 both read as clear, even though
  // flag 0x03 is set. Attribute 0x0B reports the descriptor lock.
  device->add_fault({.opcode = 5, .idn = 0x03, .response = 0xF6});
  device->add_fault({.opcode = 5, .idn = 0x02, .os_error = EIO});
  device->set_attribute(0x0B, 1);
  const auto report = read();
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->power_on_write_protect);
  EXPECT_FALSE(report->permanent_write_protect);
  EXPECT_TRUE(report->locked);
  // A blank device has no enabled units, so it cannot match the plan.
  EXPECT_FALSE(report->has_units());
  EXPECT_FALSE(report->matches());
}

TEST_F(ReadProvisioning, FirstFailingStepIsTheError) {
  device->add_fault({.opcode = 1, .idn = 0x07, .os_error = EIO});
  EXPECT_EQ(read().error(), "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0]: Input/output error (os error 5)");

  next_device();
  device->add_fault({.opcode = 3, .idn = 0x0B, .result = -5});
  EXPECT_EQ(read().error(), "/dev/bsg/ufs-bsg0: query 0x03 idn 0x0b[0] failed, result -5");

  next_device();
  device->set_config_descriptor(0, Bytes{100, 1});
  // bLength 100, of which the device sends 2: the rest reads as 0.
  EXPECT_EQ(read().error(), "configuration descriptor is 100 bytes, expected 230");

  next_device();
  device->set_device_descriptor(test::device_descriptor_bytes(0x16, 0x08));
  EXPECT_EQ(read().error(),
            "device reports an unusable configuration-descriptor layout (bUD0BaseOffset 0x16, bUDConfigPLength 0x08)");

  GeometrySpec tiny;
  // 8192 blocks is one 4 MiB unit, so this device has 200 units. The builtin's enhanced1 LUs take
  // 120, leaving 80 units, or 320 MiB, for LU 0.
  tiny.total_raw_capacity = 8192 * 200;
  next_device(tiny);
  EXPECT_EQ(read().error(), "LU 0 would be left with only 320.0 MiB, less than the 4.0 GiB an install needs");

  std::filesystem::remove(root_dir / "dev/bsg/ufs-bsg0");
  EXPECT_EQ(read().error(), "open /dev/bsg/ufs-bsg0: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brannix
