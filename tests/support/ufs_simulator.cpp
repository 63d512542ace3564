/*
 * Simulates a UFS device behind a BSG node, answering query requests the way the kernel's BSG
 * layer, the UFS driver and the device would judge them. Builders turn specs into descriptor byte
 * images. SimulatedUfsDevice keeps descriptors, attributes and flags under one mutex; process()
 * checks each sg_io_v4 request, records the query in a journal and notes rule breaks as
 * violations, then answer() carries it out. A written configuration descriptor goes into config_
 * and only takes effect (applied_config_, read by applied_lus) once a read finds fDeviceInit
 * cleared after it was set. SimulatedBsgNodes maps node paths to devices and opens channels to
 * them.
 */
#include "support/ufs_simulator.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/bsg.h>

#include <fmt/format.h>

namespace brannix::test {

namespace {

// Writes the low `size` bytes of `value` most significant first, e.g. size 2 and 0x1234 give 0x12
// 0x34; higher bytes are dropped and the vector must already reach offset + size.
void put_be(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size, std::uint64_t value) {
  for (std::size_t i = 0; i < size; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// Reads `size` bytes (at most 8) most significant first, the inverse of put_be.
std::uint64_t get_be(const std::uint8_t* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = (value << 8) | at[i];
  return value;
}

// Descriptor write, attribute write, flag set and flag clear; these count toward writes_ and must
// carry query function 0x81. A flag read (5) can still change state through fDeviceInit but is not
// counted.
bool is_write(std::uint8_t opcode) {
  return opcode == 2 || opcode == 4 || opcode == 6 || opcode == 7;
}

// Holds the device by shared_ptr, so a channel keeps its device alive after the test lets go of
// it.
class SimulatedChannel final : public BsgChannel {
 public:
  explicit SimulatedChannel(std::shared_ptr<SimulatedUfsDevice> device) : device_(std::move(device)) {}
  int sg_io(sg_io_v4& header) override { return device_->process(header); }

 private:
  std::shared_ptr<SimulatedUfsDevice> device_;
};

// Response codes a device gives.
constexpr std::uint8_t not_writeable = 0xF7;
constexpr std::uint8_t invalid_length = 0xF9;
constexpr std::uint8_t invalid_value = 0xFA;
constexpr std::uint8_t invalid_index = 0xFC;
constexpr std::uint8_t invalid_idn = 0xFD;
constexpr std::uint8_t invalid_opcode = 0xFE;

}  // namespace

// The unit base and unit length bytes are written only when the length reaches 0x1B, and the
// extended features only when 0x4F..0x52 fit.
std::vector<std::uint8_t> device_descriptor_bytes(std::uint8_t unit_base, std::uint8_t unit_len,
                                                  std::uint32_t extended_features, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  bytes[0] = static_cast<std::uint8_t>(length);
  bytes[1] = 0x00;
  if (length > 0x1B) {
    bytes[0x1A] = unit_base;
    bytes[0x1B] = unit_len;
  }
  if (length >= 0x53)
    put_be(bytes, 0x4F, 4, extended_features);
  return bytes;
}

// Builds into at least 0x57 bytes so every field fits, then cuts to spec.length, which drops any
// field past it; byte 0 always states spec.length.
std::vector<std::uint8_t> geometry_descriptor_bytes(const GeometrySpec& spec) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(spec.length, 0x57), 0);
  bytes[0] = static_cast<std::uint8_t>(spec.length);
  bytes[1] = 0x07;
  put_be(bytes, 0x04, 8, spec.total_raw_capacity);
  bytes[0x0C] = spec.max_number_lu;
  put_be(bytes, 0x0D, 4, spec.segment_size);
  bytes[0x11] = spec.alloc_unit_size;
  put_be(bytes, 0x1E, 2, spec.supported_memory_types);
  // Per memory type code 1 to 6: 4 bytes of maximum allocation units at the offset, then a 2-byte
  // capacity factor at offset + 4 (type 3: 0x2C and 0x30). Entry 0 is unused.
  constexpr std::size_t offsets[] = {0, 0x20, 0x26, 0x2C, 0x32, 0x38, 0x3E};
  for (std::size_t code = 1; code < 7; ++code) {
    put_be(bytes, offsets[code], 4, spec.max_alloc_units[code]);
    put_be(bytes, offsets[code] + 4, 2, spec.capacity_factors[code]);
  }
  put_be(bytes, 0x4F, 4, spec.wb_max_alloc_units);
  bytes[0x54] = spec.wb_capacity_factor;
  bytes[0x55] = spec.wb_reduction_types;
  bytes[0x56] = spec.wb_buffer_types;
  bytes.resize(spec.length);
  return bytes;
}

std::vector<std::uint8_t> config_descriptor_bytes(const ConfigSpec& spec) {
  // Header plus eight unit sections; the header fields up to byte 21 assume unit_base is at least
  // 22. Units left empty stay zeroed, so their enable byte reads 0.
  const std::size_t length = spec.unit_base + 8u * spec.unit_len;
  std::vector<std::uint8_t> bytes(length, 0);
  bytes[0] = static_cast<std::uint8_t>(length);
  bytes[1] = 0x01;
  bytes[2] = spec.conf_desc_continue;
  bytes[3] = spec.boot_enable;
  bytes[4] = spec.descr_access_en;
  bytes[5] = spec.init_power_mode;
  bytes[6] = spec.high_priority_lun;
  bytes[7] = spec.secure_removal_type;
  bytes[8] = spec.init_active_icc_level;
  put_be(bytes, 9, 2, spec.periodic_rtc_update);
  bytes[16] = spec.wb_preserve_user_space;
  bytes[17] = spec.wb_buffer_type;
  put_be(bytes, 18, 4, spec.wb_shared_units);
  for (std::size_t i = 0; i < 8; ++i) {
    if (!spec.units[i])
      continue;
    const UnitSpec& u = *spec.units[i];
    const std::size_t at = spec.unit_base + i * spec.unit_len;
    bytes[at + 0] = u.enable;
    bytes[at + 1] = u.boot_lun_id;
    bytes[at + 2] = u.write_protect;
    bytes[at + 3] = u.memory_type;
    put_be(bytes, at + 4, 4, u.num_alloc_units);
    bytes[at + 8] = u.data_reliability;
    bytes[at + 9] = u.logical_block_size;
    bytes[at + 10] = u.provisioning_type;
    put_be(bytes, at + 11, 2, u.context_capabilities);
    // The per-unit WriteBooster count sits at bytes 22..25 of a section, so it needs sections of
    // 26 bytes or more.
    if (spec.unit_len >= 26)
      put_be(bytes, at + 22, 4, u.wb_alloc_units);
  }
  return bytes;
}

// Only these attributes and flags exist from the start; a query naming any other idn gets
// invalid_idn until a setter adds it.
SimulatedUfsDevice::SimulatedUfsDevice() {
  attributes_[0x00] = 0;  // bBootLunEn
  attributes_[0x0B] = 0;  // bConfigDescrLock
  flags_[0x01] = false;   // fDeviceInit
  flags_[0x02] = false;   // fPermanentWPEn
  flags_[0x03] = false;   // fPowerOnWPEn
}

std::shared_ptr<SimulatedUfsDevice> SimulatedUfsDevice::blank(const GeometrySpec& geometry) {
  auto device = std::make_shared<SimulatedUfsDevice>();
  device->set_device_descriptor(device_descriptor_bytes());
  device->set_geometry_descriptor(geometry_descriptor_bytes(geometry));
  ConfigSpec blank;
  blank.boot_enable = 0;
  blank.init_power_mode = 0;
  blank.high_priority_lun = 0;
  device->set_config_descriptor(0, config_descriptor_bytes(blank));
  // With max_number_lu of 1, indexes 1 to 3 exist too, marked as continuations; on other
  // geometries a query of those indexes gets invalid_index.
  if (geometry.max_number_lu == 1) {
    blank.conf_desc_continue = 1;
    for (std::uint8_t index = 1; index <= 3; ++index)
      device->set_config_descriptor(index, config_descriptor_bytes(blank));
  }
  return device;
}

void SimulatedUfsDevice::set_device_descriptor(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  fixed_descriptors_[0x00] = std::move(bytes);
}

void SimulatedUfsDevice::set_geometry_descriptor(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  fixed_descriptors_[0x07] = std::move(bytes);
}

// Stores the bytes as both written and applied, as if an earlier device init had taken them on, so
// a provisioned device shows its LUs without one.
void SimulatedUfsDevice::set_config_descriptor(std::uint8_t index, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  config_[index] = bytes;
  applied_config_[index] = std::move(bytes);
}

void SimulatedUfsDevice::set_attribute(std::uint8_t idn, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  attributes_[idn] = value;
}

void SimulatedUfsDevice::set_flag_value(std::uint8_t idn, bool value) {
  std::lock_guard lock(mutex_);
  flags_[idn] = value;
}

// How many fDeviceInit reads still see it set after each set; copied into device_init_remaining_
// whenever the flag is set.
void SimulatedUfsDevice::set_device_init_reads(int reads) {
  std::lock_guard lock(mutex_);
  device_init_reads_ = reads;
}

// The cap applies only to reads asking for more than 2 bytes, so a read of the length and type
// bytes still gets both.
void SimulatedUfsDevice::limit_sent_bytes(std::uint8_t idn, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  send_limits_[idn] = bytes;
}

void SimulatedUfsDevice::add_fault(QueryFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

std::unique_ptr<BsgChannel> SimulatedUfsDevice::channel() {
  return std::make_unique<SimulatedChannel>(shared_from_this());
}

std::vector<QueryRecord> SimulatedUfsDevice::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::vector<std::string> SimulatedUfsDevice::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// The written descriptor, not the applied one; empty when the index does not exist.
std::vector<std::uint8_t> SimulatedUfsDevice::config_descriptor(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  const auto found = config_.find(index);
  return found == config_.end() ? std::vector<std::uint8_t>{} : found->second;
}

// An unknown idn reads as 0, the same as a stored 0.
std::uint32_t SimulatedUfsDevice::attribute(std::uint8_t idn) const {
  std::lock_guard lock(mutex_);
  const auto found = attributes_.find(idn);
  return found == attributes_.end() ? 0 : found->second;
}

bool SimulatedUfsDevice::flag(std::uint8_t idn) const {
  std::lock_guard lock(mutex_);
  const auto found = flags_.find(idn);
  return found != flags_.end() && found->second;
}

std::size_t SimulatedUfsDevice::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void SimulatedUfsDevice::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
  writes_ = 0;
}

// Derives LUs from the applied configuration, indexes 0 to 3, eight sections each, so LUN = index
// * 8 + section.
std::vector<SimulatedLu> SimulatedUfsDevice::applied_lus() const {
  std::lock_guard lock(mutex_);
  std::vector<SimulatedLu> lus;
  const auto& device = fixed_descriptors_.at(0x00);
  const auto& geometry = fixed_descriptors_.at(0x07);
  const std::size_t base = device[0x1A];
  const std::size_t len = device[0x1B];
  // Sectors per allocation unit = segment size * allocation unit size; e.g. 1024 * 8 = 8192.
  const std::uint64_t sectors_per_unit = get_be(&geometry[0x0D], 4) * geometry[0x11];
  // The capacity factor of a type sits 4 bytes after its ceiling and is stored times 256. Type 3
  // with 0x0300 gives factor 3, so 12 units of 8192 sectors yield 12 * 8192 / 3 = 32768 sectors.
  constexpr std::size_t factor_offsets[] = {0, 0x24, 0x2A, 0x30, 0x36, 0x3C, 0x42};
  for (const auto& [index, bytes] : applied_config_) {
    if (index > 3)
      continue;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = base + i * len;
      if (at + 13 > bytes.size() || bytes[at] == 0)
        continue;
      const std::uint8_t type = bytes[at + 3];
      std::uint64_t factor = 1;
      if (type >= 1 && type <= 6 && factor_offsets[type] + 2 <= geometry.size())
        factor = std::max<std::uint64_t>(1, get_be(&geometry[factor_offsets[type]], 2) / 256);
      const std::uint64_t units = get_be(&bytes[at + 4], 4);
      lus.push_back({static_cast<std::uint32_t>(index * 8 + i), bytes[at + 1], units * sectors_per_unit / factor});
    }
  }
  return lus;
}

