// The pre-flight steps against real mounts and devices, each in a private
// mount namespace or on a loop device: stale install mounts cleared, a
// bundle on the installer's own mount of the target medium refused, and
// the wait for a logical unit that another opener holds exclusively.

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "core/catalog/catalog.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/gpt.hpp"
#include "core/install/preflight.hpp"
#include "core/removable/media.hpp"
#include "core/removable/mount_table.hpp"
#include "core/removable/process_scan.hpp"
#include "core/storage/storage.hpp"
#include "options.hpp"
#include "support/loop_device.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

struct Step {
  explicit Step(bool dry_run) { options.dry_run = dry_run; }
  Options options;
  test::RecordingSink sink;
  [[nodiscard]] InstallContext context() { return InstallContext{options, sink}; }
};

void mount_tmpfs(const std::string& path) {
  fs::create_directories(path);
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m"), 0) << path << ": " << std::strerror(errno);
}

void stale_mounts_body() {
  auto replaced = test::replace_system_paths(test::handed_over("BRANNIX_TEST_SYS"));
  ASSERT_TRUE(replaced) << replaced.error();
  mount_tmpfs("/run/brannixos-install");
  mount_tmpfs("/run/brannixos-install/home");
  mount_tmpfs("/run/brannixos-install-root");
  mount_tmpfs("/run/brannixos-installed");

  Step dry(true);
  EXPECT_TRUE(clear_stale_mounts(dry.context()));
  EXPECT_EQ(dry.sink.lines(), (Strings{"clearing stale mount at /run/brannixos-install-root from an earlier attempt",
                                       "[dry-run] umount -R /run/brannixos-install-root",
                                       "clearing stale mount at /run/brannixos-install from an earlier attempt",
                                       "[dry-run] umount -R /run/brannixos-install"}));
  EXPECT_EQ(mounts_at_or_below("/run/brannixos-install").size(), 2u);

  Step real(false);
  EXPECT_TRUE(clear_stale_mounts(real.context()));
  EXPECT_TRUE(mounts_at_or_below("/run/brannixos-install").empty());
  EXPECT_TRUE(mounts_at_or_below("/run/brannixos-install-root").empty());
  // A sibling whose name only starts the same is not the install's.
  EXPECT_EQ(mounts_at_or_below("/run/brannixos-installed"), Strings{"/run/brannixos-installed"});
  const auto lines = real.sink.lines();
  EXPECT_EQ(real.sink.lines_starting("clearing stale mount at ").size(), 2u);
  EXPECT_TRUE(real.sink.has_line("$ umount /run/brannixos-install/home"));
  EXPECT_TRUE(real.sink.lines_starting("warning:").empty());

  // Nothing left: nothing to say.
  Step again(false);
  EXPECT_TRUE(clear_stale_mounts(again.context()));
  EXPECT_TRUE(again.sink.lines().empty());
}

// Re-runs the current test in a private mount namespace over an empty
// fixture /sys (BRANNIX_TEST_SYS).
void rerun_over_empty_sys() {
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir host("brannix-stale");
  host.mkdir("sys/block");
  test::rerun_in_private_mount_namespace({{"BRANNIX_TEST_SYS", (host / "sys").string()}});
}

TEST(ClearStaleMounts, UnmountsTheInstallTreesOfAnEarlierAttempt) {
  if (test::in_private_mount_namespace())
    return stale_mounts_body();
  rerun_over_empty_sys();
}

// A process left by an earlier attempt, started here.
Child hold(std::vector<std::string> argv, std::optional<std::string> directory = std::nullopt) {
  SpawnRequest request{std::move(argv), {}, std::move(directory), false};
  auto started = spawn_piped(request);
  EXPECT_TRUE(started) << started.error();
  return std::move(started->child);
}

