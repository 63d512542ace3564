// Removable media mounted for real: loop devices with ext4 filesystems,
// presented through a fixture /sys as an SD card and USB disks, in a
// private mount namespace so the host's mount table never changes.

#include "core/removable/media.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "core/base/install_lock.hpp"
#include "core/base/process.hpp"
#include "core/base/stop.hpp"
#include "core/bundle/bundle.hpp"
#include "core/removable/mount_table.hpp"
#include "support/blocked_open.hpp"
#include "support/loop_device.hpp"
#include "support/mount_namespace.hpp"
#include "support/processes.hpp"
#include "support/storage_printers.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_hold.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t image_size = 16u << 20;

std::string skip_reason() {
  if (auto reason = test::loop_devices_unavailable(); !reason.empty())
    return reason;
  if (auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    return reason;
  const std::string probe[] = {"mkfs.ext4", "-V"};
  const auto status = run_quiet(probe);
  if (!status || !status->success())
    return "no mkfs.ext4 on this machine";
  return {};
}

std::string device_number_text(dev_t number) {
  return fmt::format("{}:{}", major(number), minor(number));
}

dev_t handed_over_device(std::string_view name) {
  const std::string text = test::handed_over(name);
  unsigned major_number = 0, minor_number = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number), 2) << name << "=" << text;
  return makedev(major_number, minor_number);
}