// Judges a descriptor written to `index` against the whole device, with `written` in place of what
// that index holds. Called with mutex_ held, and only for an index already in config_.
bool SimulatedUfsDevice::configuration_fits(std::uint8_t index, const std::vector<std::uint8_t>& written) const {
  const auto& device = fixed_descriptors_.at(0x00);
  const auto& geometry = fixed_descriptors_.at(0x07);
  // Fields past the end of a short geometry descriptor read as 0.
  const auto geometry_value = [&](std::size_t offset, std::size_t size) -> std::uint64_t {
    return offset + size <= geometry.size() ? get_be(&geometry[offset], size) : 0;
  };
  if (device.size() < 0x1C)
    return false;
  const std::size_t base = device[0x1A];
  const std::size_t len = device[0x1B];
  const std::uint64_t sectors_per_unit = geometry_value(0x0D, 4) * geometry_value(0x11, 1);
  if (sectors_per_unit == 0)
    return false;
  // Whole allocation units in the raw capacity; the unit sums below must fit within it.
  const std::uint64_t total_units = geometry_value(0x04, 8) / sectors_per_unit;
  const std::uint64_t supported = geometry_value(0x1E, 2);
  constexpr std::size_t ceiling_offsets[] = {0, 0x20, 0x26, 0x2C, 0x32, 0x38, 0x3E};

  // Every index shares the device's capacity; the one written replaces
  // what that index holds.
  std::array<std::uint64_t, 7> per_type{};
  std::uint64_t units = 0;
  std::uint64_t buffer_units = 0;
  for (const auto& [i, stored] : config_) {
    const std::vector<std::uint8_t>& bytes = i == index ? written : stored;
    for (std::size_t section = 0; section < 8; ++section) {
      const std::size_t at = base + section * len;
      if (at + 13 > bytes.size() || bytes[at] == 0)
        continue;
      const std::uint8_t enable = bytes[at];
      const std::uint8_t boot = bytes[at + 1];
      const std::uint8_t type = bytes[at + 3];
      const std::uint8_t block_size = bytes[at + 9];
      const std::uint8_t provisioning = bytes[at + 10];
      // Refuses enable above 1, boot LUN above 2, a memory type above 6 or without its bit in the
      // supported mask, a block size below 12, and provisioning other than 0, 2 or 3.
      if (enable > 1 || boot > 2 || type > 6 || (supported & (1u << type)) == 0 || block_size < 12 ||
          (provisioning != 0 && provisioning != 2 && provisioning != 3))
        return false;
      const std::uint64_t n = get_be(&bytes[at + 4], 4);
      units += n;
      per_type[type] += n;
      if (len >= 26 && at + 26 <= bytes.size())
        buffer_units += get_be(&bytes[at + 22], 4);
    }
  }
  const auto header = config_.find(0);
  // The header fields (preserve user space, buffer type, shared units) come from index 0, taken
  // from the written bytes when index 0 is the one written.
  const std::vector<std::uint8_t>* first = index == 0 ? &written : header == config_.end() ? nullptr : &header->second;
  std::uint8_t preserve = 0;
  if (first && first->size() >= 22) {
    preserve = (*first)[16];
    // Shared units count only with buffer type 1; dedicated units were summed per section above.
    if ((*first)[17] == 1)
      buffer_units += get_be(&(*first)[18], 4);
  }
  if (buffer_units > geometry_value(0x4F, 4))
    return false;
  const std::uint64_t factor = std::max<std::uint64_t>(1, geometry_value(0x54, 1));
  // Unless user space is preserved, every buffer unit takes `factor` units of capacity, e.g. 512
  // shared units at factor 3 charge 1536. The built-in scheme's 32648 + 12 + 12 + 96 = 32768 units
  // preserve user space, so they are charged nothing extra.
  const std::uint64_t charge = preserve != 0 ? 0 : buffer_units * factor;
  if (units + charge > total_units)
    return false;
  // Type 0 has no ceiling; types 1 to 6 are each capped by their geometry maximum.
  for (std::size_t type = 1; type < 7; ++type)
    if (per_type[type] > geometry_value(ceiling_offsets[type], 4))
      return false;
  return true;
}

