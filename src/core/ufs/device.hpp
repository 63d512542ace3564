#pragma once

// A UFS device as Linux shows it: one SCSI host (driver "ufshcd") with a
// SCSI device per logical unit plus the well-known LUs, and one BSG node
// through which queries reach the device. Everything here reads sysfs; the
// lookups never fail, they give nothing and the caller decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace brannix {

struct Scheme;
struct UfsProvisioning;

struct UfsEndpoint {
  std::string bsg_path;  // "/dev/bsg/ufs-bsg{host}"
  std::uint32_t host = 0;

  friend bool operator==(const UfsEndpoint&, const UfsEndpoint&) = default;
};

// How the rest of the system names a UFS device; a plain value.
struct UfsDevice {
  std::string bsg_path;
  // "{vendor} {model}" of the device's well-known LU, as the device gave
  // it (frontends replace control characters when they draw); empty when
  // unreadable.
  std::string product;
  // A block device of one of its LUs; absent while it exposes none.
  std::optional<std::string> block_device;
  std::uint32_t host = 0;

  // The device behind a block device ("/dev/sda" or "sda").
  [[nodiscard]] static Result<UfsDevice> open(std::string_view name);
  [[nodiscard]] static UfsDevice from_endpoint(const UfsEndpoint& endpoint);
  // Looks the LU block device up again (after a rescan).
  [[nodiscard]] UfsDevice reopen() const;

  // How messages and menu rows name the device.
  [[nodiscard]] std::string label() const;
  // The shorter name inside the confirmation text.
  [[nodiscard]] std::string display_name() const;

  // Reads the device's descriptors and plans the scheme against them
  // (built with the planner, in the provisioning topic).
  [[nodiscard]] Result<UfsProvisioning> read_provisioning(const Scheme& scheme, std::string_view source) const;

  friend bool operator==(const UfsDevice&, const UfsDevice&) = default;
};

// Every UFS host controller with a BSG node, by host number.
[[nodiscard]] std::vector<UfsEndpoint> list_ufs_endpoints();

// The SCSI host number behind a block device.
[[nodiscard]] std::optional<std::uint32_t> scsi_host_of(std::string_view name);

// The BSG node of a block device's UFS host.
[[nodiscard]] Result<std::string> find_bsg_node(std::string_view name);

// The host's SCSI target directories, and its ordinary (not well-known)
// LU directories, each sorted by path. Paths are logical ("/sys/...").
[[nodiscard]] std::vector<std::string> host_targets(std::uint32_t host);
[[nodiscard]] std::vector<std::string> host_logical_units(std::uint32_t host);

// "/dev/{}" of an LU directory's block device.
[[nodiscard]] std::optional<std::string> logical_unit_block_device(const std::string& directory);

// The LU number after a SCSI device name's last ":".
[[nodiscard]] std::optional<std::uint32_t> parse_lun(std::string_view name);

// "{vendor} {model}" of the host's well-known LU.
[[nodiscard]] std::optional<std::string> host_product(std::uint32_t host);

// read_sysfs_text of the file; empty when it is unreadable or not text.
[[nodiscard]] std::string read_sysfs_attribute(const std::string& directory, std::string_view file);

// The size in bytes of a block device, from sysfs.
[[nodiscard]] std::optional<std::uint64_t> block_device_size(std::string_view name);

// A SCSI well-known LU number (0xC1xx).
[[nodiscard]] constexpr bool is_well_known_lun(std::uint32_t lun) {
  return (lun & 0xFF00) == 0xC100;
}

}  // namespace brannix
