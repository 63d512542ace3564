#pragma once

// Query requests to a UFS device through the kernel's UFS BSG node, with
// SG_IO in its version-4 form. Request and reply are built and read at
// fixed byte offsets; a BsgChannel is the one seam between the query logic
// and the ioctl, so a simulated device can sit behind it in tests.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"

struct sg_io_v4;

namespace brannix {

inline constexpr std::size_t bsg_request_size = 36;
inline constexpr std::size_t bsg_reply_size = 40;
inline constexpr std::uint32_t bsg_query_timeout_ms = 30000;

using BsgRequest = std::array<std::uint8_t, bsg_request_size>;
using BsgReply = std::array<std::uint8_t, bsg_reply_size>;

// Query opcodes.
namespace query_opcode {
inline constexpr std::uint8_t read_descriptor = 1;
inline constexpr std::uint8_t write_descriptor = 2;
inline constexpr std::uint8_t read_attribute = 3;
inline constexpr std::uint8_t write_attribute = 4;
inline constexpr std::uint8_t read_flag = 5;
inline constexpr std::uint8_t set_flag = 6;
inline constexpr std::uint8_t clear_flag = 7;
}  // namespace query_opcode

// Identifiers of the descriptors, attributes and flags the installer uses.
namespace ufs_idn {
inline constexpr std::uint8_t device_descriptor = 0x00;
inline constexpr std::uint8_t configuration_descriptor = 0x01;
inline constexpr std::uint8_t geometry_descriptor = 0x07;
inline constexpr std::uint8_t boot_lun_en = 0x00;        // attribute bBootLunEn
inline constexpr std::uint8_t config_descr_lock = 0x0B;  // attribute bConfigDescrLock
inline constexpr std::uint8_t device_init = 0x01;        // flag fDeviceInit
inline constexpr std::uint8_t permanent_wp_en = 0x02;    // flag fPermanentWPEn
inline constexpr std::uint8_t power_on_wp_en = 0x03;     // flag fPowerOnWPEn
}  // namespace ufs_idn

// "parameter not readable" for 0xF6 ..., "unknown failure" for other
// non-zero codes, "success" for 0.
[[nodiscard]] std::string_view query_response_name(std::uint8_t code);

// 0x01 for the reading opcodes 1, 3 and 5, 0x81 for the others.
[[nodiscard]] std::uint8_t query_function_for(std::uint8_t opcode);

// The 36-byte request of one query. When it sends data (a descriptor
// write), the data segment length repeats `length`.
[[nodiscard]] BsgRequest build_query_request(std::uint8_t opcode, std::uint8_t idn, std::uint8_t index,
                                             std::uint16_t length, std::uint32_t value, bool sends_data);

// Fields of a reply.
[[nodiscard]] std::int32_t reply_result(const BsgReply& reply);
[[nodiscard]] std::uint8_t reply_response_code(const BsgReply& reply);
[[nodiscard]] std::uint32_t reply_value(const BsgReply& reply);
[[nodiscard]] bool reply_flag(const BsgReply& reply);

// The way to the ioctl: issues SG_IO with a filled header and returns 0,
// or the error number of a failed call.
class BsgChannel {
 public:
  virtual ~BsgChannel() = default;
  [[nodiscard]] virtual int sg_io(sg_io_v4& header) = 0;
};

// What a query carries besides the request: nothing, a buffer to receive a
// descriptor, or the bytes of a descriptor to write.
using QueryData = std::variant<std::monostate, std::span<std::uint8_t>, std::span<const std::uint8_t>>;

class BsgHandle {
 public:
  // Opens the node read-write. Error: "open {path}: {os error}".
  [[nodiscard]] static Result<BsgHandle> open(const std::string& path);

  // Finds the node of a block device's UFS host, then opens it.
  [[nodiscard]] static Result<BsgHandle> open_for_block_device(std::string_view name);

  BsgHandle(std::string path, std::unique_ptr<BsgChannel> file) : path(std::move(path)), file(std::move(file)) {}

  [[nodiscard]] Result<BsgReply> query(std::uint8_t opcode, std::uint8_t idn, std::uint8_t index, std::uint16_t length,
                                       QueryData data, std::uint32_t value);

  [[nodiscard]] Result<std::vector<std::uint8_t>> read_descriptor(std::uint8_t idn, std::uint8_t index);
  [[nodiscard]] Result<void> write_descriptor(std::uint8_t idn, std::uint8_t index,
                                              std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::uint32_t> read_attribute(std::uint8_t idn);
  [[nodiscard]] Result<void> write_attribute(std::uint8_t idn, std::uint32_t value);
  [[nodiscard]] Result<bool> read_flag(std::uint8_t idn);
  [[nodiscard]] Result<void> set_flag(std::uint8_t idn, bool on);

  // The node's path as given to open; every error names it first.
  std::string path;
  std::unique_ptr<BsgChannel> file;
};

// How BsgHandle::open reaches a node: by default the real file below the
// host root; a test puts a simulated device in its place.
using BsgOpener = std::function<Result<std::unique_ptr<BsgChannel>>(const std::string& path)>;

// The real node: open(2) read-write, then ioctl(SG_IO) on it.
[[nodiscard]] Result<std::unique_ptr<BsgChannel>> open_bsg_node(const std::string& path);

// Test seam: BsgHandle::open goes through `opener` while this lives.
class ScopedBsgOpener {
 public:
  explicit ScopedBsgOpener(BsgOpener opener);
  ~ScopedBsgOpener();
  ScopedBsgOpener(const ScopedBsgOpener&) = delete;
  ScopedBsgOpener& operator=(const ScopedBsgOpener&) = delete;

 private:
  BsgOpener previous_;
};

}  // namespace brannix
