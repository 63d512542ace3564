#pragma once

// A simulated UFS device behind the BSG seam. It answers query requests
// as a device would and checks what it is sent as strictly as the kernel's
// BSG layer and UFS driver would; every departure is recorded as a
// violation, and tests assert there were none.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ufs/bsg.hpp"

namespace brannix::test {

// One query as the device saw it.
struct QueryRecord {
  std::uint8_t opcode = 0;
  std::uint8_t function = 0;
  std::uint8_t idn = 0;
  std::uint8_t index = 0;
  std::uint16_t length = 0;
  std::uint32_t value = 0;
  std::vector<std::uint8_t> data_out;  // bytes of a descriptor write
  std::uint8_t response = 0;           // the query response code given
  BsgRequest request{};                // the raw 36 bytes
};

// A misbehaviour injected into the queries that match it.
struct QueryFault {
  std::optional<std::uint8_t> opcode = std::nullopt;
  std::optional<std::uint8_t> idn = std::nullopt;
  std::optional<std::uint8_t> index = std::nullopt;
  int os_error = 0;           // the ioctl fails with this errno
  std::int32_t result = 0;    // the reply's result field
  std::uint8_t response = 0;  // the query response code
  int times = -1;             // how many queries it hits; -1: all
};

// A logical unit as the device's applied configuration has it.
struct SimulatedLu {
  std::uint32_t lun = 0;
  std::uint8_t boot_lun_id = 0;
  std::uint64_t sectors = 0;  // capacity in 512-byte sectors
};

// Byte layouts of the descriptors, built at their JEDEC offsets.
struct GeometrySpec {
  std::uint64_t total_raw_capacity = 268435456;  // 128 GiB in 512-byte units
  std::uint8_t max_number_lu = 0;
  std::uint32_t segment_size = 1024;
  std::uint8_t alloc_unit_size = 8;               // 4 MiB allocation units
  std::uint16_t supported_memory_types = 0x0009;  // normal, enhanced1
  std::array<std::uint32_t, 7> max_alloc_units{0, 0, 0, 1024, 0, 0, 0};
  std::array<std::uint16_t, 7> capacity_factors{0, 0, 0, 0x0300, 0, 0, 0};
  std::uint32_t wb_max_alloc_units = 512;
  std::uint8_t wb_capacity_factor = 1;
  std::uint8_t wb_reduction_types = 1;
  std::uint8_t wb_buffer_types = 1;
  std::size_t length = 0x57;
};

[[nodiscard]] std::vector<std::uint8_t> device_descriptor_bytes(std::uint8_t unit_base = 0x16,
                                                                std::uint8_t unit_len = 0x1A,
                                                                std::uint32_t extended_features = 0x100,
                                                                std::size_t length = 0x59);
[[nodiscard]] std::vector<std::uint8_t> geometry_descriptor_bytes(const GeometrySpec& spec);

// One unit section's values, written at their section positions.
struct UnitSpec {
  std::uint8_t enable = 1;
  std::uint8_t boot_lun_id = 0;
  std::uint8_t write_protect = 0;
  std::uint8_t memory_type = 0;
  std::uint32_t num_alloc_units = 0;
  std::uint8_t data_reliability = 1;
  std::uint8_t logical_block_size = 12;
  std::uint8_t provisioning_type = 2;
  std::uint16_t context_capabilities = 0;
  std::uint32_t wb_alloc_units = 0;
};

struct ConfigSpec {
  std::uint8_t unit_base = 0x16;
  std::uint8_t unit_len = 0x1A;
  std::uint8_t conf_desc_continue = 0;
  std::uint8_t boot_enable = 1;
  std::uint8_t descr_access_en = 0;
  std::uint8_t init_power_mode = 1;
  std::uint8_t high_priority_lun = 0x7F;
  std::uint8_t secure_removal_type = 0;
  std::uint8_t init_active_icc_level = 0;
  std::uint16_t periodic_rtc_update = 0;
  std::uint8_t wb_preserve_user_space = 0;
  std::uint8_t wb_buffer_type = 0;
  std::uint32_t wb_shared_units = 0;
  std::array<std::optional<UnitSpec>, 8> units{};
};

[[nodiscard]] std::vector<std::uint8_t> config_descriptor_bytes(const ConfigSpec& spec);

class SimulatedUfsDevice : public std::enable_shared_from_this<SimulatedUfsDevice> {
 public:
  SimulatedUfsDevice();

