/*
 * Builds a fake sysfs and /dev tree inside a temporary directory, and makes its "delete" and
 * "scan" files act when written. The add_* methods lay out hosts, LUs and block devices under
 * mutex_ and register inotify close-write watches. A watcher thread polls inotify and an eventfd.
 * Under the same mutex it deletes an LU, or adds the LUs an attached SimulatedUfsDevice reports.
 * settle() pairs the eventfd with a request counter, so a test can wait until every write made
 * before the call has been handled.
 */
#include "support/ufs_sysfs.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/ufs_simulator.hpp"

namespace brannix::test {

namespace fs = std::filesystem;

namespace {

// One condition variable serves every instance, so each settle() waiter rechecks its own handled_
// count when woken.
std::condition_variable& settled() {
  static std::condition_variable cv;
  return cv;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  // Parent directories are made first, so callers can write into directories that do not exist
  // yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void make_link(const fs::path& link, const std::string& target) {
  fs::create_directories(link.parent_path());
  std::error_code ignored;
  // Any existing entry is removed first so re-adding a host replaces its link; a missing one is
  // ignored.
  fs::remove(link, ignored);
  fs::create_directory_symlink(target, link);
}

// Accepts "-" or a non-empty run of decimal digits: "-" and "12" pass, "" and "1a" fail.
bool valid_scan_word(std::string_view word) {
  if (word == "-")
    return true;
  return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

SimulatedSysfs::SimulatedSysfs() : dir_("brannix-ufs-sysfs") {
  dir_.mkdir("sys/block");
  dir_.mkdir("sys/class/scsi_host");
  dir_.mkdir("dev/bsg");
  // Where a real reprovisioning takes the installer's lock.
  dir_.mkdir("run");
  // Both descriptors are non-blocking so the watcher can drain them after poll without stalling.
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_ < 0 || wake_ < 0)
    throw std::runtime_error("inotify/eventfd");
  watcher_ = std::thread([this] { run(); });
}

SimulatedSysfs::~SimulatedSysfs() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex before the wake write, so the watcher sees it when it reads
    // the eventfd.
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  watcher_.join();
  ::close(inotify_);
  ::close(wake_);
}

fs::path SimulatedSysfs::real(std::string_view logical) const {
  // The leading slash is dropped because appending an absolute path replaces the left side;
  // "/sys/block/sda" becomes <dir>/sys/block/sda.
  return dir_.path() / std::string(logical.substr(logical.starts_with('/') ? 1 : 0));
}

std::string SimulatedSysfs::host_dir(std::uint32_t host) const {
  return fmt::format("/sys/devices/platform/ufshc{0}/host{0}", host);
}

std::string SimulatedSysfs::lu_directory(std::uint32_t host, std::uint32_t lun) const {
  return fmt::format("/sys/class/scsi_host/host{0}/device/target{0}:0:0/{0}:0:0:{1}", host, lun);
}

std::string SimulatedSysfs::next_block_name() {
  // Linux hands out the lowest free sd index.
  for (int i = 0; i < 26 * 27; ++i) {
    // Indexes below 26 give sda to sdz; above, i = 26 gives "sdaa", i = 27 "sdab" and i = 701
    // "sdzz", 702 names in all.
    std::string name =
        i < 26 ? fmt::format("sd{}", char('a' + i)) : fmt::format("sd{}{}", char('a' + i / 26 - 1), char('a' + i % 26));
    if (!used_names_.contains(name)) {
      used_names_.insert(name);
      return name;
    }
  }
  throw std::runtime_error("no block device names left");
}

void SimulatedSysfs::watch_locked(const std::string& logical, Watch watch) {
  // Only IN_CLOSE_WRITE is watched, so a file is handled once its writer closes it; callers hold
  // mutex_ because the watcher reads watches_ under it.
  const int wd = ::inotify_add_watch(inotify_, real(logical).c_str(), IN_CLOSE_WRITE);
  if (wd < 0)
    throw std::runtime_error("inotify_add_watch " + logical);
  watch.logical = logical;
  watches_[wd] = std::move(watch);
}

void SimulatedSysfs::add_ufs_host(const UfsHostSpec& spec) {
  std::lock_guard lock(mutex_);
  const std::uint32_t n = spec.host;
  const std::string host = host_dir(n);
  const std::string class_dir = fmt::format("{}/scsi_host/host{}", host, n);
  write_text(real(class_dir + "/proc_name"), spec.proc_name);
  write_text(real(class_dir + "/scan"), "");
  // From .../host0/scsi_host/host0, three levels up is ufshc0, so the link resolves to the host
  // device directory.
  make_link(real(class_dir + "/device"), "../../../" + fmt::format("host{}", n));
  make_link(real(fmt::format("/sys/class/scsi_host/host{}", n)),
            fmt::format("../../devices/platform/ufshc{0}/host{0}/scsi_host/host{0}", n));
  // Only the scan file is watched; the well-known LUs below get no delete file and no block
  // device.
  watch_locked(class_dir + "/scan", Watch{Watch::Scan, n, 0, {}});
  for (std::uint32_t lun : spec.well_known) {
    const std::string lu = fmt::format("{}/target{}:0:0/{}:0:0:{}", host, n, n, lun);
    write_text(real(lu + "/vendor"), spec.vendor);
    write_text(real(lu + "/model"), spec.model);
    fs::create_directories(real(fmt::format("{}/scsi_device/{}:0:0:{}", lu, n, lun)));
  }
  fs::create_directories(real(fmt::format("{}/target{}:0:0", host, n)));
  if (spec.bsg_node)
    write_text(real(fmt::format("/dev/bsg/ufs-bsg{}", n)), "");
}

void SimulatedSysfs::add_lu_locked(std::uint32_t n, const LuSpec& spec, std::string& block) {
  const std::string lu = fmt::format("{}/target{}:0:0/{}:0:0:{}", host_dir(n), n, n, spec.lun);
  fs::create_directories(real(fmt::format("{}/scsi_device/{}:0:0:{}", lu, n, spec.lun)));
  write_text(real(lu + "/vendor"), "BRANNIX ");
  write_text(real(lu + "/model"), "SIMULATED UFS   ");
  // Two hex digits, so a boot_lun_id of 1 is written as "0x01\n".
  write_text(real(lu + "/unit_descriptor/boot_lun_id"), fmt::format("0x{:02x}\n", spec.boot_lun_id));
  write_text(real(lu + "/delete"), "");
  // The watch is added after the file is written, so creating it does not trigger a delete.
  watch_locked(lu + "/delete", Watch{Watch::Delete, n, spec.lun, {}});
  if (!spec.block_device)
    return;
  block = next_block_name();
  const std::string disk = fmt::format("{}/block/{}", lu, block);
  write_text(real(disk + "/size"), fmt::format("{}\n", spec.sectors));
  write_text(real(disk + "/queue/logical_block_size"), "4096\n");
  write_text(real(disk + "/removable"), "0\n");
  make_link(real(disk + "/device"), "../../../" + fmt::format("{}:0:0:{}", n, spec.lun));
  // disk starts with "/sys", so substr(4) leaves "/devices/..." and the link "../devices/..."
  // resolves from sys/block.
  make_link(real("/sys/block/" + block), ".." + disk.substr(4));
  write_text(real("/dev/" + block), "");
  // Recorded so remove_lu_locked can drop the /sys/block link and /dev node and free the name.
  blocks_[{n, spec.lun}] = block;
}

std::string SimulatedSysfs::add_lu(std::uint32_t host, const LuSpec& spec) {
  std::lock_guard lock(mutex_);
  std::string block;
  add_lu_locked(host, spec, block);
  return block;
}

std::string SimulatedSysfs::add_plain_disk(std::uint32_t n, std::uint64_t sectors) {
  std::lock_guard lock(mutex_);
  // No scan or delete file is made here, so nothing about this disk is watched.
  const std::string host = fmt::format("/sys/devices/pci0000:00/ata{0}/host{0}", n);
  write_text(real(fmt::format("{}/scsi_host/host{}/proc_name", host, n)), "ahci\n");
  make_link(real(fmt::format("/sys/class/scsi_host/host{}", n)),
            fmt::format("../../devices/pci0000:00/ata{0}/host{0}/scsi_host/host{0}", n));
  make_link(real(fmt::format("{}/scsi_host/host{}/device", host, n)), fmt::format("../../../host{}", n));
  const std::string lu = fmt::format("{}/target{}:0:0/{}:0:0:0", host, n, n);
  fs::create_directories(real(fmt::format("{}/scsi_device/{}:0:0:0", lu, n)));
  // The name is not entered in blocks_, so it stays taken for the life of the object.
  const std::string block = next_block_name();
  const std::string disk = fmt::format("{}/block/{}", lu, block);
  write_text(real(disk + "/size"), fmt::format("{}\n", sectors));
  make_link(real(disk + "/device"), fmt::format("../../../{}:0:0:0", n));
  make_link(real("/sys/block/" + block), ".." + disk.substr(4));
  write_text(real("/dev/" + block), "");
  return block;
}

void SimulatedSysfs::attach(std::uint32_t host, std::shared_ptr<SimulatedUfsDevice> device) {
  std::lock_guard lock(mutex_);
  devices_[host] = std::move(device);
}

void SimulatedSysfs::remove_lu_locked(std::uint32_t n, std::uint32_t lun) {
  std::error_code ignored;
  if (const auto found = blocks_.find({n, lun}); found != blocks_.end()) {
    fs::remove(real("/sys/block/" + found->second), ignored);
    fs::remove(real("/dev/" + found->second), ignored);
    // Freeing the name lets next_block_name hand it out again, lowest first.
    used_names_.erase(found->second);
    blocks_.erase(found);
  }
  fs::remove_all(real(fmt::format("{}/target{}:0:0/{}:0:0:{}", host_dir(n), n, n, lun)), ignored);
}

std::vector<std::string> SimulatedSysfs::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::string> SimulatedSysfs::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

::testing::AssertionResult SimulatedSysfs::settle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The request number is taken and the eventfd written under the mutex; the watcher drains
  // inotify before reading the eventfd, so close-writes queued before this call are handled first.
  const std::uint64_t wanted = ++settle_requests_;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (!settled().wait_for(lock, timeout, [&] { return handled_ >= wanted; }))
    return ::testing::AssertionFailure() << "the sysfs watcher did not settle within " << timeout.count() << " ms";
  return ::testing::AssertionSuccess();
}

