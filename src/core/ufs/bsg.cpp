/*
 * Builds UFS query requests into fixed 36-byte buffers, sends them through a BsgChannel inside an
 * sg_io_v4 header and reads the 40-byte reply at fixed offsets. Each query is checked in three
 * layers: the channel's error number, the 32-bit result at the start of the reply, and the
 * device's response code. BsgHandle::open copies the process-wide opener under a mutex;
 * ScopedBsgOpener swaps in another for its lifetime and restores the previous one on destruction.
 * The descriptor, attribute and flag methods are thin wrappers that choose the opcode and data
 * direction for query.
 */
#include "core/ufs/bsg.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/bsg.h>
#include <mutex>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"

// The header is filled field by field and passed straight to the ioctl, so a different layout
// fails the build here.
static_assert(sizeof(sg_io_v4) == 160, "SG_IO version-4 header layout");

namespace brannix {

namespace {

constexpr std::uint32_t message_query_request = 0x16;
// message_query_request goes in host order into the request's first four bytes;
// transaction_query_request goes into the first UPIU byte.
constexpr std::uint8_t transaction_query_request = 0x16;
constexpr std::uint8_t function_read = 0x01;
constexpr std::uint8_t function_write = 0x81;
constexpr unsigned long sg_io_request = 0x2285;
// Ties the hard-coded ioctl number to SG_IO from scsi/sg.h, so any mismatch stops the build.
static_assert(sg_io_request == SG_IO);

// Offsets of the Query Request UPIU inside the request buffer.
constexpr std::size_t upiu = 4;

void put_be16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void put_be32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

class NodeChannel final : public BsgChannel {
 public:
  explicit NodeChannel(Fd fd) : fd_(std::move(fd)) {}
  int sg_io(sg_io_v4& header) override {
    // errno is read right after the failed ioctl, before any other call can change it.
    if (::ioctl(fd_.get(), sg_io_request, &header) < 0)
      return errno;
    return 0;
  }

 private:
  Fd fd_;
};

// Function-local statics are built on first use, so the opener and its mutex exist before any open
// regardless of static initialization order.
std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}

BsgOpener& current_opener() {
  static BsgOpener opener = open_bsg_node;
  return opener;
}

}  // namespace

std::string_view query_response_name(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "success";
    case 0xF6:
      return "parameter not readable";
    case 0xF7:
      return "parameter not writeable";
    case 0xF8:
      return "parameter already written";
    case 0xF9:
      return "invalid length";
    case 0xFA:
      return "invalid value";
    case 0xFB:
      return "invalid selector";
    case 0xFC:
      return "invalid index";
    case 0xFD:
      return "invalid IDN";
    case 0xFE:
      return "invalid opcode";
    case 0xFF:
      return "general failure";
    default:
      return "unknown failure";
  }
}

// Opcodes 1, 3 and 5 get the read function; every other value, unknown ones included, gets the
// write function.
std::uint8_t query_function_for(std::uint8_t opcode) {
  switch (opcode) {
    case query_opcode::read_descriptor:
    case query_opcode::read_attribute:
    case query_opcode::read_flag:
      return function_read;
    default:
      return function_write;
  }
}

// Request layout: bytes 0-3 the message code, then the UPIU from byte 4 with type at 0, function
// at 5, data segment length at 10-11, opcode, idn and index at 12-14, length at 18-19 and value at
// 20-23. Every other byte stays zero from value-initialization.
BsgRequest build_query_request(std::uint8_t opcode, std::uint8_t idn, std::uint8_t index, std::uint16_t length,
                               std::uint32_t value, bool sends_data) {
  BsgRequest request{};
  // The message code is host byte order; the UPIU fields are big-endian.
  const std::uint32_t code = message_query_request;
  std::memcpy(request.data(), &code, sizeof code);
  std::uint8_t* u = request.data() + upiu;
  u[0] = transaction_query_request;
  u[5] = query_function_for(opcode);
  // For a read the data segment length stays 0, while the length at byte 18 still tells the device
  // how much to return.
  put_be16(u + 10, sends_data ? length : 0);
  u[12] = opcode;
  u[13] = idn;
  u[14] = index;
  u[15] = 0;
  put_be16(u + 18, length);
  put_be32(u + 20, value);
  return request;
}

std::int32_t reply_result(const BsgReply& reply) {
  std::int32_t result;
  std::memcpy(&result, reply.data(), sizeof result);
  return result;
}

// In the reply the UPIU starts at byte 8 rather than 4, so the response code at UPIU byte 6 is
// reply[14].
std::uint8_t reply_response_code(const BsgReply& reply) {
  return reply[8 + 6];
}

std::uint32_t reply_value(const BsgReply& reply) {
  // The value at UPIU bytes 20-23 is reply[28..31], big-endian; reply_flag reads only the last of
  // those bytes.
  const std::uint8_t* v = reply.data() + 8 + 20;
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

bool reply_flag(const BsgReply& reply) {
  return reply[8 + 23] != 0;
}

Result<std::unique_ptr<BsgChannel>> open_bsg_node(const std::string& path) {
  Fd fd = TRY(open_fd(host_paths().real(path), O_RDWR, path));
  return std::make_unique<NodeChannel>(std::move(fd));
}

ScopedBsgOpener::ScopedBsgOpener(BsgOpener opener) {
  std::lock_guard lock(opener_mutex());
  // Holding the mutex lets a concurrent open see either the old or the new opener, never a
  // half-assigned one. Nested scopes restore correctly only when destroyed in reverse order.
  previous_ = std::exchange(current_opener(), std::move(opener));
}

ScopedBsgOpener::~ScopedBsgOpener() {
  std::lock_guard lock(opener_mutex());
  current_opener() = std::move(previous_);
}

// The opener is copied under the lock and called outside it, so a slow opener does not block a
// swap, and a swap made during the call does not affect it.
Result<BsgHandle> BsgHandle::open(const std::string& path) {
  BsgOpener opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = current_opener();
  }
  auto channel = TRY(opener(path));
  return BsgHandle(path, std::move(channel));
}