  // The device as it leaves the factory: all LUs disabled, boot off.
  [[nodiscard]] static std::shared_ptr<SimulatedUfsDevice> blank(const GeometrySpec& geometry = {});

  // Configuration (call before the device is queried).
  void set_device_descriptor(std::vector<std::uint8_t> bytes);
  void set_geometry_descriptor(std::vector<std::uint8_t> bytes);
  void set_config_descriptor(std::uint8_t index, std::vector<std::uint8_t> bytes);
  void set_attribute(std::uint8_t idn, std::uint32_t value);
  void set_flag_value(std::uint8_t idn, bool value);
  // fDeviceInit still reads as set this many times after the host sets it.
  void set_device_init_reads(int reads);
  // A descriptor read sends at most this many bytes.
  void limit_sent_bytes(std::uint8_t idn, std::size_t bytes);
  void add_fault(QueryFault fault);
  // Called on the querying thread before each query is processed, so a
  // test can act while a reader is in the middle of its queries.
  void on_query(std::function<void()> hook);

  // A connection as BsgHandle::open would make one (the device must be
  // held by a shared_ptr).
  [[nodiscard]] std::unique_ptr<BsgChannel> channel();

  // What happened.
  [[nodiscard]] std::vector<QueryRecord> journal() const;
  [[nodiscard]] std::vector<std::string> violations() const;
  [[nodiscard]] std::vector<std::uint8_t> config_descriptor(std::uint8_t index) const;
  [[nodiscard]] std::uint32_t attribute(std::uint8_t idn) const;
  [[nodiscard]] bool flag(std::uint8_t idn) const;
  [[nodiscard]] std::size_t write_count() const;
  void clear_journal();

  // The LUs of the configuration the device applied last (at start or at
  // the end of its fDeviceInit).
  [[nodiscard]] std::vector<SimulatedLu> applied_lus() const;

  // SG_IO as the kernel and the device process it; 0 or an errno.
  [[nodiscard]] int process(sg_io_v4& header);

 private:
  std::uint8_t answer(const QueryRecord& q, std::vector<std::uint8_t>& data_in, std::uint32_t& value);
  // What a device checks of a written configuration before it takes it:
  // known codes, offered memory types, and units within its capacity, its
  // per-type ceilings and its WriteBooster maximum.
  [[nodiscard]] bool configuration_fits(std::uint8_t index, const std::vector<std::uint8_t>& written) const;
  void apply_configuration();
  void violation(std::string text);

  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> fixed_descriptors_;  // device, geometry
  std::map<std::uint8_t, std::vector<std::uint8_t>> config_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> applied_config_;
  std::map<std::uint8_t, std::uint32_t> attributes_;
  std::map<std::uint8_t, bool> flags_;
  std::map<std::uint8_t, std::size_t> send_limits_;
  int device_init_reads_ = 0;
  int device_init_remaining_ = 0;
  std::vector<QueryFault> faults_;
  std::function<void()> query_hook_;
  std::vector<QueryRecord> journal_;
  std::vector<std::string> violations_;
  std::size_t writes_ = 0;
};

// Puts simulated devices behind BsgHandle::open by node path; other
// paths reach the real nodes below the host root.
class SimulatedBsgNodes {
 public:
  SimulatedBsgNodes();
  void add(std::string path, std::shared_ptr<SimulatedUfsDevice> device);

 private:
  std::shared_ptr<std::map<std::string, std::shared_ptr<SimulatedUfsDevice>>> devices_;
  ScopedBsgOpener opener_;
};

}  // namespace brannix::test
