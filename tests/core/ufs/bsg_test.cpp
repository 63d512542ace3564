/*
 * Drives BsgHandle against a simulated UFS device through the device's channel. Tests check the
 * exact request bytes recorded in the simulator's journal, the decoding of reply bytes, the error
 * text for each failure kind, and the sg_io_v4 header handed to the channel. The fixture's
 * TearDown fails a test whenever the simulator logged a protocol violation. A test that replaces
 * the device must therefore take a new handle afterwards, and must leave a device without
 * violations. The last tests open real files to check the ioctl and open error messages.
 */
#include "core/ufs/bsg.hpp"

#include <cerrno>
#include <cstring>
#include <linux/bsg.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/emulation.hpp"
#include "support/temp_dir.hpp"
#include "support/ufs_simulator.hpp"

namespace brannix {
namespace {

using test::QueryFault;
using test::SimulatedUfsDevice;

// Used only as the name in error messages while the simulated channel is in use; every expected
// message begins with it.
constexpr const char* node = "/dev/bsg/ufs-bsg0";

class BsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank device with a default configuration descriptor at index 0, so descriptor reads and
    // writes of idn 0x01 index 0 have something to act on.
    device = SimulatedUfsDevice::blank();
    device->set_config_descriptor(0, test::config_descriptor_bytes({}));
  }
  // Runs against whichever device the test left in place, so tests that record violations on
  // purpose swap in a fresh device first.
  void TearDown() override { EXPECT_EQ(device->violations(), std::vector<std::string>{}); }

  // Binds a new handle to the current device's channel.
  BsgHandle handle() { return BsgHandle(node, device->channel()); }

  std::shared_ptr<SimulatedUfsDevice> device;
};

using Bytes = std::vector<std::uint8_t>;

Bytes request_bytes(const test::QueryRecord& record) {
  return Bytes(record.request.begin(), record.request.end());
}

// The 36 request bytes: message code 0x16 little-endian, then the UPIU.
Bytes golden(std::uint8_t function, std::uint16_t segment, std::uint8_t opcode, std::uint8_t idn, std::uint8_t index,
             std::uint16_t length, std::uint32_t value) {
  // Byte 0 and byte 4 both hold 0x16; the fields below are offsets into the UPIU that starts at
  // byte 4. Segment, length and value are big-endian. For example, a length of 230 sets b[22] = 0
  // and b[23] = 230.
  Bytes b(36, 0);
  b[0] = 0x16;
  b[4] = 0x16;
  b[4 + 5] = function;
  b[4 + 10] = segment >> 8;
  b[4 + 11] = segment & 0xFF;
  b[4 + 12] = opcode;
  b[4 + 13] = idn;
  b[4 + 14] = index;
  b[4 + 18] = length >> 8;
  b[4 + 19] = length & 0xFF;
  b[4 + 20] = value >> 24;
  b[4 + 21] = (value >> 16) & 0xFF;
  b[4 + 22] = (value >> 8) & 0xFF;
  b[4 + 23] = value & 0xFF;
  return b;
}

