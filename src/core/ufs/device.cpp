/*
 * Finds UFS host controllers and their logical units through sysfs, and maps a block device to the
 * BSG node that carries its queries. list_ufs_endpoints goes from hosts to endpoints by keeping
 * each scsi_host whose proc_name is "ufshcd" and whose /dev/bsg/ufs-bsg{host} node exists.
 * UfsDevice::open goes the other way, from a block device name through its canonical device path
 * to the host. from_endpoint picks a block device from the host's LUs. Lookups give nullopt or an
 * empty string instead of failing; only find_bsg_node, UfsDevice::open and open_for_block_device
 * return errors.
 */
#include "core/ufs/device.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/storage/sysfs.hpp"
#include "core/ufs/bsg.hpp"

namespace brannix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bsg_prefix = "ufs-bsg";

// Accepts "host" followed by a decimal number that fits in 32 bits, so "host3" gives 3 and
// "scsi_host" gives nothing.
std::optional<std::uint32_t> parse_host_name(std::string_view name) {
  if (!name.starts_with("host"))
    return std::nullopt;
  return parse_unsigned(name.substr(4), 10, std::numeric_limits<std::uint32_t>::max());
}

// fs::path compares component by component rather than as raw text, so the separator does not take
// part in the ordering.
bool by_path(const std::string& a, const std::string& b) {
  return fs::path(a).compare(fs::path(b)) < 0;
}

std::string bsg_node_of(std::uint32_t host) {
  return fmt::format("/dev/bsg/ufs-bsg{}", host);
}

}  // namespace

std::vector<UfsEndpoint> list_ufs_endpoints() {
  std::vector<UfsEndpoint> endpoints;
  for (const std::string& name : sorted_directory("/sys/class/scsi_host")) {
    // Entries not named "host<N>" are skipped before any attribute is read.
    const auto host = parse_host_name(name);
    if (!host)
      continue;
    // An unreadable proc_name reads as "" and excludes the host like any other driver.
    const std::string proc_name = read_sysfs_attribute("/sys/class/scsi_host/" + name, "proc_name");
    if (proc_name != "ufshcd")
      continue;
    std::string node = bsg_node_of(*host);
    // A UFS host whose BSG node is missing cannot be queried, so it is left out.
    if (!path_exists(node))
      continue;
    endpoints.push_back({std::move(node), *host});
  }
  // Sorting by number puts host2 before host10, which a textual order of the names would not.
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.host < b.host; });
  return endpoints;
}

std::optional<std::uint32_t> scsi_host_of(std::string_view name) {
  // Walk the logical path only, as the board would see it.
  const auto resolved = canonical_logical_path(fmt::format("/sys/block/{}/device", sysfs_name(name)));
  if (!resolved)
    return std::nullopt;
  // The first component that parses as "host<N>" wins, e.g. ".../host0/target0:0:0/0:0:0:0" gives
  // 0.
  for (const fs::path& component : fs::path(*resolved))
    if (const auto host = parse_host_name(component.string()))
      return host;
  return std::nullopt;
}

Result<std::string> find_bsg_node(std::string_view name) {
  // The block device's own host is tried first; its node must exist for it to be used.
  if (const auto host = scsi_host_of(name)) {
    std::string node = bsg_node_of(*host);
    if (path_exists(node))
      return node;
  }
  std::vector<std::string> nodes;
  for (const std::string& entry : sorted_directory("/dev/bsg"))
    if (entry.starts_with(bsg_prefix))
      nodes.push_back("/dev/bsg/" + entry);
  // A single ufs-bsg node is unambiguous and is taken even though the host lookup did not match
  // it; zero or several nodes give distinct errors.
  if (nodes.size() == 1)
    return nodes.front();
  if (nodes.empty())
    return fail(fmt::format("no UFS BSG endpoint for {} (is CONFIG_SCSI_UFS_BSG enabled?)", name));
  return fail(fmt::format("{} UFS BSG endpoints present but none matches {}", nodes.size(), name));
}

std::vector<std::string> host_targets(std::uint32_t host) {
  const std::string device = fmt::format("/sys/class/scsi_host/host{}/device", host);
  std::vector<std::string> targets;
  // Only "target..." entries under the host's device directory are SCSI targets.
  for (const std::string& name : sorted_directory(device))
    if (name.starts_with("target"))
      targets.push_back(device + "/" + name);
  std::sort(targets.begin(), targets.end(), by_path);
  return targets;
}

std::vector<std::string> host_logical_units(std::uint32_t host) {
  std::vector<std::string> units;
  for (const std::string& target : host_targets(host)) {
    for (const std::string& name : sorted_directory(target)) {
      const std::string directory = target + "/" + name;
      // Only entries with a scsi_device subdirectory are SCSI devices.
      if (!path_exists(directory + "/scsi_device"))
        continue;
      const auto lun = parse_lun(name);
      // Names without a parsable LUN and well-known LUs are dropped, e.g. "0:0:0:49488" gives
      // 49488 = 0xC150, which masks to 0xC100.
      if (lun && !is_well_known_lun(*lun))
        units.push_back(directory);
    }
  }
  std::sort(units.begin(), units.end(), by_path);
  return units;
}

