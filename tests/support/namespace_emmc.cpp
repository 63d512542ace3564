/*
 * Sets up a fake eMMC or SD card for tests: the parent attaches a loop device over a sparse image
 * and writes a state folder (config, table, loops, calls, and a bin of tool symlinks), then hands
 * the folder's path to the namespace re-run through one environment variable. Inside the re-run,
 * enter_namespace_emmc reads the config, builds a sysfs tree and fresh /dev nodes, and puts the
 * symlinked tools first on PATH. probe_partitions attaches one loop per partition and records it
 * in the loops file, so that drop_partitions and detach can undo it. The config is written by
 * create and extended by make_sd_card, hold_table and set_partprobe before the re-run, and it is
 * read again each time. The rest runs tools, hashes files and images, and mounts images read-only.
 */
#include "support/namespace_emmc.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/fd.hpp"
#include "core/base/os_error.hpp"
#include "core/base/process.hpp"
#include "core/fetch/fetch.hpp"
#include "support/mount_namespace.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_hold.hpp"

namespace brannix::test {

namespace {

namespace fs = std::filesystem;

// The disk's place under the sysfs devices tree; add_disk in enter_namespace_emmc and
// drop_partitions must both use it, or stale partitions are left behind.
constexpr std::string_view device_dir = "platform/fe2c0000.mmc/mmc_host/mmc0/mmc0:0001";
// 1u << 20 is 1048576 bytes; since read_bounded checks before it appends, a kept stream can run
// past this by up to one 8192-byte buffer.
constexpr std::uint64_t max_tool_output = 1u << 20;

// Parent folders are made on a best-effort basis; any failure, including a missing folder, shows
// up only as a bad stream state.
Result<void> write_text(const fs::path& path, std::string_view text, bool append = false) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out)
    return fail(fmt::format("write {}", path.string()));
  return {};
}

// A missing file gives an empty list, so tool_calls is empty before any tool has run.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.push_back(line);
  return out;
}

using Config = std::map<std::string, std::string, std::less<>>;

// Each line is split at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, and a repeated key keeps its last value: a second set_partprobe call therefore
// overrides the first.
Result<Config> read_config(const fs::path& state) {
  Config config;
  for (const auto& line : lines_of(state / "config")) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      config[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // These are exactly the keys that create writes, which is why later lookups of them use
  // find(...)->second unchecked.
  for (const char* key : {"image", "block_size", "name", "size", "device"})
    if (!config.contains(key))
      return fail(fmt::format("{}/config: no {}", state.string(), key));
  return config;
}

// Precondition: `key` is present. Empty text, trailing characters and values out of range (errno
// set) are rejected.
Result<std::uint64_t> number(const Config& config, std::string_view key) {
  const auto& text = config.find(key)->second;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0')
    return fail(fmt::format("config {}: not a number: {}", key, text));
  return value;
}

// Parses the "major:minor" text that create wrote from the disk's device number.
Result<dev_t> device_number(const std::string& text) {
  unsigned major_number = 0;
  unsigned minor_number = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2)
    return fail(fmt::format("not a device number: {}", text));
  return makedev(major_number, minor_number);
}

// Drops the partitions of an earlier probe: loops, nodes, sysfs entries.
void drop_partitions(const fs::path& state, const Config& config) {
  // Recorded loops are adopted and detached with errors ignored; the list is then removed, so a
  // second call finds nothing to detach.
  for (const auto& path : lines_of(state / "loops"))
    if (auto loop = LoopDevice::adopt(path))
      (void)loop->detach();
  std::error_code ignored;
  fs::remove(state / "loops", ignored);
  const std::string& name = config.find("name")->second;
  const fs::path block = state / "host/sys/devices" / device_dir / "block" / name;
  // Only partitions numbered 1 to 128 are cleared, from both the sysfs tree and /dev.
  for (unsigned number = 1; number <= 128; ++number) {
    const std::string part = fmt::format("{}p{}", name, number);
    fs::remove_all(block / part, ignored);
    ::unlink(fmt::format("/dev/{}", part).c_str());
  }
  // The device numbers of the partitions go with them; the disk's stays.
  const fs::path numbers = state / "host/sys/dev/block";
  // Each entry is a symlink; for a name of mmcblk0, a target ending in mmcblk0p2 is removed and
  // one ending in mmcblk0 stays.
  for (const auto& entry : fs::directory_iterator(numbers, ignored))
    if (fs::read_symlink(entry.path(), ignored).filename().string().starts_with(name + "p"))
      fs::remove(entry.path(), ignored);
}