TEST_F(BsgTest, SevenOperationsSendTheirGoldenBytes) {
  // Seven calls produce eight requests, because read_descriptor queries twice: first 2 bytes to
  // learn the length, then the full 0x57 bytes the device reported.
  BsgHandle h = handle();
  ASSERT_TRUE(h.read_descriptor(0x07, 0));
  Bytes config = test::config_descriptor_bytes({});
  ASSERT_TRUE(h.write_descriptor(0x01, 0, config));
  ASSERT_TRUE(h.read_attribute(0x0B));
  ASSERT_TRUE(h.write_attribute(0x00, 2));
  ASSERT_TRUE(h.read_flag(0x03));
  ASSERT_TRUE(h.set_flag(0x01, true));
  // Clearing fPermanentWPEn is refused by the device; the request still counts.
  EXPECT_FALSE(h.set_flag(0x02, false));

  const auto journal = device->journal();
  ASSERT_EQ(journal.size(), 8u);
  EXPECT_EQ(request_bytes(journal[0]), golden(0x01, 0, 1, 0x07, 0, 2, 0));
  EXPECT_EQ(request_bytes(journal[1]), golden(0x01, 0, 1, 0x07, 0, 0x57, 0));
  // A write sets function 0x81 and repeats the 230-byte payload size in both the segment and the
  // length field. Reads use function 0x01 and a segment of 0.
  EXPECT_EQ(request_bytes(journal[2]), golden(0x81, 230, 2, 0x01, 0, 230, 0));
  EXPECT_EQ(journal[2].data_out, config);
  EXPECT_EQ(request_bytes(journal[3]), golden(0x01, 0, 3, 0x0B, 0, 0, 0));
  // write_attribute sends its value in the value field and no data segment.
  EXPECT_EQ(request_bytes(journal[4]), golden(0x81, 0, 4, 0x00, 0, 0, 2));
  EXPECT_EQ(request_bytes(journal[5]), golden(0x01, 0, 5, 0x03, 0, 0, 0));
  EXPECT_EQ(request_bytes(journal[6]), golden(0x81, 0, 6, 0x01, 0, 0, 0));
  EXPECT_EQ(request_bytes(journal[7]), golden(0x81, 0, 7, 0x02, 0, 0, 0));
}

TEST_F(BsgTest, AttributeValueIsBigEndianAndFlagIsByte23) {
  device->set_attribute(0x00, 2);
  // Reading 0x01000000 back unchanged shows the byte order is handled the same way on both sides.
  device->set_attribute(0x0B, 0x01000000);
  BsgHandle h = handle();
  EXPECT_EQ(h.read_attribute(0x00), 2u);
  EXPECT_EQ(h.read_attribute(0x0B), 0x01000000u);
  device->set_flag_value(0x02, true);
  EXPECT_EQ(h.read_flag(0x02), true);
  EXPECT_EQ(h.read_flag(0x03), false);
}

TEST(BsgReply, AnyNonZeroByte23IsSet) {
  BsgReply reply{};
  EXPECT_FALSE(reply_flag(reply));
  // Reply index 31 is the only byte reply_flag looks at.
  reply[31] = 0x80;
  EXPECT_TRUE(reply_flag(reply));
  reply[31] = 0;
  reply[30] = 1;  // another value byte does not count
  EXPECT_FALSE(reply_flag(reply));
  // reply_value assembles indices 28 to 31 as a big-endian value.
  reply[28] = 0x12, reply[29] = 0x34, reply[30] = 0x56, reply[31] = 0x78;
  EXPECT_EQ(reply_value(reply), 0x12345678u);
}

TEST_F(BsgTest, ReadDescriptorReturnsWholeDescriptor) {
  BsgHandle h = handle();
  const auto bytes = h.read_descriptor(0x01, 0);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, test::config_descriptor_bytes({}));
}

TEST_F(BsgTest, BytesTheDeviceDoesNotSendStayZero) {
  // The device sends only 200 of the 230 bytes.
  device->limit_sent_bytes(0x01, 200);
  BsgHandle h = handle();
  const auto bytes = h.read_descriptor(0x01, 0);
  ASSERT_TRUE(bytes) << bytes.error();
  // The result keeps the full reported length; the 30 bytes that were not sent stay zero.
  ASSERT_EQ(bytes->size(), 230u);
  const Bytes full = test::config_descriptor_bytes({});
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->begin() + 200, full.begin()));
  EXPECT_TRUE(std::all_of(bytes->begin() + 200, bytes->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BsgTest, ImpossibleLengthStopsAfterTheFirstQuery) {
  // A reported length of 0 or 1 is refused after the 2-byte probe, without a second query. The
  // 0x59 bytes of 0xAA are there only to give the descriptor a body.
  for (std::uint8_t length : {0, 1}) {
    device->clear_journal();
    Bytes descriptor(0x59, 0xAA);
    descriptor[0] = length;
    device->set_device_descriptor(descriptor);
    BsgHandle h = handle();
    const auto bytes = h.read_descriptor(0x00, 0);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), fmt::format("descriptor 0x00[0] reports an impossible length {}", length));
    EXPECT_EQ(device->journal().size(), 1u);
  }
  // A device that sends no bytes at all (found by fuzzing: the simulator
  // then copied from an empty buffer).
  device->set_device_descriptor({});
  BsgHandle h = handle();
  EXPECT_EQ(h.read_descriptor(0x00, 0).error(), "descriptor 0x00[0] reports an impossible length 0");
}