// Host mount lines that name anything this test makes.
std::vector<std::string> host_mounts_touching(const std::vector<std::string>& needles) {
  std::vector<std::string> lines;
  const auto table = read_file("/proc/self/mounts");
  if (!table)
    return lines;
  std::size_t start = 0;
  while (start < table->size()) {
    const auto end = std::min(table->find('\n', start), table->size());
    const std::string line = table->substr(start, end - start);
    for (const auto& needle : needles)
      if (line.find(needle) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    start = end + 1;
  }
  return lines;
}

// Prepares one ext4 (or blank) image per name, attaches each to a loop
// device, and re-runs the test in its namespace with their numbers.
void run_with_media(const test::TempDir& work, const std::vector<std::pair<std::string, std::string>>& media) {
  std::vector<test::LoopDevice> loops;
  std::vector<std::pair<std::string, std::string>> variables = {{"BRANNIX_TEST_WORK", work.str()}};
  std::vector<std::string> needles = {std::string(media_mount_root), work.str()};
  for (const auto& [name, marker] : media) {
    const fs::path image = work / (name + ".img");
    if (marker.empty()) {
      ASSERT_TRUE(test::make_image(image, image_size));
    } else {
      const fs::path files = work / (name + ".files");
      work.write(name + ".files/marker", marker);
      // A bundle too, named as its marker, for discovery to find.
      work.write(name + ".files/manifest.json",
                 fmt::format(R"({{"schema":1,"bundle":{{"name":"{}"}},"files":[]}})", marker));
      const auto made = test::make_ext4_image(image, image_size, files);
      ASSERT_TRUE(made) << made.error();
    }
    auto loop = test::LoopDevice::attach(image);
    ASSERT_TRUE(loop) << loop.error();
    variables.emplace_back("BRANNIX_TEST_DEV_" + name, device_number_text(loop->device_number()));
    needles.push_back(loop->path() + " ");
    loops.push_back(std::move(*loop));
  }
  const auto before = host_mounts_touching(needles);
  test::rerun_in_private_mount_namespace(variables);
  EXPECT_EQ(host_mounts_touching(needles), before) << "the host's mount table changed";
}

// Runs `body` in a private mount namespace beside the media of
// run_with_media: the test's own run prepares them and runs it again there.
void in_namespace_with_media(const std::function<void()>& body,
                             const std::vector<std::pair<std::string, std::string>>& media) {
  if (test::in_private_mount_namespace())
    return body();
  if (const auto reason = skip_reason(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work("brannix-media");
  run_with_media(work, media);
}

// An SD card of `partitions` partitions, mmcblk1p1 onwards, each the
// medium handed over as p1, p2, ...
void sd_card(const fs::path& work, int partitions) {
  test::SysBlockTree tree{work / "host"};
  tree.add_disk("mmcblk1", "platform/mmc1/mmc_host/mmc1/mmc1:aaaa", (partitions * image_size) / 512);
  tree.set("mmcblk1", "device/type", "SD\n");
  for (int number = 1; number <= partitions; ++number)
    tree.add_partition("mmcblk1", fmt::format("mmcblk1p{}", number), std::to_string(number));
  auto replaced = test::replace_system_paths(tree.sys());
  ASSERT_TRUE(replaced) << replaced.error();
  for (int number = 1; number <= partitions; ++number)
    ASSERT_TRUE(test::make_block_node(fmt::format("/dev/mmcblk1p{}", number),
                                      handed_over_device(fmt::format("BRANNIX_TEST_DEV_p{}", number))));
}

// What the automount mounted; nothing, with a failure of the test, when it
// could not take its share of the instances' lock.
std::vector<RemovableMedium> automounted() {
  auto media = automount_removable_media();
  EXPECT_TRUE(media) << media.error();
  return media ? std::move(*media) : std::vector<RemovableMedium>{};
}

// The lines a release logs, gathered.
struct ReleaseLog {
  std::vector<std::string> lines;
  [[nodiscard]] LineSink sink() {
    return [this](std::string line) { lines.push_back(std::move(line)); };
  }
};

std::string read_marker(const std::string& mount_point) {
  auto text = read_file(mount_point + "/marker");
  return text ? *text : text.error();
}

// Mounted with the options the installer asks for: "ro" and "noatime".
bool mounted_read_only(const std::string& mount_point) {
  const auto table = read_file("/proc/self/mounts");
  if (!table)
    return false;
  const auto at = table->find(" " + mount_point + " ");
  if (at == std::string::npos)
    return false;
  const auto start = table->find(' ', table->find(' ', at + 1) + 1) + 1;
  const std::string options = "," + table->substr(start, table->find(' ', start) - start) + ",";
  return options.find(",ro,") != std::string::npos && options.find(",noatime,") != std::string::npos;
}

void sd_card_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  test::SysBlockTree tree{work / "host"};
  tree.add_disk("mmcblk0", "platform/mmc0/mmc_host/mmc0/mmc0:0001", 16u << 21);
  tree.set("mmcblk0", "device/type", "MMC\n");
  tree.add_partition("mmcblk0", "mmcblk0p1", "1");
  tree.add_disk("mmcblk1", "platform/mmc1/mmc_host/mmc1/mmc1:aaaa", (2 * image_size) / 512);
  tree.set("mmcblk1", "device/type", "SD\n");
  tree.add_partition("mmcblk1", "mmcblk1p2", "2");
  tree.add_partition("mmcblk1", "mmcblk1p1", "1");
  auto replaced = test::replace_system_paths(tree.sys());
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(test::make_block_node("/dev/mmcblk1p1", handed_over_device("BRANNIX_TEST_DEV_p1")));
  ASSERT_TRUE(test::make_block_node("/dev/mmcblk1p2", handed_over_device("BRANNIX_TEST_DEV_p2")));

  // The first partition is mounted already, somewhere else.
  const std::string elsewhere = (work / "elsewhere").string();
  fs::create_directories(elsewhere);
  ASSERT_EQ(::mount("/dev/mmcblk1p1", elsewhere.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);

  const std::string media_p2 = "/run/brannixos-media/mmcblk1p2";
  EXPECT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p2", media_p2}}));
  EXPECT_EQ(read_marker(media_p2), "second partition");
  EXPECT_TRUE(mounted_read_only(media_p2));
  Fd written(::open((media_p2 + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_FALSE(written.valid());
  EXPECT_EQ(errno, EROFS);
  written.reset();

  EXPECT_EQ(mounted_removable_media(),
            (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", elsewhere}, {"/dev/mmcblk1p2", media_p2}}));
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"),
            (std::vector<std::string>{fmt::format("/dev/mmcblk1p1 is mounted at {}", elsewhere),
                                      fmt::format("/dev/mmcblk1p2 is mounted at {}", media_p2)}));
  // Everything is mounted now: a second pass mounts nothing.
  EXPECT_TRUE(automounted().empty());

  ReleaseLog log;
  EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink()));
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(media_p2));
  EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", elsewhere}}));
  EXPECT_EQ(read_marker(elsewhere), "first partition");
}

TEST(MediaMount, SdCardPartitionAlreadyMountedElsewhereIsLeftAlone) {
  in_namespace_with_media(sd_card_body, {{"p1", "first partition"}, {"p2", "second partition"}});
}

void usb_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  test::SysBlockTree tree{work / "host"};
  tree.add_disk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host1/target1:0:0/1:0:0:0", image_size / 512);
  tree.set("sdb", "device/model", "Flash Disk\n");
  tree.add_disk("sdc", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host2/target2:0:0/2:0:0:0", image_size / 512);
  auto replaced = test::replace_system_paths(tree.sys());
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(test::make_block_node("/dev/sdb", handed_over_device("BRANNIX_TEST_DEV_stick")));
  ASSERT_TRUE(test::make_block_node("/dev/sdc", handed_over_device("BRANNIX_TEST_DEV_blank")));

  // The stick has no partition table: the whole disk is mounted. The
  // blank disk does not mount, and its directory goes again.
  EXPECT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/sdb", "/run/brannixos-media/sdb"}}));
  EXPECT_EQ(read_marker("/run/brannixos-media/sdb"), "bundle stick");
  EXPECT_TRUE(mounted_read_only("/run/brannixos-media/sdb"));
  EXPECT_FALSE(fs::exists("/run/brannixos-media/sdc"));
  EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/sdb", "/run/brannixos-media/sdb"}}));

  ReleaseLog log;
  EXPECT_TRUE(release_media_mounts("/dev/sdc", log.sink()));
  EXPECT_EQ(mounted_removable_media().size(), 1u);
  EXPECT_TRUE(release_media_mounts("/dev/sdb", log.sink()));
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  EXPECT_TRUE(mounted_removable_media().empty());
  EXPECT_FALSE(fs::exists("/run/brannixos-media/sdb"));
  EXPECT_TRUE(in_use_reasons("/dev/sdb").empty());
}

TEST(MediaMount, WholeUsbDiskMountsAndABlankDiskLeavesNoDirectory) {
  in_namespace_with_media(usb_body, {{"stick", "bundle stick"}, {"blank", ""}});
}

// A second console's installer, a process of its own, mounted one
// partition of the card (it reads a bundle from it); this one mounted the
// other. Releasing the card as a target unmounts only this one's mount
// while the other lives; once the other is killed, nothing that could have
// made its mount lives, and the next release unmounts it too, so that the
// card is a target in use by nobody.
void two_installers_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  ASSERT_NO_FATAL_FAILURE(sd_card(work, 2));

  // The other's discovery finds only the first partition to mount: the
  // second is mounted elsewhere meanwhile.
  const std::string others = "/run/brannixos-media/mmcblk1p1";
  const std::string elsewhere = (work / "elsewhere").string();
  fs::create_directories(elsewhere);
  ASSERT_EQ(::mount("/dev/mmcblk1p2", elsewhere.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
  std::optional<test::LockHolder> other = test::LockHolder::running(
      [&] {
        const auto media = automount_removable_media();
        return media && *media == std::vector<RemovableMedium>{{"/dev/mmcblk1p1", others}};
      },
      "mount " + others);
  ASSERT_EQ(::umount(elsewhere.c_str()), 0) << std::strerror(errno);
  const std::string own = "/run/brannixos-media/mmcblk1p2";
  EXPECT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p2", own}}));

  ReleaseLog log;
  EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink()));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", others}}));
  EXPECT_EQ(read_marker(others), "the other's bundle");
  EXPECT_EQ(log.lines, std::vector<std::string>{});

  other->end();
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"), std::vector<std::string>{"/dev/mmcblk1p1 is mounted at " + others});
  // Whatever the lock says, nothing goes while an installer lives that
  // could have made it: to a child, this process is one.
  const std::string refused = test::in_a_child([] {
    const auto released = release_media_mounts("/dev/mmcblk1", [](std::string) {});
    return released ? "released" : released.error();
  });
  EXPECT_EQ(refused, another_installer_message(std::to_string(::getpid())));
  EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", others}}));
  EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink()));
  EXPECT_EQ(log.lines, std::vector<std::string>{"unmounting " + others + " left by an earlier attempt"});
  EXPECT_EQ(mounted_removable_media(), std::vector<RemovableMedium>{});
  EXPECT_FALSE(fs::exists(others));
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"), std::vector<std::string>{});
}

TEST(MediaMount, ReleasingATargetLeavesALiveInstallersMountsAndClearsAKilledOnes) {
  in_namespace_with_media(two_installers_body, {{"p1", "the other's bundle"}, {"p2", "this one's"}});
}

// --- what stands at the instances' lock file ---

struct NotTheLockFile {
  std::string name;
  // Lays it out at /run/brannixos-media/.instances, beside /run/precious.
  std::function<void()> lay_out;
  // The automount's refusal; empty: it mounts the card.
  std::string error;
};

void PrintTo(const NotTheLockFile& row, std::ostream* out) {
  *out << row.name;
}

const std::string instances_file(media_instances_path);

// Whether some open file description holds a lock on `path`'s file that
// a write lock would meet: its type, F_UNLCK when none.
short lock_on(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (!file || ::fcntl(file.get(), F_OFD_GETLK, &probe) < 0)
    ADD_FAILURE() << "probe " << path << ": " << std::strerror(errno);
  return probe.l_type;
}

std::vector<NotTheLockFile> not_the_lock_file_rows() {
  return {
      {"LinkToAFile", [] { ASSERT_EQ(::symlink("/run/precious", instances_file.c_str()), 0); }, ""},
      {"HardLinkOfAFile", [] { fs::create_hard_link("/run/precious", instances_file); }, ""},
      {"Fifo", [] { ASSERT_EQ(::mkfifo(instances_file.c_str(), 0600), 0); }, ""},
      {"Device", [] { ASSERT_TRUE(test::make_block_node(instances_file, handed_over_device("BRANNIX_TEST_DEV_p1"))); },
       ""},
      {"Directory", [] { fs::create_directories(instances_file); },
       "create /run/brannixos-media/.instances: Is a directory (os error 21)"},
  };
}

// Whatever stands at the lock's file (another file's link or second name,
// a FIFO, a device) is replaced by a file of its own, never followed or
// opened, and the card mounts with this process's share held on the new
// file; what cannot be replaced mounts nothing, for a mount without a
// share would pass for one an ended installer left.
void not_the_lock_file_body(const NotTheLockFile& row) {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  ASSERT_NO_FATAL_FAILURE(sd_card(work, 1));
  std::ofstream("/run/precious") << "precious\n";
  fs::create_directories(media_mount_root);
  ASSERT_NO_FATAL_FAILURE(row.lay_out());

  std::optional<Result<std::vector<RemovableMedium>>> media;
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(10), {instances_file}, [&] { media = automount_removable_media(); }))
      << "the automount blocked on the lock's file";
  ASSERT_TRUE(media);
  EXPECT_EQ(test::slurp("/run/precious"), "precious\n");
  EXPECT_EQ(lock_on("/run/precious"), F_UNLCK);
  if (!row.error.empty()) {
    ASSERT_FALSE(*media);
    EXPECT_EQ(media->error(), row.error);
    EXPECT_EQ(mounted_removable_media(), std::vector<RemovableMedium>{});
    EXPECT_FALSE(fs::exists("/run/brannixos-media/mmcblk1p1"));
    return;
  }
  ASSERT_TRUE(*media) << media->error();
  EXPECT_EQ(**media, (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", "/run/brannixos-media/mmcblk1p1"}}));
  EXPECT_EQ(read_marker("/run/brannixos-media/mmcblk1p1"), "a bundle");
  struct stat status {};
  ASSERT_EQ(::lstat(instances_file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(lock_on(instances_file), F_RDLCK);
}

class NotTheLockFileAtItsPlace : public ::testing::TestWithParam<NotTheLockFile> {};

TEST_P(NotTheLockFileAtItsPlace, IsReplacedAndNeverFollowed) {
  in_namespace_with_media([this] { not_the_lock_file_body(GetParam()); }, {{"p1", "a bundle"}});
}

INSTANTIATE_TEST_SUITE_P(Cases, NotTheLockFileAtItsPlace, ::testing::ValuesIn(not_the_lock_file_rows()),
                         [](const auto& info) { return info.param.name; });

// --- mount tools that hang ---

// `mount` and `umount` reached through the disk tools' shims first on
// PATH, the call `held` holding at its gate (never opened: the call must be
// ended by the bound or the stop, or the test's guard lets it go).
std::unique_ptr<test::ToolHold> hold_media_tool(const fs::path& dir, test::HeldCall held) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"mount", "umount"})
    if (!fs::exists(fs::symlink_status(bin / tool)))
      fs::create_symlink(BRANNIX_DISK_TOOLS, bin / tool);
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!search.starts_with(bin.string() + ":"))
    ::setenv("PATH", (bin.string() + ":" + search).c_str(), 1);
  auto hold = std::make_unique<test::ToolHold>(dir / "hold", std::move(held));
  for (const auto& [name, value] : hold->environment())
    ::setenv(name.c_str(), value.c_str(), 1);
  return hold;
}

