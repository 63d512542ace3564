/*
 * Builds installer states, storage devices, build records and bundle records for the menu tests,
 * so each test starts from a known selection instead of setting every field by hand. The bundle
 * helpers set source, label, name and origin together, because the screens pick a row by the
 * record's origin and match the selection against its source. custom_state gives a ready custom
 * selection whose snapshot builds have no profiles yet, and custom_state_with_profiles adds loaded
 * profiles on top of it. catalog_of copies a state's catalog so a test can edit the copy and
 * assign it back. The describe overloads turn rows, views, screens and load requests into strings
 * that can be compared as tables.
 */
#pragma once

// Small installer states for the menu tests, and a one-line description of
// a row so that a screen's rows read as a table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/controller/state.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix::test {

// One gibibyte, 1024^3 bytes; sizes below are written in it, e.g. 29 * GiB + GiB / 2 is shown as
// 29.5 GiB.
inline constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// removable follows only from the kind: SD and USB give true, and UFS, eMMC and other kinds give
// false.
inline StorageDevice storage_device(std::string path, StorageKind kind, std::uint64_t size, std::string model) {
  StorageDevice device;
  device.path = std::move(path);
  device.kind = kind;
  device.size = size;
  device.model = std::move(model);
  device.removable = kind == StorageKind::Sd || kind == StorageKind::Usb;
  return device;
}

// Every profile gets the same build string and a full pack from the server of full_size bytes; the
// Profiles screen shows that size, e.g. 2 * GiB as 2.0 GiB.
inline SnapshotProfile profile(std::string name, std::uint64_t full_size) {
  SnapshotProfile p;
  p.name = std::move(name);
  p.build = "0041";
  p.full_pack = ImageRef{"https://img.example/" + p.name, std::nullopt, Origin::server(), full_size};
  return p;
}

// name is the key that selections and actions use, label is the text a row shows, and timestamp is
// shown as date and minutes on the build-list screens; the two helpers below fill the same fields.
inline UbootBuild uboot_build(std::string name, std::string label, std::string timestamp) {
  UbootBuild build;
  build.name = std::move(name);
  build.label = std::move(label);
  build.timestamp = std::move(timestamp);
  return build;
}

inline ImageBuild image_build(std::string name, std::string label, std::string timestamp) {
  ImageBuild build;
  build.name = std::move(name);
  build.label = std::move(label);
  build.timestamp = std::move(timestamp);
  return build;
}

inline SnapshotBuild snapshot_build(std::string name, std::string label, std::string timestamp) {
  SnapshotBuild build;
  build.name = std::move(name);
  build.label = std::move(label);
  build.timestamp = std::move(timestamp);
  return build;
}

// source is channel and dir joined by '/', e.g. ("release", "1.4.0-88") gives "release/1.4.0-88",
// the string a selection names; the server origin makes the channel row, not Local bundle, the
// current one.
inline LocalBundle bucket_record(std::string channel, std::string dir) {
  LocalBundle record;
  record.source = channel + "/" + dir;
  record.label = std::move(channel);
  record.name = std::move(dir);
  record.origin = Origin::server();
  return record;
}

// source is the path; with archive set the same path is also kept as archive, and the row then
// shows 'archive' as its detail.
inline LocalBundle local_record(std::string path, std::string name, bool archive) {
  LocalBundle record;
  record.source = path;
  record.label = "local";
  record.name = std::move(name);
  if (archive)
    record.archive = path;
  record.origin = Origin::local(std::move(path));
  return record;
}

// The device goes into both the label and the origin, while source is the file path that a
// selection names; the mount directory is the same for every call.
inline LocalBundle media_record(std::string device, std::string path, std::string name) {
  LocalBundle record;
  record.source = path;
  record.label = "media " + device;
  record.name = std::move(name);
  record.origin = Origin::media(std::move(device), "/run/brannixos-media/sdb1");
  return record;
}