TEST_F(BsgTest, WriteDescriptorPayloadBounds) {
  device->set_config_descriptor(0, Bytes(255, 0));
  Bytes exact(255, 0);
  exact[0] = 255;
  exact[1] = 0x01;
  BsgHandle h = handle();
  // 255 bytes is the largest accepted payload.
  EXPECT_TRUE(h.write_descriptor(0x01, 0, exact));
  EXPECT_EQ(device->config_descriptor(0), exact);

  // Clearing the journal makes the empty check below show that out-of-range payloads are refused
  // before any query is sent.
  device->clear_journal();
  const auto too_long = h.write_descriptor(0x01, 0, Bytes(256, 0));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "descriptor payload of 256 bytes is out of range");
  const auto empty = h.write_descriptor(0x01, 0, Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "descriptor payload of 0 bytes is out of range");
  EXPECT_TRUE(device->journal().empty());
}

TEST_F(BsgTest, QueryFailuresNameNodeOpcodeIdnAndIndex) {
  struct Case {
    QueryFault fault;
    std::string error;
  };
  // An OS error is printed with its system message and number, a nonzero result is printed as
  // "failed", and a device response code is printed by name with its lowercase hex value.
  const Case cases[] = {
      {{.os_error = EIO}, "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0]: Input/output error (os error 5)"},
      {{.result = -22}, "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0] failed, result -22"},
      {{.response = 0xF6},
       "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0] rejected by the device: parameter not readable (0xf6)"},
      {{.response = 0x05}, "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0] rejected by the device: unknown failure (0x05)"},
      {{.response = 0xFF}, "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0] rejected by the device: general failure (0xff)"},
  };
  for (const Case& c : cases) {
    // A fresh device per case, so faults from earlier cases are gone.
    device = SimulatedUfsDevice::blank();
    QueryFault fault = c.fault;
    // Limiting the fault to idn 0x07 lets the read of idn 0x00 below succeed.
    fault.idn = 0x07;
    device->add_fault(fault);
    BsgHandle h = handle();
    const auto bytes = h.read_descriptor(0x07, 0);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.error);
    // The handle stays usable after a failed query.
    EXPECT_TRUE(h.read_descriptor(0x00, 0));
    EXPECT_EQ(device->violations(), std::vector<std::string>{});
  }
}

TEST(BsgResponseNames, EveryCode) {
  const std::pair<std::uint8_t, std::string_view> names[] = {
      {0xF6, "parameter not readable"},
      {0xF7, "parameter not writeable"},
      {0xF8, "parameter already written"},
      {0xF9, "invalid length"},
      {0xFA, "invalid value"},
      {0xFB, "invalid selector"},
      {0xFC, "invalid index"},
      {0xFD, "invalid IDN"},
      {0xFE, "invalid opcode"},
      {0xFF, "general failure"},
      {0x01, "unknown failure"},
      {0xF5, "unknown failure"},
  };
  // Codes outside 0xF6 to 0xFF, such as 0x01 and 0xF5, fall back to "unknown failure".
  for (const auto& [code, name] : names)
    EXPECT_EQ(query_response_name(code), name) << int(code);
}