constexpr auto short_bound = std::chrono::milliseconds(300);

// Discovery's mount of one partition hangs: it is given up at its bound
// with a line naming the medium, its directory goes, and the other
// partition mounts, so that its bundle is found.
void hanging_mount_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  ASSERT_NO_FATAL_FAILURE(sd_card(work, 2));
  const auto hold =
      hold_media_tool(work / "tools", {"mount -o ro,noatime /dev/mmcblk1p1 /run/brannixos-media/mmcblk1p1"});
  ReleaseLog log;
  std::optional<Result<std::vector<RemovableMedium>>> media;
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), {work / "tools/hold/gate"},
                                [&] { media = automount_removable_media(log.sink(), nullptr, short_bound); }))
      << "the automount waited for the hanging mount";
  ASSERT_TRUE(media);
  ASSERT_TRUE(*media) << media->error();
  EXPECT_TRUE(hold->held()) << "the mount never reached its gate";
  EXPECT_FALSE(hold->release()) << "the hanging mount outlived its bound";
  EXPECT_EQ(**media, (std::vector<RemovableMedium>{{"/dev/mmcblk1p2", "/run/brannixos-media/mmcblk1p2"}}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"warning: /dev/mmcblk1p1 not mounted: `mount -o ro,noatime "
                                                "/dev/mmcblk1p1 /run/brannixos-media/mmcblk1p1` did not end within "
                                                "300 ms"});
  EXPECT_FALSE(fs::exists(fs::symlink_status("/run/brannixos-media/mmcblk1p1")));
  const LocalDiscovery found = discover_local_bundles({}, mounted_removable_media(), "/run/brannixos-cache");
  ASSERT_EQ(found.bundles.size(), 1u);
  EXPECT_EQ(found.bundles[0].source, "/run/brannixos-media/mmcblk1p2");
  EXPECT_EQ(found.bundles[0].label, "media /dev/mmcblk1p2");
}