void SimulatedSysfs::handle(const Watch& watch) {
  const fs::path file = real(watch.logical);
  const std::string bytes = read_all(file);
  // Every write is logged before it is checked or acted on.
  writes_.push_back(fmt::format("{}: {}", watch.logical, bytes));
  if (watch.kind == Watch::Delete) {
    // Any write removes the device, as the kernel's delete attribute does.
    remove_lu_locked(watch.host, watch.lun);
    return;
  }
  // Emptied without an open, so the watcher does not see its own write.
  std::error_code ignored;
  fs::resize_file(file, 0, ignored);
  std::vector<std::string> words;
  std::string word;
  // Splits on spaces and newlines and drops empty words, so "- - -\n" gives three "-" words.
  for (char c : bytes) {
    if (c == ' ' || c == '\n') {
      if (!word.empty())
        words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(word);
  // Exactly three words, each "-" or digits as in "0 0 1", are accepted; anything else is a
  // violation and brings up nothing.
  if (words.size() != 3 || !valid_scan_word(words[0]) || !valid_scan_word(words[1]) || !valid_scan_word(words[2])) {
    violations_.push_back(fmt::format("scan of host{} with {:?}", watch.host, bytes));
    return;
  }
  const auto device = devices_.find(watch.host);
  // A host with no attached device accepts the scan but gains no LUs.
  if (device == devices_.end())
    return;
  // Each applied LU whose directory is missing is added with a block device, whatever the scan
  // words named. applied_lus takes the device's own lock while this one is held.
  for (const SimulatedLu& lu : device->second->applied_lus()) {
    if (fs::exists(
            real(fmt::format("{}/target{}:0:0/{}:0:0:{}", host_dir(watch.host), watch.host, watch.host, lu.lun))))
      continue;
    std::string block;
    add_lu_locked(watch.host, LuSpec{lu.lun, lu.boot_lun_id, lu.sectors, true}, block);
  }
}

void SimulatedSysfs::run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    std::lock_guard lock(mutex_);
    for (;;) {
      // Non-blocking reads drain every queued event; the read that finds the queue empty ends the
      // loop.
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is a header followed by len name bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const auto found = watches_.find(event->wd);
        if (found == watches_.end())
          continue;
        // IN_IGNORED means the kernel dropped the watch, as when a delete removes the file;
        // erasing the entry keeps a reused descriptor from reaching the old watch.
        if (event->mask & IN_IGNORED) {
          watches_.erase(found);
          continue;
        }
        if (event->mask & IN_CLOSE_WRITE) {
          const Watch watch = found->second;
          handle(watch);
        }
      }
    }
    std::uint64_t count;
    // One read consumes every pending wake, so all settle requests made so far are answered at
    // once.
    if (::read(wake_, &count, sizeof count) > 0) {
      if (stopping_)
        return;
      handled_ = settle_requests_;
      settled().notify_all();
    }
  }
}

}  // namespace brannix::test