// Inside, for a missing `partprobe`: a real one further on PATH is
// covered by /dev/null, which no lookup takes for a program.
Result<void> hide_real_partprobe() {
  // An empty PATH entry means the current folder. Every regular file named partprobe gets
  // /dev/null bind-mounted over it, a change that stays inside the private namespace.
  std::istringstream dirs(spawn_search_path());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "partprobe";
    std::error_code error;
    if (!fs::is_regular_file(candidate, error))
      continue;
    if (::mount("/dev/null", candidate.c_str(), nullptr, MS_BIND, nullptr) < 0)
      return fail(errno_message(fmt::format("hide {}", candidate.string())));
  }
  return {};
}

}  // namespace

// The bin symlinks for partprobe, udevadm and every held tool all point at `tools`. If a later
// step fails, `out` is destroyed and its destructor detaches the disk it already attached.
Result<NamespaceEmmc> NamespaceEmmc::create(const fs::path& work, std::uint64_t size, std::uint32_t block_size,
                                            const std::string& tools, std::string name) {
  NamespaceEmmc out;
  out.state_ = work / "emmc";
  out.image_ = work / "emmc.img";
  out.block_size_ = block_size;
  std::error_code error;
  fs::create_directories(out.state_ / "bin", error);
  if (error)
    return fail(fmt::format("mkdir {}: {}", (out.state_ / "bin").string(), error.message()));
  std::vector<std::string_view> linked = {"partprobe", "udevadm"};
  linked.insert(linked.end(), std::begin(held_tools), std::end(held_tools));
  for (const std::string_view tool : linked) {
    fs::create_symlink(tools, out.state_ / "bin" / tool, error);
    if (error)
      return fail(fmt::format("symlink {}: {}", tool, error.message()));
  }
  TRY_VOID(make_image(out.image_, size));
  LoopSettings settings;
  settings.block_size = block_size;
  out.disk_ = TRY(LoopDevice::attach(out.image_, settings));
  const dev_t disk = out.disk_->device_number();
  // Writes the five keys that read_config requires. The device is stored as "major:minor" so the
  // re-run can recreate /dev/<name> with the same number.
  TRY_VOID(write_text(out.state_ / "config",
                      fmt::format("image={}\nblock_size={}\nname={}\nsize={}\ndevice={}:{}\n", out.image_.string(),
                                  block_size, name, size, major(disk), minor(disk))));
  return out;
}

// Errors are dropped; detach resets disk_, so calling it again here is harmless.
NamespaceEmmc::~NamespaceEmmc() {
  (void)detach();
}

// Appending type=SD makes enter_namespace_emmc report an SD card that is removable.
Result<void> NamespaceEmmc::make_sd_card(std::string_view table) {
  TRY_VOID(hold_table(table));
  return write_text(state_ / "config", "type=SD\n", true);
}