void stale_users_body() {
  auto replaced = test::replace_system_paths(test::handed_over("BRANNIX_TEST_SYS"));
  ASSERT_TRUE(replaced) << replaced.error();
  const std::string top = "/run/brannixos-install";
  const std::string chroot_root = "/run/brannixos-install-root";
  mount_tmpfs(top);
  mount_tmpfs(chroot_root);
  mount_tmpfs(chroot_root + "/proc");
  { std::ofstream(top + "/held") << "x"; }
  fs::copy_file("/bin/sleep", chroot_root + "/sleep");
  // What an earlier attempt left: a working directory, an open file and a
  // mapped program below the mounts, and one process that uses none.
  std::vector<Child> users;
  users.push_back(hold({"sleep", "100000"}, top));
  users.push_back(hold({"sh", "-c", "exec sleep 100000 <" + top + "/held"}));
  users.push_back(hold({chroot_root + "/sleep", "100000"}, "/"));
  Child bystander = hold({"sleep", "100000"}, "/");
  // Until each has become the program it runs.
  const auto sleeping = [&] {
    std::vector<PathUser> found = processes_using(top);
    std::ranges::move(processes_using(chroot_root), std::back_inserter(found));
    return found.size() == users.size() &&
           std::ranges::all_of(found, [](const PathUser& user) { return user.name == "sleep"; });
  };
  for (int i = 0; i < 1000 && !sleeping(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sleeping());
  Strings endings;
  for (const Child& user : users)
    endings.push_back(fmt::format("ending {} (sleep) left by an earlier attempt", user.pid()));

  Step dry(true);
  EXPECT_TRUE(clear_stale_mounts(dry.context()));
  Strings dry_endings;
  for (const std::string& line : dry.sink.lines_starting("[dry-run] ending "))
    dry_endings.push_back(line.substr(std::string_view("[dry-run] ").size()));
  std::ranges::sort(dry_endings);
  std::ranges::sort(endings);
  EXPECT_EQ(dry_endings, endings);
  EXPECT_EQ(processes_using(top).size() + processes_using(chroot_root).size(), users.size());

  Step real(false);
  const auto cleared = clear_stale_mounts(real.context());
  EXPECT_TRUE(cleared) << cleared.error();
  Strings real_endings = real.sink.lines_starting("ending ");
  std::ranges::sort(real_endings);
  EXPECT_EQ(real_endings, endings);
  EXPECT_TRUE(real.sink.lines_starting("$ umount -l").empty());
  EXPECT_TRUE(mounts_at_or_below(top).empty());
  EXPECT_TRUE(mounts_at_or_below(chroot_root).empty());
  for (Child& user : users) {
    const auto status = user.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal(), SIGKILL);
  }
  EXPECT_FALSE(bystander.exited());
}

TEST(ClearStaleMounts, EndsTheProcessesThatStillUseThem) {
  if (test::in_private_mount_namespace())
    return stale_users_body();
  rerun_over_empty_sys();
}