Result<BsgReply> BsgHandle::query(std::uint8_t opcode, std::uint8_t idn, std::uint8_t index, std::uint16_t length,
                                  QueryData data, std::uint32_t value) {
  // At most one of these is non-null; std::monostate leaves both null, so no data phase is set up.
  const auto* sent = std::get_if<std::span<const std::uint8_t>>(&data);
  const auto* received = std::get_if<std::span<std::uint8_t>>(&data);
  BsgRequest request = build_query_request(opcode, idn, index, length, value, sent != nullptr);
  BsgReply reply{};

  sg_io_v4 header{};
  // 'Q' marks the header as the version-4 form; the request and reply lengths come from the array
  // sizes, 36 and 40.
  header.guard = 'Q';
  header.protocol = BSG_PROTOCOL_SCSI;
  header.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
  header.request_len = request.size();
  header.request = reinterpret_cast<std::uintptr_t>(request.data());
  header.max_response_len = reply.size();
  header.response = reinterpret_cast<std::uintptr_t>(reply.data());
  if (received) {
    header.din_xfer_len = static_cast<std::uint32_t>(received->size());
    header.din_xferp = reinterpret_cast<std::uintptr_t>(received->data());
  } else if (sent) {
    header.dout_xfer_len = static_cast<std::uint32_t>(sent->size());
    header.dout_xferp = reinterpret_cast<std::uintptr_t>(sent->data());
  }
  header.timeout = bsg_query_timeout_ms;

  // Checked in order: a failed ioctl, a non-zero transport result, then a non-zero device response
  // code, each error naming the node path first.
  if (const int error = file->sg_io(header); error != 0)
    return fail(fmt::format("{}: query {:#04x} idn {:#04x}[{}]: {}", path, opcode, idn, index, os_error_text(error)));
  if (const std::int32_t result = reply_result(reply); result != 0)
    return fail(fmt::format("{}: query {:#04x} idn {:#04x}[{}] failed, result {}", path, opcode, idn, index, result));
  if (const std::uint8_t code = reply_response_code(reply); code != 0)
    return fail(fmt::format("{}: query {:#04x} idn {:#04x}[{}] rejected by the device: {} ({:#04x})", path, opcode, idn,
                            index, query_response_name(code), code));
  return reply;
}

// Two reads: the first fetches 2 bytes so byte 0 gives the full length, the second fetches exactly
// that many. A reported 0x59 leads to an 89-byte read, and a length below 2 cannot even cover that
// header.
Result<std::vector<std::uint8_t>> BsgHandle::read_descriptor(std::uint8_t idn, std::uint8_t index) {
  std::vector<std::uint8_t> head(2, 0);
  TRY(query(query_opcode::read_descriptor, idn, index, 2, std::span<std::uint8_t>(head), 0));
  const std::uint8_t length = head[0];
  if (length < 2)
    return fail(fmt::format("descriptor {:#04x}[{}] reports an impossible length {}", idn, index, length));
  // Bytes the device does not send stay 0.
  std::vector<std::uint8_t> bytes(length, 0);
  TRY(query(query_opcode::read_descriptor, idn, index, length, std::span<std::uint8_t>(bytes), 0));
  return bytes;
}

Result<void> BsgHandle::write_descriptor(std::uint8_t idn, std::uint8_t index, std::span<const std::uint8_t> bytes) {
  // Allowing 1 to 255 bytes means the cast to 16 bits keeps the size exactly; an empty payload is
  // refused.
  if (bytes.empty() || bytes.size() > 255)
    return fail(fmt::format("descriptor payload of {} bytes is out of range", bytes.size()));
  TRY(query(query_opcode::write_descriptor, idn, index, static_cast<std::uint16_t>(bytes.size()), bytes, 0));
  return {};
}

Result<std::uint32_t> BsgHandle::read_attribute(std::uint8_t idn) {
  // Attributes and flags move no data buffer; the device returns them in the reply's value field.
  const BsgReply reply = TRY(query(query_opcode::read_attribute, idn, 0, 0, std::monostate{}, 0));
  return reply_value(reply);
}

Result<void> BsgHandle::write_attribute(std::uint8_t idn, std::uint32_t value) {
  TRY(query(query_opcode::write_attribute, idn, 0, 0, std::monostate{}, value));
  return {};
}

Result<bool> BsgHandle::read_flag(std::uint8_t idn) {
  const BsgReply reply = TRY(query(query_opcode::read_flag, idn, 0, 0, std::monostate{}, 0));
  return reply_flag(reply);
}

Result<void> BsgHandle::set_flag(std::uint8_t idn, bool on) {
  // `on` selects set_flag and false selects clear_flag; the current state is never read.
  TRY(query(on ? query_opcode::set_flag : query_opcode::clear_flag, idn, 0, 0, std::monostate{}, 0));
  return {};
}

}  // namespace brannix