TEST_F(BsgTest, DeviceRefusalsComeBackAsResponseNames) {
  // While attribute 0x0B is nonzero, the simulator refuses descriptor writes with 0xF7; setting it
  // back to 0 allows them again.
  device->set_attribute(0x0B, 1);
  BsgHandle h = handle();
  const auto locked = h.write_descriptor(0x01, 0, test::config_descriptor_bytes({}));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(),
            "/dev/bsg/ufs-bsg0: query 0x02 idn 0x01[0] rejected by the device: parameter not writeable (0xf7)");
  device->set_attribute(0x0B, 0);
  // The device expects the 230-byte descriptor, so 100 bytes is refused as an invalid length.
  const auto wrong_length = h.write_descriptor(0x01, 0, Bytes(100, 1));
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error(),
            "/dev/bsg/ufs-bsg0: query 0x02 idn 0x01[0] rejected by the device: invalid length (0xf9)");
  // Only index 0 has a configuration descriptor, so index 2 is refused as an invalid index.
  const auto missing = h.read_descriptor(0x01, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/dev/bsg/ufs-bsg0: query 0x01 idn 0x01[2] rejected by the device: invalid index (0xfc)");
}

// A device takes only a configuration it can hold. The default device has
// 32768 units of 4 MiB, normal and enhanced1 (ceiling 1024), and 512 units
// of WriteBooster buffer.
TEST_F(BsgTest, DeviceRefusesConfigurationsItCannotHold) {
  using test::ConfigSpec;
  using test::UnitSpec;
  // what labels a failure, spec builds the descriptor bytes, and taken says whether the device
  // accepts them.
  struct Case {
    const char* what;
    ConfigSpec spec;
    bool taken;
  };
  // Copies each given unit into its slot of a base spec, which is defaulted when none is given.
  const auto with = [](std::initializer_list<std::pair<std::size_t, UnitSpec>> units, ConfigSpec spec = {}) {
    for (const auto& [i, unit] : units)
      spec.units[i] = unit;
    return spec;
  };
  // A shared WriteBooster buffer of 512 units is charged against the 32768 units of user space.
  ConfigSpec shared_buffer;
  shared_buffer.wb_buffer_type = 1;
  shared_buffer.wb_shared_units = 512;
  ConfigSpec too_big_buffer = shared_buffer;
  too_big_buffer.wb_shared_units = 513;
  // Worked case: 32768 normal units plus the 512-unit buffer is 33280, which is refused, while
  // 32256 plus 512 is exactly 32768 and is accepted. A buffer of 513 units is over the 512 maximum
  // on its own.
  const Case cases[] = {
      {"every unit", with({{0, {.num_alloc_units = 32768}}}), true},
      {"one unit too many", with({{0, {.num_alloc_units = 32768}}, {1, {.num_alloc_units = 1}}}), false},
      {"enhanced1 at its ceiling",
       with({{0, {.num_alloc_units = 100}}, {3, {.memory_type = 3, .num_alloc_units = 1024}}}), true},
      {"enhanced1 above its ceiling", with({{3, {.memory_type = 3, .num_alloc_units = 1025}}}), false},
      {"a type the device does not offer", with({{3, {.memory_type = 4, .num_alloc_units = 1}}}), false},
      {"an unknown memory type", with({{3, {.memory_type = 7, .num_alloc_units = 1}}}), false},
      {"boot LU id 3", with({{1, {.boot_lun_id = 3, .num_alloc_units = 1}}}), false},
      {"512-byte blocks", with({{0, {.num_alloc_units = 1, .logical_block_size = 9}}}), false},
      {"provisioning type 1", with({{0, {.num_alloc_units = 1, .provisioning_type = 1}}}), false},
      {"buffer charged against user space", with({{0, {.num_alloc_units = 32768}}}, shared_buffer), false},
      {"buffer charged, rest fits", with({{0, {.num_alloc_units = 32768 - 512}}}, shared_buffer), true},
      {"buffer above the maximum", too_big_buffer, false},
  };
  // Each case uses a fresh device, so an accepted configuration cannot affect later cases.
  for (const Case& c : cases) {
    device = SimulatedUfsDevice::blank();
    BsgHandle h = handle();
    const auto written = h.write_descriptor(0x01, 0, test::config_descriptor_bytes(c.spec));
    if (c.taken) {
      EXPECT_TRUE(written) << c.what << ": " << written.error();
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error(),
                "/dev/bsg/ufs-bsg0: query 0x02 idn 0x01[0] rejected by the device: invalid value (0xfa)")
          << c.what;
    }
    EXPECT_EQ(device->violations(), std::vector<std::string>{}) << c.what;
  }
}

