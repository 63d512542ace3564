#pragma once

// A simulated sysfs and /dev tree for UFS hosts: the SCSI host with its
// proc_name and scan files, well-known and ordinary logical units with
// their block devices, /sys/block links and /dev nodes. Use it with
// ScopedHostRoot on root(). The LUs' "delete" files and the hosts' "scan"
// files act when written, as the kernel's do: a watcher thread removes the
// LU, or adds the LUs that the attached simulated device now exposes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brannix::test {

class SimulatedUfsDevice;

struct UfsHostSpec {
  std::uint32_t host = 0;
  std::string proc_name = "ufshcd\n";
  std::string vendor = "BRANNIX ";  // sysfs pads these with spaces
  std::string model = "SIMULATED UFS   ";
  bool bsg_node = true;
  // Well-known LUs (REPORT LUNS, UFS device, RPMB).
  std::vector<std::uint32_t> well_known = {49409, 49488, 49616};
};

struct LuSpec {
  std::uint32_t lun = 0;
  std::uint8_t boot_lun_id = 0;
  std::uint64_t sectors = 8388608;  // 4 GiB
  bool block_device = true;
};

class SimulatedSysfs {
 public:
  SimulatedSysfs();
  ~SimulatedSysfs();
  SimulatedSysfs(const SimulatedSysfs&) = delete;
  SimulatedSysfs& operator=(const SimulatedSysfs&) = delete;

  [[nodiscard]] std::string root() const { return dir_.str(); }
  [[nodiscard]] std::filesystem::path real(std::string_view logical) const;

  void add_ufs_host(const UfsHostSpec& spec);
  // Adds an ordinary LU; returns its block device name ("sda"), or empty.
  std::string add_lu(std::uint32_t host, const LuSpec& spec);
  // A disk outside any UFS host, on a plain SCSI bus.
  std::string add_plain_disk(std::uint32_t host, std::uint64_t sectors);
  // The LUs a rescan of the host brings up come from this device.
  void attach(std::uint32_t host, std::shared_ptr<SimulatedUfsDevice> device);

  // The logical LU directory ("/sys/class/scsi_host/host0/device/target0:0:0/0:0:0:1").
  [[nodiscard]] std::string lu_directory(std::uint32_t host, std::uint32_t lun) const;

  // Writes seen on delete and scan files, as "{logical path}: {bytes}".
  [[nodiscard]] std::vector<std::string> writes() const;
  [[nodiscard]] std::vector<std::string> violations() const;
  // Waits until the watcher has handled every write made so far; fails
  // when it has not within `timeout`.
  [[nodiscard]] ::testing::AssertionResult settle(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  struct Watch {
    enum Kind { Delete, Scan } kind;
    std::uint32_t host;
    std::uint32_t lun;
    std::string logical;
  };

  std::string host_dir(std::uint32_t host) const;  // real-tree logical path of the host device
  std::string next_block_name();
  void add_lu_locked(std::uint32_t host, const LuSpec& spec, std::string& block);
  void remove_lu_locked(std::uint32_t host, std::uint32_t lun);
  void watch_locked(const std::string& logical, Watch watch);
  void run();
  void handle(const Watch& watch);

  TempDir dir_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<SimulatedUfsDevice>> devices_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> blocks_;  // (host, lun) -> name
  std::set<std::string> used_names_;
  std::map<int, Watch> watches_;
  std::vector<std::string> writes_;
  std::vector<std::string> violations_;
  int inotify_ = -1;
  int wake_ = -1;
  std::uint64_t settle_requests_ = 0;
  std::uint64_t handled_ = 0;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace brannix::test