// The shell receives the disk and table paths as $1 and $2, so neither is parsed as shell text.
// probe=1 tells the re-run to probe partitions on entry.
Result<void> NamespaceEmmc::hold_table(std::string_view table) {
  if (!disk_)
    return fail("hold_table: no disk");
  TRY_VOID(write_text(state_ / "table", table));
  TRY(tool_output({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", disk_->path(), (state_ / "table").string()}));
  return write_text(state_ / "config", "probe=1\n", true);
}

// Any mode other than Missing links partprobe to the same target as udevadm. The words array is
// indexed by the enumerator's value, so its order must follow the enum's declaration order.
Result<void> NamespaceEmmc::set_partprobe(Partprobe behaviour) {
  const fs::path link = state_ / "bin/partprobe";
  std::error_code error;
  fs::remove(link, error);
  if (behaviour != Partprobe::Missing) {
    fs::create_symlink(fs::read_symlink(state_ / "bin/udevadm", error), link, error);
    if (error)
      return fail(fmt::format("symlink partprobe: {}", error.message()));
  }
  constexpr const char* words[] = {"works", "fails", "ignores", "missing"};
  return write_text(state_ / "config", fmt::format("partprobe={}\n", words[static_cast<int>(behaviour)]), true);
}

// One variable naming the state folder, for rerun_in_private_mount_namespace to pass on.
std::vector<std::pair<std::string, std::string>> NamespaceEmmc::handover() const {
  return {{std::string(emmc_state_variable), state_.string()}};
}

// One line per call, as written by record_tool_call.
std::vector<std::string> NamespaceEmmc::tool_calls() const {
  return lines_of(state_ / "calls");
}

// An empty state_ means nothing was created. The first error is kept, but every recorded loop and
// the disk are still tried, and the loops file is removed either way.
Result<void> NamespaceEmmc::detach() {
  if (state_.empty())
    return {};
  Result<void> result;
  for (const auto& path : lines_of(state_ / "loops")) {
    auto loop = LoopDevice::adopt(path);
    auto detached = loop ? loop->detach() : Result<void>(fail(loop.error()));
    if (!detached && result)
      result = std::move(detached);
  }
  std::error_code ignored;
  fs::remove(state_ / "loops", ignored);
  if (disk_) {
    auto detached = disk_->detach();
    if (!detached && result)
      result = std::move(detached);
    disk_.reset();
  }
  return result;
}

// Parent side: `work` is declared before `emmc`, so even after a failed assertion returns early,
// the emmc is destroyed (and detached) before its folder goes away.
void rerun_on_namespace_emmc(std::uint64_t size, std::uint32_t block_size, const std::string& tools) {
  if (const auto reason = namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  TempDir work;
  auto emmc = NamespaceEmmc::create(work.path(), size, block_size, tools);
  ASSERT_TRUE(emmc) << emmc.error();
  rerun_in_private_mount_namespace(emmc->handover());
  auto detached = emmc->detach();
  ASSERT_TRUE(detached) << detached.error();
}

Result<void> use_namespace_emmc_tools() {
  const std::string state = handed_over(emmc_state_variable);
  if (state.empty())
    return fail(fmt::format("{} is not set", emmc_state_variable));
  // The state's bin comes first, so its symlinks win over tools of the same name.
  const std::string search = fmt::format("{}:{}", (fs::path(state) / "bin").string(), spawn_search_path());
  if (::setenv("PATH", search.c_str(), 1) < 0)
    return fail(errno_message("setenv PATH"));
  return {};
}

// The order matters: replace_system_paths puts a fresh tmpfs over /dev, so every node must be made
// after it, and probing last needs both the nodes and the tools on PATH.
Result<StorageDevice> enter_namespace_emmc() {
  const std::string state_text = handed_over(emmc_state_variable);
  if (state_text.empty())
    return fail(fmt::format("{} is not set", emmc_state_variable));
  const fs::path state = state_text;
  const Config config = TRY(read_config(state));
  const std::string& name = config.find("name")->second;
  const std::uint64_t size = TRY(number(config, "size"));
  const std::uint64_t block_size = TRY(number(config, "block_size"));
  const dev_t disk = TRY(device_number(config.find("device")->second));

  // A fresh tree each time: an earlier phase's partitions are gone.
  std::error_code ignored;
  fs::remove_all(state / "host", ignored);
  const auto type = config.find("type");
  const bool sd_card = type != config.end() && type->second == "SD";
  SysBlockTree tree{state / "host"};
  // Sizes are given in 512-byte sectors whatever the block size: a size of 67108864 gives 131072.
  tree.add_disk(name, device_dir, size / 512);
  tree.add_device_number(name, major(disk), minor(disk));
  tree.set(name, "device/type", sd_card ? "SD\n" : "MMC\n");
  tree.set(name, "device/name", "BJTD4R\n");
  tree.set(name, "removable", sd_card ? "1\n" : "0\n");
  tree.set(name, "queue/logical_block_size", fmt::format("{}\n", block_size));
  TRY_VOID(replace_system_paths(tree.sys()));
  TRY_VOID(make_block_node("/dev/" + name, disk));
  // replace_dev left only /dev/null, so the loop-control node must be made again before
  // probe_partitions attaches loops.
  if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) < 0)
    return fail(errno_message("mknod /dev/loop-control"));
  TRY_VOID(use_namespace_emmc_tools());
  if (const auto partprobe = config.find("partprobe"); partprobe != config.end() && partprobe->second == "missing")
    TRY_VOID(hide_real_partprobe());
  if (const auto probe = config.find("probe"); probe != config.end() && probe->second == "1")
    TRY_VOID(probe_partitions(state, "/dev/" + name));

  StorageDevice device;
  device.path = "/dev/" + name;
  device.model = "BJTD4R";
  device.size = size;
  device.logical_block_size = block_size;
  device.kind = sd_card ? StorageKind::Sd : StorageKind::Emmc;
  device.removable = sd_card;
  return device;
}

// Formats and mounts /dev/mmcblk0 by that fixed path, so it expects the disk's configured name to
// be mmcblk0.
Result<void> claim_whole_emmc(const std::string& mount_point) {
  TRY_VOID(enter_namespace_emmc());
  TRY(tool_output({"mkfs.btrfs", "-q", "-f", "/dev/mmcblk0"}));
  std::error_code ignored;
  fs::create_directories(mount_point, ignored);
  if (::mount("/dev/mmcblk0", mount_point.c_str(), "btrfs", 0, nullptr) < 0)
    return fail(errno_message(fmt::format("mount /dev/mmcblk0 on {}", mount_point)));
  return {};
}

// Arguments are joined with single spaces and no quoting; write errors are ignored.
void record_tool_call(const fs::path& state, const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty())
      line.push_back(' ');
    line += arg;
  }
  (void)write_text(state / "calls", line + "\n", true);
}