// Caller holds mutex_.
void SimulatedUfsDevice::violation(std::string text) {
  violations_.push_back(std::move(text));
}

// Caller holds mutex_; takes on every written index at once.
void SimulatedUfsDevice::apply_configuration() {
  applied_config_ = config_;
}

// The hook runs at the start of every process() call, outside the lock, so it may call the
// device's own locking methods (add a fault, set an attribute) without deadlock.
void SimulatedUfsDevice::on_query(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  query_hook_ = std::move(hook);
}

// Returns 0 or an errno value. Header faults that return EINVAL or EFAULT leave no journal entry;
// lesser faults are only noted as violations and the query goes on.
int SimulatedUfsDevice::process(sg_io_v4& header) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = query_hook_;
  }
  if (hook)
    hook();
  std::lock_guard lock(mutex_);
  // What the BSG layer checks before the UFS driver sees the request.
  if (header.guard != 'Q') {
    violation(fmt::format("guard {:#x} is not 'Q'", header.guard));
    return EINVAL;
  }
  if (header.protocol != BSG_PROTOCOL_SCSI || header.subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT) {
    violation(fmt::format("protocol {} subprotocol {}", header.protocol, header.subprotocol));
    return EINVAL;
  }
  // The request must have exactly the query size and an address.
  if (header.request_len != bsg_request_size || header.request == 0) {
    violation(fmt::format("request length {}", header.request_len));
    return EINVAL;
  }
  if (header.max_response_len < bsg_reply_size || header.response == 0) {
    violation(fmt::format("response length {}", header.max_response_len));
    return EINVAL;
  }
  if (header.dout_xfer_len != 0 && header.din_xfer_len != 0) {
    violation("bidirectional transfer");
    return EINVAL;
  }
  // Vectored transfers and a length/address mismatch are only noted.
  if (header.dout_iovec_count != 0 || header.din_iovec_count != 0)
    violation("vectored transfer");
  // A length without an address gives EFAULT, since the kernel cannot copy; an address without a
  // length goes on.
  if ((header.din_xfer_len != 0) != (header.din_xferp != 0) || (header.dout_xfer_len != 0) != (header.dout_xferp != 0))
    violation("transfer length and address disagree");
  // The kernel cannot copy to or from a length without an address.
  if ((header.din_xfer_len != 0 && header.din_xferp == 0) || (header.dout_xfer_len != 0 && header.dout_xferp == 0))
    return EFAULT;
  if (header.timeout != bsg_query_timeout_ms)
    violation(fmt::format("timeout {} ms", header.timeout));
  if (header.flags != 0 || header.request_tag != 0 || header.request_attr != 0 || header.request_priority != 0 ||
      header.request_extra != 0 || header.usr_ptr != 0 || header.spare_in != 0)
    violation("unused header fields are not zero");

  QueryRecord q;
  std::memcpy(q.request.data(), reinterpret_cast<const void*>(header.request), bsg_request_size);
  auto* reply = reinterpret_cast<std::uint8_t*>(header.response);
  // The caller must hand over a zeroed reply; only the first nonzero byte is noted.
  for (std::size_t i = 0; i < bsg_reply_size; ++i)
    if (reply[i] != 0) {
      violation("reply buffer not zeroed");
      break;
    }

  std::uint32_t message_code;
  // The message code is read in host byte order and must be 0x16.
  std::memcpy(&message_code, q.request.data(), 4);
  if (message_code != 0x16) {
    violation(fmt::format("message code {:#x}", message_code));
    return EINVAL;
  }
  // The UPIU starts 4 bytes in: function at 5, data segment length at 10..11, opcode at 12, idn
  // 13, index 14, length 18..19 and value 20..23, the last three big-endian.
  const std::uint8_t* u = q.request.data() + 4;
  q.function = u[5];
  q.opcode = u[12];
  q.idn = u[13];
  q.index = u[14];
  q.length = static_cast<std::uint16_t>(get_be(u + 18, 2));
  q.value = static_cast<std::uint32_t>(get_be(u + 20, 4));
  const auto data_segment = static_cast<std::uint16_t>(get_be(u + 10, 2));
  const bool descriptor_op = q.opcode == 1 || q.opcode == 2;

  // The UPIU as the device would judge it.
  if (u[0] != 0x16)
    violation(fmt::format("transaction type {:#04x}", u[0]));
  for (std::size_t i : {1, 2, 3, 4, 6, 7, 8, 9, 15, 16, 17})
    if (u[i] != 0)
      violation(fmt::format("UPIU byte {} is {:#04x}", i, u[i]));
  for (std::size_t i = 24; i < 32; ++i)
    if (u[i] != 0)
      violation(fmt::format("UPIU reserved byte {} is {:#04x}", i, u[i]));
  if (q.opcode < 1 || q.opcode > 7)
    violation(fmt::format("opcode {:#04x}", q.opcode));
  else if (q.function != (is_write(q.opcode) ? 0x81 : 0x01))
    violation(fmt::format("query function {:#04x} for opcode {}", q.function, q.opcode));
  // Only a descriptor write carries a data segment, of exactly its length.
  if (data_segment != (q.opcode == 2 ? q.length : 0))
    violation(fmt::format("data segment length {} for opcode {} length {}", data_segment, q.opcode, q.length));
  // Index and length belong to descriptor queries only, and a value to attribute writes only.
  if (!descriptor_op && (q.index != 0 || q.length != 0))
    violation(fmt::format("index {} length {} for opcode {}", q.index, q.length, q.opcode));
  if (q.opcode != 4 && q.value != 0)
    violation(fmt::format("value {} for opcode {}", q.value, q.opcode));
  if (descriptor_op) {
    // The UFS driver refuses a descriptor query without a length.
    if (q.length == 0 || q.length > 255) {
      violation(fmt::format("descriptor length {}", q.length));
      return EINVAL;
    }
    if (q.opcode == 1 && (header.din_xfer_len != q.length || header.dout_xfer_len != 0))
      violation(fmt::format("descriptor read of {} into {} bytes", q.length, header.din_xfer_len));
    if (q.opcode == 2 && (header.dout_xfer_len != q.length || header.din_xfer_len != 0))
      violation(fmt::format("descriptor write of {} from {} bytes", q.length, header.dout_xfer_len));
  } else if (header.din_xfer_len != 0 || header.dout_xfer_len != 0) {
    violation(fmt::format("data transfer with opcode {}", q.opcode));
  }
  // The sent bytes are kept so answer() can check and store them.
  if (q.opcode == 2 && header.dout_xferp != 0) {
    const auto* sent = reinterpret_cast<const std::uint8_t*>(header.dout_xferp);
    q.data_out.assign(sent, sent + header.dout_xfer_len);
  }

  // The first fault that still has uses and matches wins; an unset opcode, idn or index matches
  // any, and a negative count never runs out. The query is journaled but not counted as a write
  // and changes nothing on the device.
  for (QueryFault& fault : faults_) {
    if (fault.times == 0 || (fault.opcode && *fault.opcode != q.opcode) || (fault.idn && *fault.idn != q.idn) ||
        (fault.index && *fault.index != q.index))
      continue;
    if (fault.times > 0)
      --fault.times;
    q.response = fault.response;
    journal_.push_back(q);
    // An OS error returns before the reply is touched; otherwise only the result, transaction type
    // and response code are filled in.
    if (fault.os_error != 0)
      return fault.os_error;
    std::memcpy(reply, &fault.result, 4);
    reply[8] = 0x36;
    reply[8 + 6] = fault.response;
    return 0;
  }

  // Counted even when answer() refuses the write.
  if (is_write(q.opcode))
    ++writes_;
  std::vector<std::uint8_t> data_in;
  std::uint32_t value = 0;
  q.response = answer(q, data_in, value);
  journal_.push_back(q);

  std::uint32_t received = 0;
  // Only a successful descriptor read copies data; e.g. 255 bytes asked of a 0x57-byte descriptor
  // copy 0x57, leaving din_resid 0xA8.
  if (q.opcode == 1 && q.response == 0) {
    received = static_cast<std::uint32_t>(std::min<std::size_t>(data_in.size(), header.din_xfer_len));
    if (received > 0)  // an empty answer has no buffer to copy from
      std::memcpy(reinterpret_cast<void*>(header.din_xferp), data_in.data(), received);
    header.din_resid = static_cast<std::int32_t>(header.din_xfer_len - received);
  }
  // Reply layout: 4-byte result, 4-byte received length, then the response UPIU at offset 8
  // echoing the request, with the value big-endian at 20..23.
  const std::int32_t result = 0;
  std::memcpy(reply, &result, 4);
  std::memcpy(reply + 4, &received, 4);
  std::uint8_t* r = reply + 8;
  r[0] = 0x36;
  r[5] = q.function;
  r[6] = q.response;
  r[12] = q.opcode;
  r[13] = q.idn;
  r[14] = q.index;
  r[18] = static_cast<std::uint8_t>(q.length >> 8);
  r[19] = static_cast<std::uint8_t>(q.length);
  for (int i = 0; i < 4; ++i)
    r[20 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  header.response_len = bsg_reply_size;
  return 0;
}

