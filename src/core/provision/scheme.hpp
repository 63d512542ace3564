#pragma once

// The UFS provisioning scheme: into which logical units a UFS target is
// divided and which boot settings it carries. A TOML document, built in or
// read from the --ufs-scheme file, decoded and validated here; its names
// are turned into device codes in one place (the SchemeLu accessors).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/ufs/descriptors.hpp"

namespace brannix {

struct Options;

// A WriteBooster size: a number of MiB (0 disables the buffer) or a word
// ("max"; any other text is refused by the planner).
using WbSize = std::variant<std::uint64_t, std::string>;

struct WriteBoosterScheme {
  WbSize size = std::string("max");
  std::string type = "shared";
};

struct SchemeLu {
  std::uint8_t id = 0;
  std::string name;
  std::string memory_type;
  std::optional<std::uint64_t> size_mib;
  std::optional<std::string> boot_lun;
  bool data_reliability = true;
  std::string provisioning = "thin";
  std::uint32_t logical_block_size = 4096;

  // bMemoryType. Error: "LU {}: unknown memory type {} (one of ...)".
  [[nodiscard]] Result<std::uint8_t> memory_type_code() const;
  // bProvisioningType. Error: "LU {}: unknown provisioning {}".
  [[nodiscard]] Result<std::uint8_t> provisioning_type() const;
  // bBootLunID: 0, 1 (A) or 2 (B). Error: "LU {}: unknown boot LU {}".
  [[nodiscard]] Result<std::uint8_t> boot_lun_id() const;
  // bLogicalBlockSize. Error: "LU {}: logical block size {} must be ...".
  [[nodiscard]] Result<std::uint8_t> logical_block_size_log2() const;
};

struct Scheme {
  bool boot_enable = true;
  std::string active_boot_lu = "A";
  WriteBoosterScheme writebooster;
  std::vector<SchemeLu> lu;

  // bBootLunEn: 0, 1 or 2. Error: "unknown active boot LU {}".
  [[nodiscard]] Result<std::uint8_t> active_boot_lu_id() const;
};

// The planner's view of one scheme LU: its memory type and its units.
struct PlanEntry {
  std::uint8_t id = 0;
  std::uint8_t memory_type_code = 0;
  std::uint64_t units = 0;
};

// For each memory type with a ceiling that some entry uses, in order of
// first use: (code, the device's ceiling for it).
[[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint32_t>> memory_type_ceilings(
    std::span<const PlanEntry> entries, const std::array<std::uint32_t, 7>& ceilings);

// Decodes and validates a scheme text.
[[nodiscard]] Result<Scheme> parse_ufs_scheme(std::string_view text);

// The scheme compiled into the program; an invalid built-in text ends the
// process.
[[nodiscard]] Scheme builtin_ufs_scheme();

// parse_ufs_scheme of a text that must be valid: a failure ends the
// process with "built-in ufs scheme must be valid".
[[nodiscard]] Scheme parse_builtin_scheme(std::string_view text);

extern const std::string_view BUILTIN_UFS_SCHEME;

// A --ufs-scheme file that could not be used.
struct SchemeFileFailure {
  std::string path;   // as given
  std::string cause;  // "reading {path}: {os error}" or the parse error
  friend bool operator==(const SchemeFileFailure&, const SchemeFileFailure&) = default;
};

struct LoadedScheme {
  Scheme scheme;
  // Where the scheme came from: "built-in default", "file {}", or the
  // built-in default with the reason the file was not used.
  std::string source;
  // Set when a file was named but the built-in scheme stands in for it:
  // good enough to show a status, never to write a device by.
  std::optional<SchemeFileFailure> file_failure;
};

// The scheme to use for one check or reprovisioning; never fails.
[[nodiscard]] LoadedScheme load_ufs_scheme(const Options& options);

}  // namespace brannix
