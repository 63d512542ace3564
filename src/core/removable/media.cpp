#include "core/removable/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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

std::string media_mount_point(std::string_view device) {
  std::string name = sysfs_name(device);
  for (char& c : name)
    if (c == '/')
      c = '_';
  return std::string(media_mount_root) + "/" + name;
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

// A path that names another file after each lock taken is given up on
// after this many takes.
constexpr int instances_lock_attempts = 3;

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

int open_retrying(const std::string& real, int flags) {
  int fd;
  do {
    fd = ::open(real.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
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
  for (int attempt = 0; attempt < instances_lock_attempts; ++attempt) {
    // The file is shared, so one of its own is opened as it is; anything
    // else there (a link, a FIFO, a device, another file's second name),
    // which no installer holds, is removed without being followed or
    // opened, and a new file is made in its place.
    struct stat before {};
    bool there = ::lstat(real.c_str(), &before) == 0;
    if (there && !regular_file_of_its_own(before)) {
      if (::unlink(real.c_str()) < 0 && errno != ENOENT)
        return fail(errno_message(fmt::format("create {}", shown)));
      there = false;
    }
    // Without blocking on what may have taken the file's place since.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (there ? 0 : O_CREAT | O_EXCL);
    Fd file(open_retrying(real, flags));
    if (!file) {
      // Made, removed or replaced meanwhile: look again.
      if (there ? errno == ENOENT || errno == ELOOP : errno == EEXIST)
        continue;
      return fail(errno_message(fmt::format("{} {}", there ? "open" : "create", shown)));
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) < 0)
      return fail(errno_message(fmt::format("open {}", shown)));
    if (!regular_file_of_its_own(opened))
      continue;
    if (!lock_whole_file(file.get(), F_RDLCK))
      return fail(errno_message(fmt::format("lock {}", shown)));
    // A share of a file that the path no longer names is seen by nobody.
    struct stat now {};
    if (::lstat(real.c_str(), &now) == 0 && same_inode(now, opened)) {
      held.real = real;
      held.file = std::move(file);
      return {};
    }
  }
  return fail(fmt::format("lock {}: the file was replaced while it was locked", shown));
}

// Whether an installer other than this process that mounts media may be
// alive: another holds a share of the instances' lock, or its file cannot
// tell (missing, or something else than a regular file of its own).
bool another_media_installer_may_live() {
  const std::string real = host_paths().real(media_instances_path);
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
    fresh = Fd(open_retrying(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (!fresh || ::fstat(fresh.get(), &opened) < 0 || !same_inode(opened, named) || !regular_file_of_its_own(opened))
      return true;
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

Result<std::vector<RemovableMedium>> automount_removable_media() {
  std::set<std::string> mounted;
  for (auto& entry : read_mount_table())
    mounted.insert(std::move(entry.device));

  std::vector<RemovableMedium> media;
  for (const auto& [disk, kind] : device_kind_map()) {
    if (!is_removable(kind))
      continue;
    auto candidates = disk_partitions(disk);
    if (candidates.empty())
      candidates.push_back(disk);
    for (auto& candidate : candidates) {
      if (mounted.contains(candidate))
        continue;
      std::string mount_point = media_mount_point(candidate);
      std::error_code error;
      std::filesystem::create_directories(host_paths().real(mount_point), error);
      if (error)
        continue;
      // A mount without this process's share would pass for one that an
      // ended installer left: another would release it under its reader.
      if (auto held = hold_instances_lock(); !held) {
        remove_mount_point(mount_point);
        return fail(std::move(held.error()));
      }
      const std::string argv[] = {"mount", "-o", "ro,noatime", host_paths().real(candidate),
                                  host_paths().real(mount_point)};
      const auto status = run_quiet(argv);
      if (!status || !status->success()) {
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

Result<void> release_media_mounts(std::string_view target, const LineSink& log) {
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
    const std::string argv[] = {"umount", host_paths().real(entry.mount_point)};
    const auto status = run_quiet(argv);
    remove_mount_point(entry.mount_point);
    if (status && status->success()) {
      OwnMounts& own = own_mounts();
      std::lock_guard guard(own.lock);
      own.mount_points.erase(entry.mount_point);
    }
  }
  return {};
}

}  // namespace brannix