TEST(MediaMount, OneThatHangsIsGivenUpAtItsBoundAndTheOthersMount) {
  in_namespace_with_media(hanging_mount_body, {{"p1", "the first's"}, {"p2", "the second's"}});
}

// The release of the card as a target: an unmount that hangs is given up
// at its bound with a line naming the medium, its mount left, and the
// other mount still goes; at a stop, a hanging unmount ends at once and
// nothing more is unmounted.
void hanging_unmount_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  ASSERT_NO_FATAL_FAILURE(sd_card(work, 2));
  const std::string first = "/run/brannixos-media/mmcblk1p1";
  const std::string second = "/run/brannixos-media/mmcblk1p2";
  ASSERT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", first}, {"/dev/mmcblk1p2", second}}));

  {
    const auto hold = hold_media_tool(work / "bound", {"umount " + first});
    ReleaseLog log;
    EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), {work / "bound/hold/gate"}, [&] {
      EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink(), nullptr, short_bound));
    })) << "the release waited for the hanging unmount";
    EXPECT_TRUE(hold->held());
    EXPECT_FALSE(hold->release()) << "the hanging unmount outlived its bound";
    EXPECT_EQ(log.lines, std::vector<std::string>{fmt::format(
                             "warning: /dev/mmcblk1p1 is left mounted at {}: `umount {}` did not end within 300 ms",
                             first, first)});
    EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", first}}));
    EXPECT_EQ(read_marker(first), "the first's");
  }

  // Mounted again, the second card's mount is after the first in the
  // table: the stop that ends the first's unmount leaves it too.
  ASSERT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p2", second}}));
  const auto hold = hold_media_tool(work / "stop", {"umount " + first});
  Stop stop;
  std::thread stopper([&] {
    if (hold->wait_until_held(std::chrono::seconds(20)))
      (void)stop.request(SIGTERM);
  });
  ReleaseLog log;
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(20), {work / "stop/hold/gate"}, [&] {
    EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink(), &stop, std::chrono::hours(1)));
  })) << "the release waited for the hanging unmount after the stop";
  stopper.join();
  EXPECT_EQ(stop.signal(), SIGTERM);
  EXPECT_FALSE(hold->release()) << "the hanging unmount outlived the stop";
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  EXPECT_EQ(mounted_removable_media(),
            (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", first}, {"/dev/mmcblk1p2", second}}));
  // Nor does a mount start after the stop.
  ASSERT_EQ(::umount(second.c_str()), 0) << std::strerror(errno);
  ReleaseLog after;
  const auto none = automount_removable_media(after.sink(), &stop);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::vector<RemovableMedium>{});
}