// Earlier partitions are dropped first, so repeated probes never stack loops. When sfdisk fails
// (no table), the result is success with no partitions.
Result<void> probe_partitions(const fs::path& state, std::string_view disk_path) {
  const Config config = TRY(read_config(state));
  const std::string& name = config.find("name")->second;
  if (disk_path != "/dev/" + name)
    return fail(fmt::format("{}: not the test disk /dev/{}", disk_path, name));
  const std::uint64_t block_size = TRY(number(config, "block_size"));
  drop_partitions(state, config);

  // No table at all: no partitions, as with the real tool.
  auto dump = tool_output({"sfdisk", "-J", std::string(disk_path)});
  if (!dump)
    return {};
  nlohmann::json table;
  try {
    table = nlohmann::json::parse(*dump).at("partitiontable");
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("sfdisk -J {}: {}", disk_path, error.what()));
  }
  SysBlockTree tree{state / "host"};
  for (const auto& entry : table.value("partitions", nlohmann::json::array())) {
    const std::string node = entry.value("node", "");
    const std::uint64_t start = entry.value("start", std::uint64_t{0});
    const std::uint64_t sectors = entry.value("size", std::uint64_t{0});
    // With disk /dev/mmcblk0, node /dev/mmcblk0p3 gives suffix "3" and part mmcblk0p3.
    std::string_view suffix = std::string_view(node).substr(std::min(node.size(), disk_path.size()));
    if (suffix.starts_with('p'))
      suffix.remove_prefix(1);
    const std::string part = fmt::format("{}p{}", name, suffix);
    LoopSettings settings;
    settings.block_size = static_cast<std::uint32_t>(block_size);
    // sfdisk counts in blocks of block_size: a start of 256 with 4096-byte blocks gives offset
    // 1048576.
    settings.offset = start * block_size;
    settings.size_limit = sectors * block_size;
    // These loops must outlive this process, which may be a partprobe run; they are listed in the
    // loops file before release so that detach can find them.
    settings.auto_clear = false;
    LoopDevice loop = TRY(LoopDevice::attach(config.find("image")->second, settings));
    TRY_VOID(write_text(state / "loops", loop.path() + "\n", true));
    const dev_t number = loop.device_number();
    TRY_VOID(make_block_node("/dev/" + part, number));
    loop.release();
    tree.add_partition(name, part, suffix);
    // sysfs counts in 512-byte units: a start of 256 with 4096-byte blocks is written as 2048.
    tree.set(name, part + "/size", fmt::format("{}\n", sectors * block_size / 512));
    tree.set(name, part + "/start", fmt::format("{}\n", start * block_size / 512));
    // Last: whoever finds the number finds where the partition lies.
    tree.add_device_number(fmt::format("{}/{}", name, part), major(number), minor(number));
  }
  return {};
}