// Ready, with a UFS, an eMMC and a USB target, the UFS one selected, and
// three builds of each kind from the server and a medium. The snapshot
// builds have not loaded their profiles yet.
inline InstallerState custom_state() {
  InstallerState state;
  state.phase = InstallerPhase::ready();
  state.custom = true;
  state.targets = {
      storage_device("/dev/sda", StorageKind::Ufs, 128 * GiB, "KIOXIA THGJFGT1"),
      storage_device("/dev/mmcblk0", StorageKind::Emmc, 29 * GiB + GiB / 2, ""),
      storage_device("/dev/sdb", StorageKind::Usb, 8 * GiB, "Flash Disk"),
  };
  state.selected_target = "/dev/sda";
  state.uboot_builds = {
      uboot_build("u=0a1b2c3d/", "u-boot 0a1b2c3", "2025-03-01T10:00:00Z"),
      uboot_build("u=ffee0011/", "u-boot ffee001", "2025-02-01T09:30:00Z"),
  };
  // This build's media origin makes its row read 'local', while every other build row reads
  // 'remote'.
  state.uboot_builds[1].origin = Origin::media("/dev/sdb1", "/run/brannixos-media/sdb1");
  state.bootmenu_builds = {image_build("bootmenu=1234567/", "bootmenu 1234567", "2025-03-02T11:15:00Z")};
  state.recovery_builds = {
      image_build("recovery=aaaaaaa/", "recovery aaaaaaa", "2025-03-03T12:00:00Z"),
      image_build("recovery=bbbbbbb/", "recovery bbbbbbb", "2025-02-03T12:00:00Z"),
      image_build("recovery=ccccccc/", "recovery ccccccc", "2025-01-03T12:00:00Z"),
  };
  // The second timestamp has neither seconds nor zone, yet its row still shows date and minutes.
  state.snapshot_builds = {
      snapshot_build("linux-mainline=6.12/", "rootfs ml:6.12", "2025-03-04T22:10:00Z"),
      snapshot_build("plain/", "rootfs", "2025-01-04T22:10"),
  };
  // Selections hold build names, not labels, so rows are matched by name.
  state.selected_uboot = "u=0a1b2c3d/";
  state.selected_bootmenu = "bootmenu=1234567/";
  state.selected_recovery = "recovery=aaaaaaa/";
  state.selected_snapshot = "linux-mainline=6.12/";
  return state;
}

// The custom state once the selected snapshot build's profiles are in.
inline InstallerState custom_state_with_profiles() {
  InstallerState state = custom_state();
  SnapshotBuild& build = state.snapshot_builds[0];
  // Minimal is installed in every case; desktop and devtools are the extras a user may toggle.
  build.profiles = {profile("Minimal", 2 * GiB), profile("desktop", 3 * GiB), profile("devtools", 512 * 1024 * 1024)};
  // Only desktop gets an incremental pack, so its row shows that pack's 700.0 MiB instead of its
  // full 3 GiB.
  build.profiles[1].incremental_pack = ImageRef{"inc", std::nullopt, Origin::server(), 700 * 1024 * 1024};
  build.profiles_loaded = true;
  // With number set, the Custom screen shows '#41' for the snapshot instead of its label.
  build.number = 41;
  // desktop starts chosen, so the Main screen reads 'Minimal +1'.
  state.extra_profiles = {"desktop"};
  return state;
}

// make_shared copy-constructs a separate catalog from the one the state points to; tests change
// the copy and then assign it to state.catalog.
inline std::shared_ptr<BundleCatalog> catalog_of(const InstallerState& state) {
  return std::make_shared<BundleCatalog>(*state.catalog);
}

// The Describe form of a row: label | detail | flags | action | details | load.
std::string describe(const MenuItem& row);
// One string per row of the view, in row order.
std::vector<std::string> describe(const ScreenView& view);
std::string describe(const MenuScreen& screen);
std::string describe(const LoadRequest& request);

}  // namespace brannix::test
