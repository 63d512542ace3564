#include "core/removable/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/base/process.hpp"
#include "core/removable/mount_table.hpp"
#include "core/removable/process_scan.hpp"
#include "core/storage/storage.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

bool is_removable(StorageKind kind) {
  return kind == StorageKind::Sd || kind == StorageKind::Usb;
}

// The name of a medium's mount point in the media root.
std::string media_mount_name(std::string_view device) {
  std::string name = sysfs_name(device);
  for (char& c : name)
    if (c == '/')
      c = '_';
  return name;
}

// How a mount or unmount of a medium ended: its status, and whether it was
// given up at its bound.
struct MediaToolEnd {
  Result<ExitStatus> status;
  bool outlasted = false;
};

// One mount tool run for a medium: killed with its group at the bound, or
// at once when the operation's stop comes, so that a card that hangs can
// hold neither discovery nor a stop.
MediaToolEnd run_media_tool(std::span<const std::string> argv, Stop* stop, std::chrono::milliseconds bound) {
  StopAfter bounded(bound, stop);
  Result<ExitStatus> status = run_quiet(argv, &bounded.stop());
  return MediaToolEnd{std::move(status), bounded.expired()};
}

bool stop_requested(const Stop* stop) {
  return stop != nullptr && stop->signal().has_value();
}

// The media mounts this process made. Another installer on the board (a
// second console) may read from its own: those are never released here.
struct OwnMounts {
  std::mutex lock;
  std::set<std::string> mount_points;
};

OwnMounts& own_mounts() {
  static OwnMounts mounts;
  return mounts;
}

bool is_own_mount(const std::string& mount_point) {
  OwnMounts& own = own_mounts();
  std::lock_guard guard(own.lock);
  return own.mount_points.contains(mount_point);
}

// This process's share of the instances' lock: taken once, held until the
// process ends. Kept with the path it was taken on (a test's fixture root
// has a file of its own).
struct InstancesLock {
  std::mutex lock;
  std::string real;
  Fd file;
};

InstancesLock& instances_lock() {
  static InstancesLock held;
  return held;
}

// Whether this process's share is held on `named`, the file `real` names.
bool share_held_on(const InstancesLock& held, const std::string& real, const struct stat& named) {
  struct stat own {};
  return held.file && held.real == real && ::fstat(held.file.get(), &own) == 0 && same_inode(own, named);
}

// A read lock: the shares of all live installers stand side by side, and a
// probe for a write lock finds any but the prober's own.
Result<void> hold_instances_lock() {
  const std::string_view shown = media_instances_path;
  const std::string real = host_paths().real(shown);
  InstancesLock& held = instances_lock();
  std::lock_guard guard(held.lock);
  // Held already, on the file the path still names (one that was removed
  // meanwhile is no longer seen by anyone: a share of the new one is taken).
  struct stat named {};
  if (::lstat(real.c_str(), &named) == 0 && share_held_on(held, real, named))
    return {};
  // The file is shared, so one of the installer's own is opened as it is;
  // anything else there (a link, a FIFO, a device, another file's second
  // name), which no installer holds, is replaced.
  OwnFileLock share = TRY(lock_own_file(real, shown, O_RDONLY, F_RDLCK, OtherFile::Replace));
  // Only a write lock, which no installer takes, is in a share's way.
  if (!share.held)
    return fail(errno_message(fmt::format("lock {}", shown), EAGAIN));
  held.real = real;
  held.file = std::move(share.file);
  return {};
}

// Whether an installer other than this process that mounts media may be
// alive: another holds a share of the instances' lock, or its file cannot
// tell (missing, or no lock file of the installer's own).
bool another_media_installer_may_live() {
  const std::string_view shown = media_instances_path;
  const std::string real = host_paths().real(shown);
  struct stat named {};
  if (::lstat(real.c_str(), &named) < 0 || !regular_file_of_its_own(named))
    return true;
  InstancesLock& held = instances_lock();
  std::lock_guard guard(held.lock);
  // This process's own share never conflicts with a probe through it; a
  // probe through another descriptor of this process would find it.
  Fd fresh;
  int probed = -1;
  if (share_held_on(held, real, named)) {
    probed = held.file.get();
  } else {
    auto opened = open_regular_file(real, shown, "open", FinalLink::Refuse);
    struct stat status {};
    if (!opened || ::fstat(opened->get(), &status) < 0 || !same_inode(status, named) ||
        !own_lock_file(opened->get(), real))
      return true;
    fresh = std::move(*opened);
    probed = fresh.get();
  }
  // What the kernel cannot tell counts as a live one.
  return whole_file_locked_elsewhere(probed, F_WRLCK).value_or(true);
}

// Removes an empty directory only: a directory that still holds a mount or
// files is left as it is.
void remove_mount_point(const std::string& logical) {
  std::error_code ignored;
  std::filesystem::remove(host_paths().real(logical), ignored);
}

