#include "core/removable/media.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "core/base/host_paths.hpp"
#include "core/base/process.hpp"
#include "core/removable/mount_table.hpp"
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

std::vector<RemovableMedium> automount_removable_media() {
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

void release_media_mounts(std::string_view target) {
  // Only the installer's own mount directories: a mount at a look-alike
  // path such as /run/brannixos-media-x was made by someone else.
  const std::string prefix = std::string(media_mount_root) + "/";
  for (const auto& entry : read_mount_table()) {
    // The target itself too: a medium without a partition table is
    // mounted whole.
    if (!entry.mount_point.starts_with(prefix) || (entry.device != target && !is_partition_of(entry.device, target)) ||
        !is_own_mount(entry.mount_point))
      continue;
    const std::string argv[] = {"umount", host_paths().real(entry.mount_point)};
    const auto status = run_quiet(argv);
    remove_mount_point(entry.mount_point);
    if (status && status->success()) {
      OwnMounts& own = own_mounts();
      std::lock_guard guard(own.lock);
      own.mount_points.erase(entry.mount_point);
    }
  }
}

}  // namespace brannix
