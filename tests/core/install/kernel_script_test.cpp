// The kernel-install script's root UUID rewrite, run for real (host sh,
// busybox in the chroot) on a profile root of fixture files in a private
// mount namespace: what it rewrites, what it leaves, and what it says.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/install/profiles.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// These replace {old} and {new} in the case texts; the script is built for installed_on.
constexpr const char* built_on = "0b5e7a11-c0de-4f00-9a1e-5eed0f1a7e42";
constexpr const char* installed_on = "5a1e0000-4b1d-4c0f-8e55-0123456789ab";

// The cmdline and fstab before the script runs and after it; an empty after-text means the file
// must come back unchanged.
struct UuidCase {
  const char* name;
  std::string cmdline;
  std::string fstab;
  std::string cmdline_after;  // empty: as it was
  std::string fstab_after;    // empty: as it was
  std::string said;           // the script's line about the rewrite
};

// Lets gtest print a case by its name.
void PrintTo(const UuidCase& c, std::ostream* out) {
  *out << c.name;
}

// Replaces every {old} and then every {new}, searching from the start each time; this ends because
// no replacement contains a placeholder.
std::string with_uuids(std::string text) {
  for (const auto& [name, value] : {std::pair{"{old}", built_on}, std::pair{"{new}", installed_on}})
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
      text.replace(at, std::string_view(name).size(), value);
  return text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A profile root that the script can chroot into: busybox as its shell and
// tools, one kernel and a kernel-install that only says it ran.
void make_profile(const fs::path& root, const UuidCase& c) {
  fs::create_directories(root / "bin");
  fs::copy_file("/bin/busybox", root / "bin/busybox");
  // Relative symlinks to busybox resolve inside the root's own bin, so they still work after
  // chroot.
  for (const char* tool : {"sh", "sed", "head"})
    fs::create_symlink("busybox", root / "bin" / tool);
  // The stub only prints its arguments to stderr; that line must appear in the collected output to
  // show kernels were installed.
  write_text(root / "usr/bin/kernel-install", "#!/bin/sh\necho \"kernel-install $*\" >&2\n");
  // owner_all makes the stub executable.
  fs::permissions(root / "usr/bin/kernel-install", fs::perms::owner_all);
  write_text(root / "usr/lib/modules/6.1.0-brannix/vmlinuz", "kernel");
  write_text(root / "etc/kernel/cmdline", with_uuids(c.cmdline));
  write_text(root / "etc/fstab", with_uuids(c.fstab));
}

class RootUuidRewrite : public ::testing::TestWithParam<UuidCase> {};

void rewrite_inside() {
  const UuidCase& c = RootUuidRewrite::GetParam();
  test::TempDir work("brannix-kernel-script");
  const fs::path root = work.path() / "profile";
  const fs::path boot = work.path() / "boot";
  fs::create_directories(boot);
  make_profile(root, c);

  std::mutex mutex;
  std::vector<std::string> lines;
  const std::string script = kernel_install_script(installed_on);
  // sh -s takes the script from standard input and the rest as positional arguments: profile root,
  // boot directory and minimal.
  SpawnRequest request{{"sh", "-s", root.string(), boot.string(), "minimal"}, {}, {}, true};
  const auto run = run_piped(
      request,
      [&](std::string line) {
        // Each output line is appended under the mutex.
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
      },
      [&](int input) { return write_all(input, script); });
  ASSERT_TRUE(run) << run.error();
  // fed holds the result of writing the script to the shell's input.
  ASSERT_TRUE(run->fed) << run->fed.error();
  std::string output;
  for (const std::string& line : lines)
    output += line + "\n";
  // The collected output is attached, so a failed run shows what the script said.
  ASSERT_TRUE(run->status.success()) << run->status.description() << "\n" << output;

  // The expected line must appear whole, ended by a newline, with its placeholders filled in.
  EXPECT_NE(output.find(with_uuids(c.said) + "\n"), std::string::npos) << output;
  EXPECT_EQ(read_text(root / "etc/kernel/cmdline"), with_uuids(c.cmdline_after.empty() ? c.cmdline : c.cmdline_after));
  EXPECT_EQ(read_text(root / "etc/fstab"), with_uuids(c.fstab_after.empty() ? c.fstab : c.fstab_after));
  // The kernels are installed either way.
  EXPECT_NE(output.find("kernel-install add 6.1.0-brannix /usr/lib/modules/6.1.0-brannix/vmlinuz"), std::string::npos)
      << output;
}

TEST_P(RootUuidRewrite, RewritesOnlyAWholeUuidWhereItNamesTheRoot) {
  // Inside a private mount namespace the real work runs; outside, the test skips when namespaces
  // or busybox are missing, and otherwise reruns itself in a fresh namespace.
  if (test::in_private_mount_namespace())
    return rewrite_inside();
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  if (!fs::exists("/bin/busybox"))
    GTEST_SKIP() << "no /bin/busybox (busybox-static) for the profile's shell";
  test::rerun_in_private_mount_namespace();
}

// Expected line whenever cmdline has no whole UUID after root=UUID=.
const std::string skipped = "install-kernel: no root=UUID= in cmdline; skipping UUID rewrite";
// {old} and {new} are filled in by with_uuids when the output is checked.
const std::string rewritten = "install-kernel: rewriting root UUID {old} -> {new}";

INSTANTIATE_TEST_SUITE_P(
    Cases, RootUuidRewrite,
    ::testing::Values(
        UuidCase{"whole_uuid",
                 "root=UUID={old} rootflags=subvol=@minimal rw quiet\n",
                 "UUID={old} / btrfs subvol=@minimal 0 0\n"
                 "\tUUID={old}\t/home btrfs subvol=@home 0 0\n"
                 "# {old} was the build machine's\n"
                 "LABEL=data /data ext4 x-note={old} 0 2\n",
                 "root=UUID={new} rootflags=subvol=@minimal rw quiet\n",
                 "UUID={new} / btrfs subvol=@minimal 0 0\n"
                 "\tUUID={new}\t/home btrfs subvol=@home 0 0\n"
                 "# {old} was the build machine's\n"
                 "LABEL=data /data ext4 x-note={old} 0 2\n",
                 rewritten},
        // Only the root= word: another word holding the UUID stays.
        UuidCase{"root_word_only", "resume=UUID={old} rw root=UUID={old}\n", "UUID={old} / btrfs defaults 0 0\n",
                 "resume=UUID={old} rw root=UUID={new}\n", "UUID={new} / btrfs defaults 0 0\n", rewritten},
        // Anything but a whole UUID leaves both files as they were.
        UuidCase{"not_a_uuid", "root=UUID=0 rw\n",
                 "UUID=0 / btrfs defaults 0 0\n/dev/mmcblk0p1 /boot vfat defaults 0 2\n", "", "", skipped},
        UuidCase{"uuid_with_more_after_it", "root=UUID={old}0 rw\n", "UUID={old}0 / btrfs defaults 0 0\n", "", "",
                 skipped},
        UuidCase{"short_uuid", "root=UUID=0b5e7a11-c0de rw\n", "UUID=0b5e7a11-c0de / btrfs defaults 0 0\n", "", "",
                 skipped}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