// The media root, a folder of the installer's own: a link or file at its
// path is replaced, never followed, so that no mount point, lock file or
// mount lands in a folder elsewhere. The folders above it are the
// system's.
Result<Fd> open_media_root() {
  const std::string real = host_paths().real(media_mount_root);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(real).parent_path(), ignored);
  return open_own_directory(AT_FDCWD, real, media_mount_root, 0777);
}

}  // namespace

std::vector<RemovableMedium> mounted_removable_media() {
  const auto kinds = device_kind_map();
  std::vector<RemovableMedium> media;
  for (auto& entry : read_mount_table()) {
    auto kind = kinds.find(entry.device);
    if (kind == kinds.end())
      kind = kinds.find(parent_disk(entry.device));
    if (kind == kinds.end() || !is_removable(kind->second))
      continue;
    media.push_back(RemovableMedium{std::move(entry.device), std::move(entry.mount_point)});
  }
  return media;
}

Result<std::vector<RemovableMedium>> automount_removable_media(const LineSink& log, Stop* stop,
                                                               std::chrono::milliseconds bound) {
  std::set<std::string> mounted;
  for (auto& entry : read_mount_table())
    mounted.insert(std::move(entry.device));

  std::vector<RemovableMedium> media;
  Fd root;
  for (const auto& [disk, kind] : device_kind_map()) {
    if (!is_removable(kind))
      continue;
    auto candidates = disk_partitions(disk);
    if (candidates.empty())
      candidates.push_back(disk);
    for (auto& candidate : candidates) {
      if (mounted.contains(candidate))
        continue;
      // Nothing new starts after the stop.
      if (stop_requested(stop))
        return media;
      if (!root) {
        auto opened = open_media_root();
        if (!opened)
          return media;
        root = std::move(*opened);
      }
      const std::string name = media_mount_name(candidate);
      std::string mount_point = fmt::format("{}/{}", media_mount_root, name);
      if (!open_own_directory(root.get(), name, mount_point, 0777))
        continue;
      // A mount without this process's share would pass for one that an
      // ended installer left: another would release it under its reader.
      if (auto held = hold_instances_lock(); !held) {
        remove_mount_point(mount_point);
        return fail(std::move(held.error()));
      }
      const std::string argv[] = {"mount", "-o", "ro,noatime", host_paths().real(candidate),
                                  host_paths().real(mount_point)};
      const MediaToolEnd ended = run_media_tool(argv, stop, bound);
      if (ended.outlasted && log)
        log(fmt::format("warning: {} not mounted: {}", candidate,
                        did_not_end_within(fmt::format("mount -o ro,noatime {} {}", candidate, mount_point), bound)));
      if (!ended.status || !ended.status->success() || ended.outlasted) {
        // Killed once its mount was made, the tool leaves a mount of this
        // process's all the same: counted as one, so that the release of
        // its disk takes it.
        if (!mounts_at_or_below(mount_point).empty())
          note_own_media_mount(mount_point);
        else
          remove_mount_point(mount_point);
        continue;
      }
      note_own_media_mount(mount_point);
      media.push_back(RemovableMedium{std::move(candidate), std::move(mount_point)});
    }
  }
  return media;
}

void note_own_media_mount(std::string mount_point) {
  OwnMounts& own = own_mounts();
  std::lock_guard guard(own.lock);
  own.mount_points.insert(std::move(mount_point));
}

Result<void> release_media_mounts(std::string_view target, const LineSink& log, Stop* stop,
                                  std::chrono::milliseconds bound) {
  // Only the installer's own mount directories: a mount at a look-alike
  // path such as /run/brannixos-media-x was made by someone else.
  const std::string prefix = std::string(media_mount_root) + "/";
  // Asked after the table is read: an installer makes its mounts only once
  // it holds its share, so the maker of every mount in it is seen.
  std::optional<bool> others_may_live;
  for (const auto& entry : read_mount_table()) {
    // The target itself too: a medium without a partition table is
    // mounted whole.
    if (!entry.mount_point.starts_with(prefix) || (entry.device != target && !is_partition_of(entry.device, target)))
      continue;
    if (!is_own_mount(entry.mount_point)) {
      if (!others_may_live)
        others_may_live = another_media_installer_may_live();
      if (*others_may_live)
        continue;
      TRY_VOID(refuse_while_another_installer_lives());
      log(fmt::format("unmounting {} left by an earlier attempt", entry.mount_point));
    }
    if (stop_requested(stop))
      return {};
    const std::string argv[] = {"umount", host_paths().real(entry.mount_point)};
    const MediaToolEnd ended = run_media_tool(argv, stop, bound);
    if (ended.outlasted)
      log(fmt::format("warning: {} is left mounted at {}: {}", entry.device, entry.mount_point,
                      did_not_end_within(fmt::format("umount {}", entry.mount_point), bound)));
    remove_mount_point(entry.mount_point);
    if (ended.status && ended.status->success() && !ended.outlasted) {
      OwnMounts& own = own_mounts();
      std::lock_guard guard(own.lock);
      own.mount_points.erase(entry.mount_point);
    }
  }
  return {};
}

}  // namespace brannix