// A transfer length without an address fails as the kernel fails it.
TEST_F(BsgTest, TransferWithoutAddressFaults) {
  // The header is built by hand with din_xfer_len set to 2 and din_xferp left at 0, a pairing
  // BsgHandle never produces.
  BsgRequest request = build_query_request(1, 0x07, 0, 2, 0, false);
  BsgReply reply{};
  sg_io_v4 header{};
  header.guard = 'Q';
  header.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
  header.request_len = request.size();
  header.request = reinterpret_cast<std::uintptr_t>(request.data());
  header.max_response_len = reply.size();
  header.response = reinterpret_cast<std::uintptr_t>(reply.data());
  header.din_xfer_len = 2;
  header.timeout = bsg_query_timeout_ms;
  EXPECT_EQ(device->channel()->sg_io(header), EFAULT);
  EXPECT_EQ(device->violations(), std::vector<std::string>{"transfer length and address disagree"});
  // The violation has been checked, so the device is replaced to keep TearDown's empty-violation
  // check from failing the test.
  device = SimulatedUfsDevice::blank();
}

// Keeps the last header it is given, as the ioctl would see it.
class HeaderChannel final : public BsgChannel {
 public:
  // Returns 0 without touching the reply buffer, so every reply reads as all zero and every query
  // succeeds.
  int sg_io(sg_io_v4& header) override {
    last = header;
    return 0;
  }
  sg_io_v4 last{};
};

// Every header must carry guard 'Q', subprotocol 2, a 36-byte request, a 40-byte reply and a 30000
// ms timeout, with all other fields zero apart from the data transfer fields, which are checked
// per call.
TEST(BsgHeader, AllZeroButTheQueryFields) {
  auto channel = std::make_unique<HeaderChannel>();
  HeaderChannel* seen = channel.get();
  BsgHandle h(node, std::move(channel));
  const auto expect_base = [](const sg_io_v4& got) {
    EXPECT_EQ(got.guard, 'Q');
    EXPECT_EQ(got.protocol, 0u);
    EXPECT_EQ(got.subprotocol, 2u);
    EXPECT_EQ(got.request_len, 36u);
    EXPECT_NE(got.request, 0u);
    EXPECT_EQ(got.max_response_len, 40u);
    EXPECT_NE(got.response, 0u);
    EXPECT_EQ(got.timeout, 30000u);
    sg_io_v4 rest = got;
    // Clears each expected field so the memcmp below proves no other field was set.
    rest.guard = 0, rest.subprotocol = 0, rest.request_len = 0, rest.request = 0, rest.max_response_len = 0,
    rest.response = 0, rest.timeout = 0, rest.din_xfer_len = 0, rest.din_xferp = 0, rest.dout_xfer_len = 0,
    rest.dout_xferp = 0;
    const sg_io_v4 zero{};
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0);
  };

  std::vector<std::uint8_t> buffer(7);
  // A query that reads data points din at the caller's buffer with its length and leaves dout
  // empty.
  ASSERT_TRUE(h.query(1, 0x07, 0, 7, std::span<std::uint8_t>(buffer), 0));
  expect_base(seen->last);
  EXPECT_EQ(seen->last.din_xfer_len, 7u);
  EXPECT_EQ(seen->last.din_xferp, reinterpret_cast<std::uintptr_t>(buffer.data()));
  EXPECT_EQ(seen->last.dout_xfer_len, 0u);

  const std::vector<std::uint8_t> sent(9, 1);
  // A descriptor write points dout at the caller's bytes and leaves din empty.
  ASSERT_TRUE(h.write_descriptor(0x01, 0, sent));
  expect_base(seen->last);
  EXPECT_EQ(seen->last.dout_xfer_len, 9u);
  EXPECT_EQ(seen->last.dout_xferp, reinterpret_cast<std::uintptr_t>(sent.data()));
  EXPECT_EQ(seen->last.din_xfer_len, 0u);

  // Attribute reads move no data in either direction.
  ASSERT_TRUE(h.read_attribute(0x00));
  expect_base(seen->last);
  EXPECT_EQ(seen->last.din_xfer_len, 0u);
  EXPECT_EQ(seen->last.dout_xfer_len, 0u);
  EXPECT_EQ(seen->last.din_xferp, 0u);
  EXPECT_EQ(seen->last.dout_xferp, 0u);
}