TEST(MediaMount, AnUnmountThatHangsEndsAtItsBoundOrAtTheStop) {
  in_namespace_with_media(hanging_unmount_body, {{"p1", "the first's"}, {"p2", "the second's"}});
}

// --- what stands at the media's folders ---

struct NotTheMediaFolder {
  std::string name;
  // Lays it out beside /run/elsewhere, someone else's folder.
  std::function<void()> lay_out;
};

void PrintTo(const NotTheMediaFolder& row, std::ostream* out) {
  *out << row.name;
}

const std::string media_p1 = "/run/brannixos-media/mmcblk1p1";

std::vector<NotTheMediaFolder> not_the_media_folder_rows() {
  const std::string root(media_mount_root);
  return {
      {"RootIsALink", [root] { fs::create_symlink("/run/elsewhere", root); }},
      {"RootIsAFile", [root] { std::ofstream(root) << "a file\n"; }},
      {"MountPointIsALink",
       [root] {
         fs::create_directories(root);
         fs::create_symlink("/run/elsewhere", media_p1);
       }},
      {"MountPointIsAFile",
       [root] {
         fs::create_directories(root);
         std::ofstream(media_p1) << "a file\n";
       }},
  };
}

// The media root and a mount point are the installer's own folders: what
// else stands at their paths is replaced, never followed, so that nothing
// is made or mounted in the folder a link leads to; the medium is mounted
// at the real path, and the release of the card as a target finds and
// takes it.
void not_the_media_folder_body(const NotTheMediaFolder& row) {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  ASSERT_NO_FATAL_FAILURE(sd_card(work, 1));
  fs::create_directories("/run/elsewhere");
  std::ofstream("/run/elsewhere/keep") << "keep\n";
  ASSERT_NO_FATAL_FAILURE(row.lay_out());

  EXPECT_EQ(automounted(), (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", media_p1}}));
  EXPECT_EQ(test::entries_of("/run/elsewhere"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(media_mount_root)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(media_p1)));
  EXPECT_EQ(read_marker(media_p1), "a bundle");
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"), std::vector<std::string>{"/dev/mmcblk1p1 is mounted at " + media_p1});

  ReleaseLog log;
  EXPECT_TRUE(release_media_mounts("/dev/mmcblk1", log.sink()));
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(media_p1)));
  EXPECT_EQ(test::entries_of("/run/elsewhere"), std::vector<std::string>{"keep"});
}

class NotTheMediaFolderAtItsPlace : public ::testing::TestWithParam<NotTheMediaFolder> {};

TEST_P(NotTheMediaFolderAtItsPlace, IsReplacedAndNeverFollowed) {
  in_namespace_with_media([this] { not_the_media_folder_body(GetParam()); }, {{"p1", "a bundle"}});
}

INSTANTIATE_TEST_SUITE_P(Cases, NotTheMediaFolderAtItsPlace, ::testing::ValuesIn(not_the_media_folder_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