std::string earlier_table(std::uint32_t block_size) {
  // The numbers are in 512-byte sectors, scaled to the block size: with 4096-byte blocks,
  // per_block is 8 and the first partition becomes start=256, size=25344. The last line has no
  // size, so sfdisk extends that partition to the end of the disk.
  const std::uint64_t per_block = block_size / 512;
  return fmt::format("label: gpt\nstart={}, size={}\nstart={}, size={}\nstart={}, size={}\nstart={}\n",
                     2048 / per_block, 202752 / per_block, 204800 / per_block, 8192 / per_block,
                     212992 / per_block, 409600 / per_block, 622592 / per_block);
}

std::string partprobe_refusal(std::string_view disk) {
  return fmt::format(
      "Error: Partition(s) on {} have been written, but we have been unable to inform the kernel of the change", disk);
}

// Returns an exit code. When there is no partprobe key, it acts as "works"; "ignores" succeeds
// without touching anything.
int answer_partprobe(const fs::path& state, std::string_view disk_path) {
  auto config = read_config(state);
  if (!config) {
    std::fprintf(stderr, "partprobe: %s\n", config.error().c_str());
    return 1;
  }
  const auto behaviour = config->find("partprobe");
  const std::string chosen = behaviour == config->end() ? "works" : behaviour->second;
  if (chosen == "fails") {
    std::fprintf(stderr, "%s\n", partprobe_refusal(disk_path).c_str());
    return 1;
  }
  if (chosen == "ignores")
    return 0;
  if (auto probed = probe_partitions(state, disk_path); !probed) {
    std::fprintf(stderr, "partprobe: %s\n", probed.error().c_str());
    return 1;
  }
  return 0;
}

// The checks run in order, and the first reason found is returned.
std::string namespace_emmc_unavailable() {
  if (auto reason = loop_devices_unavailable(); !reason.empty())
    return reason;
  if (auto reason = mount_namespaces_unavailable(); !reason.empty())
    return reason;
  if (!tool_output({"mkfs.btrfs", "--version"}))
    return "no mkfs.btrfs on this machine";
  return {};
}

