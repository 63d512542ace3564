#pragma once

// The last step of the deployment: the install record stored in the
// metadata partition by the tool that the Minimal profile ships, run in a
// chroot of that profile. What the tool does only warns; a partition that
// refuses the write fails the install, as any failing write to the target
// does.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/install/gpt.hpp"
#include "core/install/progress.hpp"
#include "core/install/sink.hpp"

namespace brannix {

// The tool inside the profile, and the image it writes as it sees it.
inline constexpr std::string_view metadata_tool = "/usr/local/sbin/branmeta";
inline constexpr std::string_view metadata_image = "/run/branmeta.img";
// The metadata partition's size, and so the largest image copied onto it.
inline constexpr std::uint64_t metadata_partition_size = root_first_byte - metadata_first_byte;

struct BuildMetadataInputs {
  // The encoded install record, or the encoding's error text.
  Result<std::string> install_record;
  std::string minimal_name;    // the profile whose tool runs ("@{name}")
  std::string root_partition;  // partition 3 of the target
  // The disk's new table; the metadata partition is its partition 2, and
  // its node must be that before it is written.
  WrittenTable table;
};

// Opens the phase "recording build metadata" (4 MiB), then mounts the
// Minimal profile at the chroot root, runs its tool on a fresh 4 MiB image
// and copies the image onto the metadata partition. A profile without the
// tool leaves the partition empty with one information line. A failure
// before the write (the record, the mounts, the tool, its image) and of
// the unmount: "warning: metadata partition not written: {}" and success.
// Writing the partition is the error: a node that is not the table's
// partition 2 (wait_for_partition), "open {}: {}", "write {}: {}".
[[nodiscard]] Result<void> record_build_metadata(const InstallContext& context, const BuildMetadataInputs& inputs,
                                                 Progress& progress);

}  // namespace brannix