std::optional<std::string> logical_unit_block_device(const std::string& directory) {
  const auto names = sorted_directory(directory + "/block");
  // An LU with no block directory entries has no block device; otherwise the first name is used,
  // e.g. "sda" gives "/dev/sda".
  if (names.empty())
    return std::nullopt;
  return "/dev/" + names.front();
}

std::optional<std::uint32_t> parse_lun(std::string_view name) {
  // Takes the text after the last ':', or the whole name when there is none, e.g. "0:0:0:2" gives
  // 2.
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return parse_unsigned(name, 10, std::numeric_limits<std::uint32_t>::max());
}

std::optional<std::string> host_product(std::uint32_t host) {
  for (const std::string& target : host_targets(host)) {
    for (const std::string& name : sorted_directory(target)) {
      const auto lun = parse_lun(name);
      // Only well-known LUs carry the product text here; ordinary LUs are skipped.
      if (!lun || !is_well_known_lun(*lun))
        continue;
      const std::string directory = target + "/" + name;
      const std::string vendor = read_sysfs_attribute(directory, "vendor");
      const std::string model = read_sysfs_attribute(directory, "model");
      const std::string product(trim_sysfs_text(fmt::format("{} {}", vendor, model)).value_or(""));
      // A well-known LU whose trimmed text is empty does not end the search; the next one is
      // tried.
      if (!product.empty())
        return product;
    }
  }
  return std::nullopt;
}

std::string read_sysfs_attribute(const std::string& directory, std::string_view file) {
  return read_sysfs_text(fmt::format("{}/{}", directory, file)).value_or("");
}

std::optional<std::uint64_t> block_device_size(std::string_view name) {
  const auto sectors = read_sysfs_u64(fmt::format("/sys/block/{}/size", sysfs_name(name)));
  std::uint64_t bytes;
  // The sysfs size counts 512-byte sectors, and the product is overflow-checked, e.g. 250069680
  // sectors give 128035676160 bytes.
  if (!sectors || __builtin_mul_overflow(*sectors, std::uint64_t{512}, &bytes))
    return std::nullopt;
  return bytes;
}

Result<UfsDevice> UfsDevice::open(std::string_view name) {
  const auto host = scsi_host_of(name);
  // The host must be found first; the BSG lookup alone could fall back to an unrelated single
  // node.
  if (!host)
    return fail(fmt::format("cannot find the SCSI host of {}", name));
  std::string node = TRY(find_bsg_node(name));
  // An unreadable product becomes ""; block_device keeps the name exactly as given.
  return UfsDevice{std::move(node), host_product(*host).value_or(""), std::string(name), *host};
}

UfsDevice UfsDevice::from_endpoint(const UfsEndpoint& endpoint) {
  UfsDevice device{endpoint.bsg_path, host_product(endpoint.host).value_or(""), std::nullopt, endpoint.host};
  const auto units = host_logical_units(endpoint.host);
  for (const std::string& unit : units) {
    // Only a directory ending in ":0" is LUN 0; "...:10" does not match, because its last two
    // characters are "10".
    if (unit.ends_with(":0")) {
      device.block_device = logical_unit_block_device(unit);
      break;
    }
  }
  // Falls back to the first LU in path order that has a block device; block_device stays absent
  // when none has one.
  if (!device.block_device) {
    for (const std::string& unit : units)
      if ((device.block_device = logical_unit_block_device(unit)))
        break;
  }
  return device;
}

UfsDevice UfsDevice::reopen() const {
  // The lookup starts from the endpoint alone, so a name given to open is not kept and the block
  // device is chosen anew.
  return from_endpoint(UfsEndpoint{bsg_path, host});
}

std::string UfsDevice::label() const {
  if (block_device)
    return *block_device;
  std::string name = fs::path(bsg_path).filename().string();
  // A file name that lossy UTF-8 conversion would change, or an empty one, is replaced by
  // "host{N}", e.g. "VENDOR MODEL (host0)".
  if (name.empty() || from_utf8_lossy(name) != name)
    name = fmt::format("host{}", host);
  if (!product.empty())
    return fmt::format("{} ({})", product, name);
  return name;
}

std::string UfsDevice::display_name() const {
  // Same order of preference as label, except that the product stands alone without the node name.
  if (block_device)
    return *block_device;
  if (!product.empty())
    return product;
  return label();
}

Result<BsgHandle> BsgHandle::open_for_block_device(std::string_view name) {
  // Errors from find_bsg_node pass through TRY unchanged.
  const std::string node = TRY(find_bsg_node(name));
  return BsgHandle::open(node);
}

}  // namespace brannix