namespace {

// A stream to its end, keeping at most max_tool_output bytes.
std::string read_bounded(int fd) {
  // Reads to the end even after the limit is reached, so the writer never blocks on a full pipe;
  // the excess is dropped.
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return out;
    if (out.size() < max_tool_output)
      out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// A non-zero exit gives a failure that carries the error text, and the standard output is then
// discarded.
Result<std::string> tool_output(const std::vector<std::string>& argv) {
  PipedChild child = TRY(spawn_piped(SpawnRequest{argv, {}, std::nullopt, false}));
  // Both streams at once, so neither can block the tool on a full pipe.
  std::string errors;
  std::thread error_reader([&] { errors = read_bounded(child.errors.get()); });
  std::string out = read_bounded(child.output.get());
  error_reader.join();
  const ExitStatus status = TRY(child.child.wait());
  if (!status.success())
    return fail(fmt::format("{} failed: {}", argv.front(), errors));
  return out;
}

// The loop is read-only and is detached when `loop` is destroyed, after sfdisk has produced its
// output.
Result<std::string> dump_partition_table(const fs::path& image, std::uint32_t block_size) {
  LoopSettings settings;
  settings.block_size = block_size;
  settings.read_only = true;
  LoopDevice loop = TRY(LoopDevice::attach(image, settings));
  return tool_output({"sfdisk", "-d", loop.path()});
}

// Reads the whole file, so holes are hashed as zeros.
Result<std::string> file_digest(const fs::path& path) {
  Fd fd = TRY(open_fd(path.string(), O_RDONLY));
  Sha256 context;
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(errno_message(fmt::format("read {}", path.string())));
    if (n == 0)
      break;
    context.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::move(context).finish();
}

// Hashes the size, then each data extent's offset, length and bytes, and skips holes. Written
// zeros and holes therefore give different fingerprints, and numbers are hashed in host byte
// order. Example: a 10485760-byte file with one 4096-byte extent at 1048576 hashes those three
// numbers, then 4096 bytes.
Result<std::string> image_fingerprint(const fs::path& path) {
  Fd fd = TRY(open_fd(path.string(), O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0)
    return fail(errno_message(fmt::format("stat {}", path.string())));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Sha256 context;
  const auto add_number = [&](std::uint64_t value) {
    context.update(reinterpret_cast<const char*>(&value), sizeof value);
  };
  add_number(size);
  std::vector<char> buffer(1u << 20);
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
    // ENXIO from SEEK_DATA means there is no data at or after `at`.
    if (data < 0 && errno == ENXIO)
      break;  // only a hole is left
    if (data < 0)
      return fail(errno_message(fmt::format("seek data in {}", path.string())));
    const off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
    if (hole < 0)
      return fail(errno_message(fmt::format("seek hole in {}", path.string())));
    add_number(static_cast<std::uint64_t>(data));
    add_number(static_cast<std::uint64_t>(hole - data));
    for (off_t offset = data; offset < hole;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - offset, static_cast<off_t>(buffer.size())));
      const ssize_t n = ::pread(fd.get(), buffer.data(), want, offset);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return fail(errno_message(fmt::format("read {}", path.string())));
      if (n == 0)
        return fail(fmt::format("read {}: ended at {} inside its data", path.string(), offset));
      context.update(buffer.data(), static_cast<std::size_t>(n));
      offset += n;
    }
    at = hole;
  }
  return std::move(context).finish();
}

// Forces both a read-only loop and MS_RDONLY. The loop is kept inside the object so it lives as
// long as the mount; if mounting fails, `loop` is destroyed and detached.
Result<ImageMount> ImageMount::mount(const fs::path& image, const LoopSettings& settings, const fs::path& mount_point,
                                     const std::string& type) {
  LoopSettings read_only = settings;
  read_only.read_only = true;
  LoopDevice loop = TRY(LoopDevice::attach(image, read_only));
  std::error_code ignored;
  fs::create_directories(mount_point, ignored);
  if (::mount(loop.path().c_str(), mount_point.c_str(), type.c_str(), MS_RDONLY, nullptr) < 0)
    return fail(errno_message(fmt::format("mount {} on {}", loop.path(), mount_point.string())));
  return ImageMount(std::move(loop), mount_point);
}

// Emptying the other object's mount point makes sure only one object unmounts.
ImageMount::ImageMount(ImageMount&& other) noexcept
    : loop_(std::move(other.loop_)), mount_point_(std::exchange(other.mount_point_, {})) {}

// The destructor body runs before members are destroyed, so the mount is gone before loop_
// detaches.
ImageMount::~ImageMount() {
  if (!mount_point_.empty())
    (void)::umount2(mount_point_.c_str(), 0);
}

}  // namespace brannix::test
