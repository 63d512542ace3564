#pragma once

// The waits of the device steps: for a device to be released by whatever
// claimed it, and for a device node to appear. Each ends at the run's stop
// with its error, as soon as the stop is requested.

#include <string_view>

#include "core/base/result.hpp"
#include "core/install/gpt.hpp"
#include "core/install/sink.hpp"
#include "core/removable/mount_table.hpp"

namespace brannix {

// Waits up to 10 s until the device can be opened exclusively; logs what
// it waits for. Gives up with a warning, never fails but for the stop
// ("interrupted by signal {}"); returns at once in dry-run.
[[nodiscard]] Result<void> wait_until_released(const InstallContext& context, std::string_view path);

// The last look before a write that follows a wait: the pre-flight's
// in-use rule (disk_uses) over the disk and its partitions, passing over
// the install's own mounts `own`. Anything that holds them stops the
// install before it writes: "{} is still in use: {}" (the first device
// held, what holds it; for a claim alone, the system's error). Nothing is
// checked in dry-run; the stop's error otherwise.
[[nodiscard]] Result<void> refuse_unless_released(const InstallContext& context, std::string_view disk,
                                                  const OwnDeviceMounts& own = {});

// Success when the node exists, else after `udevadm settle` and up to
// 10 s of polling: "timed out waiting for {} to appear", "interrupted by
// signal {}".
[[nodiscard]] Result<void> wait_for_node(const InstallContext& context, std::string_view path);

// Before a step opens a partition of the table the run wrote: wait_for_node,
// then up to 10 s until the kernel's start and size of the node's device
// are the new table's (logged once when they are not at first: "{} is not
// yet the new table's partition ({}) — waiting for the kernel to take the
// new table…"). A node that stays another partition ends the run before
// anything is written through it: "{} is still the old partition (start
// {}, {} sectors; the new table has start {}, {} sectors): the kernel did
// not take the new table ({partprobe's failure}); reboot the board and
// install again", the partprobe clause only when partprobe failed, and
// "{} is not the new partition (…)" for a node the kernel has no
// partition at. Nothing is checked in dry-run; the stop's error otherwise.
[[nodiscard]] Result<void> wait_for_partition(const InstallContext& context, const NewPartition& partition);

// `udevadm settle`, its result ignored.
void udevadm_settle(const InstallContext& context);

}  // namespace brannix