// The real node path: the ioctl on something that is not a BSG node, and
// the open errors.
TEST(BsgNode, RegularFileRefusesTheIoctl) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator answers an SG_IO it does not translate itself";
  test::TempDir root;
  // An empty regular file opens, but the SG_IO ioctl on it fails with ENOTTY, which is error 25.
  root.write("dev/bsg/ufs-bsg0", "");
  ScopedHostRoot scoped(root.str());
  auto h = BsgHandle::open("/dev/bsg/ufs-bsg0");
  ASSERT_TRUE(h) << h.error();
  // The handle keeps the logical path, not the path inside the temporary root.
  EXPECT_EQ(h->path, "/dev/bsg/ufs-bsg0");
  const auto bytes = h->read_descriptor(0x07, 0);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "/dev/bsg/ufs-bsg0: query 0x01 idn 0x07[0]: Inappropriate ioctl for device (os error 25)");
}

TEST(BsgNode, OpenErrorsNameTheLogicalPath) {
  test::TempDir root;
  root.mkdir("dev/bsg/ufs-bsg1");
  ScopedHostRoot scoped(root.str());
  const auto missing = BsgHandle::open("/dev/bsg/ufs-bsg0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open /dev/bsg/ufs-bsg0: No such file or directory (os error 2)");
  const auto directory = BsgHandle::open("/dev/bsg/ufs-bsg1");
  ASSERT_FALSE(directory);
  // Opening a directory fails with EISDIR, which is error 21; both messages name the logical path.
  EXPECT_EQ(directory.error(), "open /dev/bsg/ufs-bsg1: Is a directory (os error 21)");
}

TEST(BsgRequestLayout, DataSegmentOnlyForWrites) {
  const BsgRequest read = build_query_request(1, 0x01, 3, 230, 0, false);
  // A read leaves the data segment length at zero while the length field carries 230, and the
  // index 3 goes in byte 14.
  EXPECT_EQ(read[4 + 10], 0);
  EXPECT_EQ(read[4 + 11], 0);
  EXPECT_EQ(read[4 + 18], 0);
  EXPECT_EQ(read[4 + 19], 230);
  EXPECT_EQ(read[4 + 14], 3);
  // For a write, 0x1E6 & 0xFF is 0xE6 (230), and that value appears in both the segment and the
  // length field.
  const BsgRequest write = build_query_request(2, 0x01, 1, 0x1E6 & 0xFF, 0, true);
  EXPECT_EQ(write[4 + 11], 0xE6);
  EXPECT_EQ(write[4 + 19], 0xE6);
}

}  // namespace
}  // namespace brannix
