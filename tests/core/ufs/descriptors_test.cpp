/*
 * Tests for parsing the UFS device and geometry descriptors and for reading and writing the
 * configuration descriptor. Each parser gets bytes built by the simulator helpers, or cut or
 * edited copies of them. The tests check decoded fields, refusal messages and the values derived
 * from them. The ConfigDescriptor tests take their section layout from a DeviceInfo made by
 * `layout`. They check that unit sections written with set_unit, set_header and the Write Booster
 * setters read back byte for byte, and that reads past the end yield zero.
 */
#include "core/ufs/descriptors.hpp"

#include <gtest/gtest.h>

#include "support/ufs_simulator.hpp"

namespace brannix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0x100 in extended_features is enough here for supports_write_booster to report true.
TEST(DeviceDescriptor, LayoutAndFeatures) {
  const auto info = parse_device_descriptor(test::device_descriptor_bytes(0x16, 0x1A, 0x00000100, 0x59));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->unit_base, 0x16);
  EXPECT_EQ(info->unit_len, 0x1A);
  EXPECT_EQ(info->extended_features, 0x100u);
  EXPECT_TRUE(info->supports_write_booster());
}

TEST(DeviceDescriptor, ShortDescriptorHasNoFeatures) {
  // 82 bytes: dExtendedUFSFeaturesSupport would end at byte 83.
  Bytes bytes = test::device_descriptor_bytes(0x16, 0x1A, 0x100, 0x59);
  // At 82 bytes the features word is missing, so the parse still succeeds and the features read as
  // 0.
  bytes.resize(82);
  const auto info = parse_device_descriptor(bytes);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->extended_features, 0u);
  EXPECT_FALSE(info->supports_write_booster());
}

TEST(DeviceDescriptor, Refusals) {
  // Bytes, base and length are each checked: 27 bytes is too short, base 0x0F is refused, and a
  // zero section length is refused. Offsets appear in the message as two-digit hex.
  EXPECT_EQ(parse_device_descriptor(Bytes(27, 0x20)).error(), "device descriptor is only 27 bytes");
  EXPECT_EQ(parse_device_descriptor(test::device_descriptor_bytes(0x0F, 0x1A)).error(),
            "device reports an unusable configuration-descriptor layout (bUD0BaseOffset 0x0f, bUDConfigPLength 0x1a)");
  EXPECT_EQ(parse_device_descriptor(test::device_descriptor_bytes(0x16, 0x00)).error(),
            "device reports an unusable configuration-descriptor layout (bUD0BaseOffset 0x16, bUDConfigPLength 0x00)");
}

