#pragma once

// Removable media (SD cards and USB drives): which are mounted, mounting
// the rest read-only under /run/brannixos-media so bundles on them can be
// found, and releasing those mounts when the medium becomes the target.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/output_copy.hpp"
#include "core/base/result.hpp"
#include "core/base/stop.hpp"
#include "core/bundle/medium.hpp"

namespace brannix {

// Where the installer mounts media: "/run/brannixos-media/<device name>".
inline constexpr std::string_view media_mount_root = "/run/brannixos-media";

// The SD and USB partitions and disks mounted now, wherever, in mount-table
// order.
[[nodiscard]] std::vector<RemovableMedium> mounted_removable_media();

// Every installer that mounts media holds a shared lock on this file from
// before its first media mount until it ends (the kernel drops it with the
// process, however that ends): a media mount that no live installer could
// have made is one that an ended one left.
inline constexpr std::string_view media_instances_path = "/run/brannixos-media/.instances";

// Mounts every unmounted SD or USB partition (or the whole disk when it has
// no partitions) read-only and returns the ones it mounted. A medium that
// does not mount is passed over and its directory removed again; one whose
// `mount` has not ended after `bound` is killed with its group and passed
// over too, with one line to `log` ("warning: {device} not mounted:
// `mount -o ro,noatime {device} {mount point}` did not end within 30 s").
// The stop ends a running `mount` at once, and none starts after it. The
// media root and the mount points are folders of the installer's own
// (open_own_directory): whatever else stands at their paths is removed,
// never followed. Before
// its first mount the process takes its share of the instances' lock,
// whose file is a regular file of its own, root's and closed to everyone
// else (whatever else stands at its path is removed, never followed or
// opened; a file mounted there is refused): lock_own_file. Without it
// nothing is mounted: "create {path}: {}", "open {path}: {}", "lock
// {path}: {}", "{path}: not a regular file of its own — a file is mounted
// there". The
// caller mounts nothing while another installer holds the install lock
// (install_lock_holder): the medium may be what that one installs onto.
[[nodiscard]] Result<std::vector<RemovableMedium>> automount_removable_media(
    const LineSink& log = {}, Stop* stop = nullptr, std::chrono::milliseconds bound = mount_tool_bound);

// Unmounts the mounts under /run/brannixos-media of the disk `target` or
// one of its partitions that this process made, and removes their
// directories; outcomes are ignored. Another installer's mounts there (a
// second console's, which it may read from) stay while any other holder of
// the instances' lock lives, or while its file cannot tell (missing, or no
// lock file of the installer's own); those an ended installer left go too, each
// said first ("unmounting {mount point} left by an earlier attempt"), but
// not while another installer lives (refuse_while_another_installer_lives,
// whose refusal is the error), whatever the lock says. A `umount` that has
// not ended after `bound` is killed with its group and its mount left, said
// in one line ("warning: {device} is left mounted at {mount point}: `umount
// {mount point}` did not end within 30 s"); the stop ends a running one at
// once, and none starts after it.
[[nodiscard]] Result<void> release_media_mounts(std::string_view target, const LineSink& log, Stop* stop = nullptr,
                                                std::chrono::milliseconds bound = mount_tool_bound);

// Counts the mount at `mount_point` as one this process made; the automount
// does so for each of its own (a seam for tests of the release).
void note_own_media_mount(std::string mount_point);

}  // namespace brannix