void lazy_only_body() {
  auto replaced = test::replace_system_paths(test::handed_over("BRANNIX_TEST_SYS"));
  ASSERT_TRUE(replaced) << replaced.error();
  const std::string top = "/run/brannixos-install";
  mount_tmpfs(top);
  mount_tmpfs(top + "/boot");
  // Held by the installer itself, which ends no process of its own: only
  // a lazy detach could take it now.
  Fd held(::open((top + "/boot/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid()) << std::strerror(errno);

  Step real(false);
  const auto refused = clear_stale_mounts(real.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "/run/brannixos-install/boot from an earlier attempt is still in use and could not be unmounted: "
            "`umount /run/brannixos-install/boot` exited with exit status: 32");
  EXPECT_TRUE(real.sink.lines_starting("$ umount -l").empty());
  // Still in the table, where the next attempt sees it again.
  EXPECT_EQ(mounts_at_or_below(top), (Strings{top + "/boot", top}));

  held.reset();
  Step again(false);
  const auto cleared = clear_stale_mounts(again.context());
  EXPECT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(mounts_at_or_below(top).empty());
}

TEST(ClearStaleMounts, RefusesAMountThatCouldOnlyBeDetachedLazily) {
  if (test::in_private_mount_namespace())
    return lazy_only_body();
  rerun_over_empty_sys();
}

dev_t handed_over_device(std::string_view name) {
  unsigned major_number = 0, minor_number = 0;
  const std::string text = test::handed_over(name);
  EXPECT_EQ(std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number), 2) << text;
  return makedev(major_number, minor_number);
}

void bundle_on_target_body() {
  const fs::path work = test::handed_over("BRANNIX_TEST_WORK");
  test::SysBlockTree tree{work / "host"};
  tree.add_disk("mmcblk1", "platform/mmc1/mmc_host/mmc1/mmc1:aaaa", (32u << 20) / 512);
  tree.set("mmcblk1", "device/type", "SD\n");
  tree.add_partition("mmcblk1", "mmcblk1p1", "1");
  auto replaced = test::replace_system_paths(tree.sys());
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(test::make_block_node("/dev/mmcblk1p1", handed_over_device("BRANNIX_TEST_DEV")));

  // The installer mounted the card to find bundles, and the user picked
  // a bundle on it, then the card itself as the target.
  const auto media = automount_removable_media();
  ASSERT_TRUE(media) << media.error();
  ASSERT_EQ(*media, (std::vector<RemovableMedium>{{"/dev/mmcblk1p1", "/run/brannixos-media/mmcblk1p1"}}));
  UbootBuild uboot;
  uboot.image_url = "/run/brannixos-media/mmcblk1p1/bundle/u-boot/generic/u-boot-rockchip.bin";
  uboot.origin = Origin::local("/run/brannixos-media/mmcblk1p1/bundle");
  const StorageDevice target{"/dev/mmcblk1", "SD card", 32u << 20, 512, true, StorageKind::Sd};

  for (const bool dry_run : {true, false}) {
    Step step(dry_run);
    const auto refused =
        refuse_bundle_on_target(step.context(), uboot, std::nullopt, std::nullopt, SnapshotBuild{}, {}, target.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "u-boot image is read from /run/brannixos-media/mmcblk1p1, which lives on the target /dev/mmcblk1; copy "
              "the bundle elsewhere or pick another target");
  }
  // Released first, the evidence is gone: this is why the driver asks
  // before it releases the media mounts.
  EXPECT_TRUE(release_media_mounts(target.path, [](std::string line) { ADD_FAILURE() << "logged: " << line; }));
  Step after(false);
  EXPECT_TRUE(
      refuse_bundle_on_target(after.context(), uboot, std::nullopt, std::nullopt, SnapshotBuild{}, {}, target.path));
  EXPECT_TRUE(check_target(after.context(), target));
}

TEST(RefuseBundleOnTarget, TheInstallersOwnMountOfTheTargetShowsTheBundleLivesThere) {
  if (test::in_private_mount_namespace())
    return bundle_on_target_body();
  for (const auto& reason : {test::loop_devices_unavailable(), test::mount_namespaces_unavailable()})
    if (!reason.empty())
      GTEST_SKIP() << reason;
  const std::string probe[] = {"mkfs.ext4", "-V"};
  if (const auto status = run_quiet(probe); !status || !status->success())
    GTEST_SKIP() << "no mkfs.ext4 on this machine";
  test::TempDir work("brannix-on-target");
  work.write("files/bundle/manifest.json", "{}");
  const auto made = test::make_ext4_image(work / "card.img", 16u << 20, work / "files");
  ASSERT_TRUE(made) << made.error();
  auto loop = test::LoopDevice::attach(work / "card.img");
  ASSERT_TRUE(loop) << loop.error();
  test::rerun_in_private_mount_namespace(
      {{"BRANNIX_TEST_WORK", work.str()},
       {"BRANNIX_TEST_DEV", fmt::format("{}:{}", major(loop->device_number()), minor(loop->device_number()))}});
}

void emmc_in_use_body() {
  auto target = test::enter_namespace_emmc();
  ASSERT_TRUE(target) << target.error();
  Step setup(false);
  ASSERT_TRUE(write_gpt(setup.context(), target->path, target->size, target->logical_block_size));
  const std::string root = partition_path(target->path, 3);
  auto made = test::tool_output({"mkfs.btrfs", "-f", "-q", root});
  ASSERT_TRUE(made) << made.error();
  fs::create_directories("/run/old-root");
  ASSERT_EQ(::mount(root.c_str(), "/run/old-root", "btrfs", 0, nullptr), 0) << std::strerror(errno);

  Step real(false);
  const auto refused = check_target(real.context(), *target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("{} is in use: {} is mounted at /run/old-root", target->path, root));
  Step dry(true);
  EXPECT_TRUE(check_target(dry.context(), *target));
  EXPECT_EQ(dry.sink.lines(),
            Strings{fmt::format("[dry-run] warning: {} is in use ({} is mounted at /run/old-root) — a real run would "
                                "refuse it",
                                target->path, root)});

  ASSERT_EQ(::umount("/run/old-root"), 0) << std::strerror(errno);
  Step free(false);
  EXPECT_TRUE(check_target(free.context(), *target));
  EXPECT_TRUE(free.sink.lines().empty());
}

TEST(CheckTarget, AMountedPartitionOfARealDiskIsInUse) {
  if (test::in_private_mount_namespace())
    return emmc_in_use_body();
  test::rerun_on_namespace_emmc(256u << 20, 512, BRANNIX_DISK_TOOLS);
}

// A loop device being set up or torn down: sysfs names its backing file
// (a partition of the target) while the loop itself refuses its status,
// as an unbound loop does for real. It counts by that backing file, in the
// pre-flight and in the last look alike.
void unreadable_loop_status_body() {
  auto target = test::enter_namespace_emmc();
  ASSERT_TRUE(target) << target.error();
  Step setup(false);
  ASSERT_TRUE(write_gpt(setup.context(), target->path, target->size, target->logical_block_size));
  const std::string partition = partition_path(target->path, 2);

  // A loop of its own that nothing binds: no other test takes it.
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(control.valid()) << std::strerror(errno);
  int number = -1;
  for (int candidate = 4000; candidate < 4100 && number < 0; ++candidate)
    if (::ioctl(control.get(), LOOP_CTL_ADD, candidate) >= 0)
      number = candidate;
  ASSERT_GE(number, 0) << "no loop number free to add: " << std::strerror(errno);
  const std::string name = fmt::format("loop{}", number);
  const std::string node = "/dev/" + name;
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, number)), 0) << std::strerror(errno);
  {
    const Fd loop(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(loop.valid()) << std::strerror(errno);
    loop_info64 info{};
    EXPECT_LT(::ioctl(loop.get(), LOOP_GET_STATUS64, &info), 0) << "the loop reports a status";
    EXPECT_EQ(errno, ENXIO);
  }
  const test::SysBlockTree tree{fs::path(test::handed_over(test::emmc_state_variable)) / "host"};
  tree.add_virtual(name, 8192);
  tree.set(name, "loop/backing_file", partition + "\n");

  const std::string reason = fmt::format("{} is the backing file of {}", partition, node);
  Step real(false);
  const auto refused = check_target(real.context(), *target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("{} is in use: {}", target->path, reason));
  const auto looked = refuse_unless_released(real.context(), target->path);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), fmt::format("{} is still in use: {}", partition, reason));
  Step dry(true);
  EXPECT_TRUE(check_target(dry.context(), *target));
  EXPECT_EQ(dry.sink.lines(),
            Strings{fmt::format("[dry-run] warning: {} is in use ({}) — a real run would refuse it", target->path,
                                reason)});

  // A loop whose backing file is a plain file is no use of the disk by
  // itself (that file's filesystem is a mount of its own).
  tree.set(name, "loop/backing_file", "/run/some.img\n");
  Step free(false);
  EXPECT_TRUE(check_target(free.context(), *target));
  EXPECT_TRUE(::ioctl(control.get(), LOOP_CTL_REMOVE, number) >= 0) << std::strerror(errno);
}