TEST(GeometryDescriptor, Fields) {
  test::GeometrySpec spec;
  spec.max_number_lu = 1;
  spec.max_alloc_units = {0, 11, 12, 13, 14, 15, 16};
  spec.capacity_factors = {0, 0x0100, 0x0200, 0x0300, 0x0400, 0x0500, 0x0600};
  spec.supported_memory_types = 0x807F;
  spec.wb_max_alloc_units = 0x01020304;
  spec.wb_capacity_factor = 3;
  spec.wb_reduction_types = 2;
  spec.wb_buffer_types = 1;
  const auto g = parse_geometry_descriptor(test::geometry_descriptor_bytes(spec));
  ASSERT_TRUE(g) << g.error();
  // The derived values follow from the fields. sectors_per_unit is 1024 × 8 = 8192. unit_bytes is
  // 8192 × 512 = 4194304. total_units is 268435456 / 8192 = 32768.
  EXPECT_EQ(g->total_raw_capacity, 268435456u);
  EXPECT_EQ(g->max_number_lu, 1);
  EXPECT_EQ(g->segment_size, 1024u);
  EXPECT_EQ(g->alloc_unit_size, 8);
  EXPECT_EQ(g->supported_memory_types, 0x807F);
  EXPECT_EQ(g->max_alloc_units, (std::array<std::uint32_t, 7>{0, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(g->capacity_factors, (std::array<std::uint16_t, 7>{0, 0x100, 0x200, 0x300, 0x400, 0x500, 0x600}));
  EXPECT_EQ(g->wb_max_alloc_units, 0x01020304u);
  EXPECT_EQ(g->wb_capacity_factor, 3);
  EXPECT_EQ(g->wb_reduction_types, 2);
  EXPECT_EQ(g->wb_buffer_types, 1);
  EXPECT_EQ(g->sectors_per_unit(), 8192u);
  EXPECT_EQ(g->unit_bytes(), 4194304u);
  EXPECT_EQ(g->total_units(), 32768u);
}

TEST(GeometryDescriptor, SixtyFourBytesReadsUpToEnhanced3) {
  test::GeometrySpec spec;
  spec.max_alloc_units = {0, 1, 2, 3, 4, 5, 6};
  spec.capacity_factors = {0, 0x100, 0x100, 0x100, 0x100, 0x500, 0x600};
  // A 64-byte descriptor ends after the enhanced3 entry (index 5), so index 6 and all Write
  // Booster fields stay zero.
  spec.length = 64;
  const auto g = parse_geometry_descriptor(test::geometry_descriptor_bytes(spec));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->max_alloc_units[5], 5u);
  EXPECT_EQ(g->capacity_factors[5], 0x500);
  EXPECT_EQ(g->max_alloc_units[6], 0u);
  EXPECT_EQ(g->capacity_factors[6], 0);
  EXPECT_EQ(g->wb_max_alloc_units, 0u);
  EXPECT_EQ(g->wb_capacity_factor, 0);
  EXPECT_EQ(g->wb_reduction_types, 0);
  EXPECT_EQ(g->wb_buffer_types, 0);
}

TEST(GeometryDescriptor, Refusals) {
  EXPECT_EQ(parse_geometry_descriptor(Bytes(32, 1)).error(), "geometry descriptor is only 32 bytes");
  test::GeometrySpec zero_segment;
  // A zero segment size and a zero allocation unit size give the same message, so either factor of
  // the unit size being zero counts as a zero unit.
  zero_segment.segment_size = 0;
  EXPECT_EQ(parse_geometry_descriptor(test::geometry_descriptor_bytes(zero_segment)).error(),
            "device reports a zero allocation unit size");
  test::GeometrySpec zero_unit;
  zero_unit.alloc_unit_size = 0;
  EXPECT_EQ(parse_geometry_descriptor(test::geometry_descriptor_bytes(zero_unit)).error(),
            "device reports a zero allocation unit size");
}

TEST(GeometryDescriptor, CapacityFactor) {
  Geometry g;
  // The stored factors are fixed point with 256 as one: 0x0180 / 256 = 1.5, which truncates to 1,
  // and 0x0300 gives 3.
  g.capacity_factors = {0, 0x0180, 0x00C0, 0x0300, 0, 0, 0};
  // Memory type 0 gives 1 even though its stored factor is 0. A zero factor for any other type is
  // an error naming that type, and types past 6 are unknown.
  EXPECT_EQ(g.capacity_factor(0), 1u);
  EXPECT_EQ(g.capacity_factor(1), 1u);  // 1.5 rounds down
  EXPECT_EQ(g.capacity_factor(2).error(), "device reports a zero non-persistent capacity adjustment factor");
  EXPECT_EQ(g.capacity_factor(3), 3u);
  EXPECT_EQ(g.capacity_factor(4).error(), "device reports a zero enhanced2 capacity adjustment factor");
  EXPECT_EQ(g.capacity_factor(7).error(), "unknown memory type 0x07");
}

TEST(UnitConfig, CapacityBytes) {
  Geometry g;
  g.segment_size = 1024;
  g.alloc_unit_size = 8;
  g.capacity_factors[3] = 0x0300;
  UnitConfig unit;
  unit.num_alloc_units = 12;
  unit.memory_type = 3;
  // One unit is 1024 × 8 × 512 = 4 MiB, so 12 units are 48 MiB. Dividing by factor 3 gives 16 MiB.
  EXPECT_EQ(unit.capacity_bytes(g), 16u * 1048576);
  // capacity_bytes does not fail on an unknown type as capacity_factor does; it divides by 1.
  unit.memory_type = 0x42;  // unknown: factor 1
  EXPECT_EQ(unit.capacity_bytes(g), 48u * 1048576);
  // Numbers from outside: the product saturates instead of wrapping.
  g.segment_size = 0xFFFFFFFF;
  g.alloc_unit_size = 0xFF;
  unit.num_alloc_units = 0xFFFFFFFF;
  unit.memory_type = 0;
  EXPECT_EQ(unit.capacity_bytes(g), UINT64_MAX);
}

TEST(PowerOfTwo, DeviceExponentsDoNotOverflow) {
  EXPECT_EQ(power_of_two(12), 4096u);
  EXPECT_EQ(power_of_two(63), std::uint64_t{1} << 63);
  EXPECT_EQ(power_of_two(64), std::nullopt);
  EXPECT_EQ(power_of_two(255), std::nullopt);
}

// Builds a DeviceInfo whose first three members are 0, base and len, which is all ConfigDescriptor
// needs from it.
DeviceInfo layout(std::uint8_t base, std::uint8_t len) {
  return DeviceInfo{0, base, len};
}

TEST(ConfigDescriptor, LengthFollowsTheLayout) {
  const DeviceInfo info = layout(0x16, 0x1A);
  // With base 0x16 = 22 and eight sections of 0x1A = 26 bytes, the expected length is 22 + 8 × 26
  // = 230. Shorter input is refused, and longer input is kept whole.
  const auto too_short = ConfigDescriptor::from_bytes(Bytes(229, 0), info);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "configuration descriptor is 229 bytes, expected 230");
  const auto longer = ConfigDescriptor::from_bytes(Bytes(240, 0), info);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->bytes.size(), 240u);

  const ConfigDescriptor blank = ConfigDescriptor::blank(info);
  ASSERT_EQ(blank.bytes.size(), 230u);
  // A blank descriptor carries its own length in byte 0 and 0x01 in byte 1, and every other byte
  // is zero.
  EXPECT_EQ(blank.bytes[0], 230);
  EXPECT_EQ(blank.bytes[1], 0x01);
  EXPECT_TRUE(std::all_of(blank.bytes.begin() + 2, blank.bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(ConfigDescriptor, UnitsReadAtTheirPositions) {
  test::ConfigSpec spec;
  spec.units[0] = test::UnitSpec{.enable = 1,
                                 .boot_lun_id = 0,
                                 .write_protect = 2,
                                 .memory_type = 0,
                                 .num_alloc_units = 0x01020304,
                                 .data_reliability = 1,
                                 .logical_block_size = 12,
                                 .provisioning_type = 3,
                                 .context_capabilities = 0x0506,
                                 .wb_alloc_units = 0x0708090A};
  spec.units[7] = test::UnitSpec{.boot_lun_id = 2, .memory_type = 3, .num_alloc_units = 12};
  const auto descriptor = ConfigDescriptor::from_bytes(test::config_descriptor_bytes(spec), layout(0x16, 0x1A));
  ASSERT_TRUE(descriptor) << descriptor.error();
  const UnitConfig u0 = descriptor->unit(0);
  EXPECT_EQ(u0.enable, 1);
  EXPECT_EQ(u0.write_protect, 2);
  EXPECT_EQ(u0.num_alloc_units, 0x01020304u);
  EXPECT_EQ(u0.logical_block_size, 12);
  EXPECT_EQ(u0.provisioning_type, 3);
  EXPECT_EQ(u0.context_capabilities, 0x0506);
  EXPECT_EQ(u0.wb_alloc_units, 0x0708090Au);
  const UnitConfig u7 = descriptor->unit(7);
  EXPECT_EQ(u7.boot_lun_id, 2);
  EXPECT_EQ(u7.memory_type, 3);
  EXPECT_EQ(u7.num_alloc_units, 12u);
  // A unit whose section is all zero reads as a default UnitConfig.
  EXPECT_EQ(descriptor->unit(1), UnitConfig{});

  // Writing a section and reading it back keeps every field.
  ConfigDescriptor copy = ConfigDescriptor::blank(layout(0x16, 0x1A));
  copy.set_unit(0, u0);
  copy.set_unit(7, u7);
  EXPECT_EQ(copy.unit(0), u0);
  EXPECT_EQ(copy.unit(7), u7);
  // The comparison starts at 0x16 because set_unit writes only the sections; the header of the
  // blank copy is left as blank() made it.
  EXPECT_TRUE(std::equal(copy.bytes.begin() + 0x16, copy.bytes.end(), descriptor->bytes.begin() + 0x16));
}

TEST(ConfigDescriptor, ShortSectionsCarryNoWriteBoosterUnits) {
  test::ConfigSpec spec;
  spec.unit_len = 16;
  spec.units[2] = test::UnitSpec{.num_alloc_units = 7};
  auto bytes = test::config_descriptor_bytes(spec);
  // 0x16 + 2 × 16 = 54 is where section 2 starts when sections are 16 bytes long.
  const std::size_t section2 = 0x16 + 2 * 16;
  // Bytes 22..25 of section 2 would be the start of section 3.
  bytes[section2 + 22] = 0xFF;
  const auto descriptor = ConfigDescriptor::from_bytes(bytes, layout(0x16, 16));
  ASSERT_TRUE(descriptor);
  // wb_alloc_units sits at bytes 22..25 of a section, past a 16-byte section. It is read as 0
  // instead of taken from section 3.
  EXPECT_EQ(descriptor->unit(2).wb_alloc_units, 0u);
  EXPECT_EQ(descriptor->unit(2).num_alloc_units, 7u);

  ConfigDescriptor blank = ConfigDescriptor::blank(layout(0x16, 16));
  UnitConfig unit;
  unit.enable = 1;
  unit.wb_alloc_units = 0xFFFFFFFF;
  blank.set_unit(2, unit);
  // Writing past the section end is skipped, so the 0xFFFFFFFF allocation reaches neither section
  // 3 nor byte 22.
  EXPECT_EQ(blank.bytes[section2 + 16], 0);  // section 3 untouched
  EXPECT_EQ(blank.bytes[section2 + 22], 0);
}

TEST(ConfigDescriptor, HeaderAndWriteBooster) {
  ConfigDescriptor d = ConfigDescriptor::blank(layout(0x16, 0x1A));
  d.set_header(1, 2, 3, 0x7F, 5, 6, 0x0102);
  d.set_shared_write_booster(1, 0x0A0B0C0D);
  // The header bytes 2..10 hold the seven set_header values, with the last value stored big-endian
  // in bytes 9..10. The shared Write Booster call sets bytes 16 and 17 to 1 and stores its
  // allocation big-endian in 18..21.
  EXPECT_EQ(Bytes(d.bytes.begin() + 2, d.bytes.begin() + 22),
            (Bytes{0, 1, 2, 3, 0x7F, 5, 6, 0x01, 0x02, 0, 0, 0, 0, 0, 1, 1, 0x0A, 0x0B, 0x0C, 0x0D}));
  // The dedicated setter zeroes bytes 16..17 and leaves the shared allocation in 18..21 as it was.
  d.set_dedicated_write_booster(0);
  EXPECT_EQ(Bytes(d.bytes.begin() + 16, d.bytes.begin() + 22), (Bytes{0, 0, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(ConfigDescriptor, FieldsBeyondTheEndReadZero) {
  // Built directly rather than through from_bytes, so the 230-byte length check does not apply and
  // the buffer can be 30 bytes.
  ConfigDescriptor d{Bytes(30, 0xFF), 0x16, 0x1A};
  const UnitConfig u = d.unit(0);  // bytes 22..29 lie inside, the rest beyond
  EXPECT_EQ(u.enable, 0xFF);
  // num_alloc_units at bytes 26..29 still fits inside the 30 bytes. Fields that start or end past
  // byte 29 read as 0 as a whole, with no partial bytes; be32(28) shows the same for a four-byte
  // read.
  EXPECT_EQ(u.num_alloc_units, 0xFFFFFFFFu);
  EXPECT_EQ(u.data_reliability, 0);
  EXPECT_EQ(u.context_capabilities, 0);
  EXPECT_EQ(d.unit(5), UnitConfig{});
  EXPECT_EQ(d.be32(28), 0u);
}

}  // namespace
}  // namespace brannix