// Carries out one query with mutex_ held and returns its response code, 0 on success.
std::uint8_t SimulatedUfsDevice::answer(const QueryRecord& q, std::vector<std::uint8_t>& data_in,
                                        std::uint32_t& value) {
  switch (q.opcode) {
    case 1: {
      const std::vector<std::uint8_t>* descriptor = nullptr;
      // Configuration descriptors are chosen by index; every other descriptor exists only at index
      // 0.
      if (q.idn == 0x01) {
        const auto found = config_.find(q.index);
        if (found == config_.end())
          return invalid_index;
        descriptor = &found->second;
      } else {
        const auto found = fixed_descriptors_.find(q.idn);
        if (found == fixed_descriptors_.end())
          return invalid_idn;
        if (q.index != 0)
          return invalid_index;
        descriptor = &found->second;
      }
      std::size_t sent = std::min<std::size_t>(q.length, descriptor->size());
      if (const auto limit = send_limits_.find(q.idn); limit != send_limits_.end() && q.length > 2)
        sent = std::min(sent, limit->second);
      data_in.assign(descriptor->begin(), descriptor->begin() + static_cast<std::ptrdiff_t>(sent));
      return 0;
    }
    // The write must name an existing index, come while the lock attribute is 0, match the stored
    // length, carry its own length and type 0x01 in bytes 0 and 1, and fit the device. It goes
    // into config_ only and takes effect at the next completed device init.
    case 2: {
      if (q.idn != 0x01)
        return not_writeable;
      const auto found = config_.find(q.index);
      if (found == config_.end())
        return invalid_index;
      if (attributes_[0x0B] != 0)
        return not_writeable;
      if (q.length != found->second.size())
        return invalid_length;
      if (q.data_out.size() != q.length || q.data_out[0] != q.length || q.data_out[1] != 0x01)
        return invalid_value;
      if (!configuration_fits(q.index, q.data_out))
        return invalid_value;
      found->second = q.data_out;
      return 0;
    }
    case 3: {
      const auto found = attributes_.find(q.idn);
      if (found == attributes_.end())
        return invalid_idn;
      value = found->second;
      return 0;
    }
    case 4: {
      // bBootLunEn accepts 0 to 2.
      if (q.idn == 0x00) {
        if (q.value > 2)
          return invalid_value;
        attributes_[0x00] = q.value;
        return 0;
      }
      // The lock accepts only 1, so through queries it can be set but never undone.
      if (q.idn == 0x0B) {
        if (q.value != 1)
          return invalid_value;
        attributes_[0x0B] = 1;
        return 0;
      }
      return attributes_.contains(q.idn) ? not_writeable : invalid_idn;
    }
    case 5: {
      const auto found = flags_.find(q.idn);
      if (found == flags_.end())
        return invalid_idn;
      // Each read of a set fDeviceInit uses one remaining read; with none left it clears and
      // applies the configuration. With 2 reads set: two reads return 1, the third clears, applies
      // and returns 0.
      if (q.idn == 0x01 && found->second) {
        if (device_init_remaining_ > 0) {
          --device_init_remaining_;
        } else {
          found->second = false;
          apply_configuration();
        }
      }
      value = found->second ? 1 : 0;
      return 0;
    }
    case 6: {
      const auto found = flags_.find(q.idn);
      if (found == flags_.end())
        return invalid_idn;
      found->second = true;
      // Setting fDeviceInit again restarts the countdown.
      if (q.idn == 0x01)
        device_init_remaining_ = device_init_reads_;
      return 0;
    }
    case 7: {
      if (!flags_.contains(q.idn))
        return invalid_idn;
      // fDeviceInit and the write-protect flags cannot be cleared by the host.
      return not_writeable;
    }
    default:
      return invalid_opcode;
  }
}

// The map is shared by pointer with the opener, so devices added later are found by openers
// already handed out.
SimulatedBsgNodes::SimulatedBsgNodes()
    : devices_(std::make_shared<std::map<std::string, std::shared_ptr<SimulatedUfsDevice>>>()),
      opener_([devices = devices_](const std::string& path) -> Result<std::unique_ptr<BsgChannel>> {
        const auto found = devices->find(path);
        if (found == devices->end())
          return open_bsg_node(path);
        // The node must exist like a real one; opening it checks that.
        TRY(open_bsg_node(path));
        return std::unique_ptr<BsgChannel>(std::make_unique<SimulatedChannel>(found->second));
      }) {}

// A path added twice keeps the later device.
void SimulatedBsgNodes::add(std::string path, std::shared_ptr<SimulatedUfsDevice> device) {
  (*devices_)[std::move(path)] = std::move(device);
}

}  // namespace brannix::test
