#pragma once

// Removable media (SD cards and USB drives): which are mounted, mounting
// the rest read-only under /run/brannixos-media so bundles on them can be
// found, and releasing those mounts when the medium becomes the target.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/output_copy.hpp"
#include "core/base/result.hpp"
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
// does not mount is passed over and its directory removed again. Before
// its first mount the process takes its share of the instances' lock,
// whose file is a regular file of its own (whatever else stands at its
// path is removed, never followed or opened); without it nothing is
// mounted: "create {path}: {}", "open {path}: {}", "lock {path}: {}". The
// caller mounts nothing while another installer holds the install lock
// (install_lock_holder): the medium may be what that one installs onto.
[[nodiscard]] Result<std::vector<RemovableMedium>> automount_removable_media();

// Unmounts the mounts under /run/brannixos-media of the disk `target` or
// one of its partitions that this process made, and removes their
// directories; outcomes are ignored. Another installer's mounts there (a
// second console's, which it may read from) stay while any other holder of
// the instances' lock lives, or while its file cannot tell (missing, or no
// regular file of its own); those an ended installer left go too, each
// said first ("unmounting {mount point} left by an earlier attempt"), but
// not while another installer lives (refuse_while_another_installer_lives,
// whose refusal is the error), whatever the lock says.
[[nodiscard]] Result<void> release_media_mounts(std::string_view target, const LineSink& log);

// Counts the mount at `mount_point` as one this process made; the automount
// does so for each of its own (a seam for tests of the release).
void note_own_media_mount(std::string mount_point);

}  // namespace brannix