TEST(CheckTarget, ALoopWhoseStatusCannotBeReadCountsByItsBackingFile) {
  if (test::in_private_mount_namespace())
    return unreadable_loop_status_body();
  test::rerun_on_namespace_emmc(256u << 20, 512, BRANNIX_DISK_TOOLS);
}

// Another opener holds the boot LU exclusively until the waiter has seen
// it, as a mount of an earlier attempt that is still going away would.
TEST(WaitUntilUnitsReleased, WaitsForARealExclusiveHolder) {
  if (const auto reason = test::loop_devices_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work("brannix-held");
  ASSERT_TRUE(test::make_image(work / "lu.img", 1u << 20));
  auto loop = test::LoopDevice::attach(work / "lu.img");
  ASSERT_TRUE(loop) << loop.error();
  const std::string lu = loop->path();

  Fd holder(::open(lu.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(holder.valid()) << std::strerror(errno);
  Step step(false);
  // Let go only once the waiter has found the unit claimed and said so.
  std::thread release([&] {
    EXPECT_TRUE(step.sink.wait_for_line_starting(lu + " is still claimed (")) << "the waiter never said it waits";
    holder.reset();
  });
  const auto waited = wait_until_units_released(step.context(), BootLuChoice{lu, 2, 1}, std::nullopt);
  release.join();
  EXPECT_TRUE(waited) << waited.error();
  const auto lines = step.sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(lu + " is still claimed (")) << lines[0];
  EXPECT_EQ(lines[1], lu + " released");

  // Free units and a dry run are not waited for.
  Step free(false);
  EXPECT_TRUE(wait_until_units_released(free.context(), BootLuChoice{lu, 2, 1}, RecoveryLu{lu, 1u << 20}));
  EXPECT_TRUE(free.sink.lines().empty());
  Fd again(::open(lu.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(again.valid());
  Step dry(true);
  EXPECT_TRUE(wait_until_units_released(dry.context(), BootLuChoice{lu, 2, 1}, RecoveryLu{lu, 1u << 20}));
  EXPECT_TRUE(dry.sink.lines().empty());
}

}  // namespace
}  // namespace brannix
