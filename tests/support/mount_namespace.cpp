#include "support/mount_namespace.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/os_error.hpp"
#include "core/base/process.hpp"

extern char** environ;

namespace brannix::test {

namespace {

constexpr const char* marker_variable = "BRANNIX_TEST_NAMESPACE";

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info)
    return {};
  return fmt::format("{}.{}", info->test_suite_name(), info->name());
}

// This very program as the re-run's command. Not the file's name: a build
// that relinks the test while it runs replaces that file (the name then
// reads "... (deleted)"), and the re-run must be the same code anyway. The
// process's own exe link opens the program it was started from for as long
// as it runs, and it waits for the re-run.
std::string self_executable() {
  return fmt::format("/proc/{}/exe", ::getpid());
}

Result<void> mount_or_fail(const char* source, const char* target, const char* type, unsigned long flags,
                           const char* data = nullptr) {
  if (::mount(source, target, type, flags, data) < 0)
    return fail(errno_message(fmt::format("mount {} on {}", source, target)));
  return {};
}

}  // namespace

bool in_private_mount_namespace() {
  const char* marker = std::getenv(marker_variable);
  if (!marker || marker != current_test_name())
    return false;
  // The first process of its PID namespace shows that namespace in /proc.
  static const bool proc_mounted = [] {
    if (::getpid() != 1)
      return true;
    const bool mounted = ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!mounted)
      ADD_FAILURE() << "mount /proc in the re-run's PID namespace: " << std::strerror(errno);
    return mounted;
  }();
  (void)proc_mounted;
  return true;
}

std::string handed_over(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

void rerun_in_private_mount_namespace(const std::vector<std::pair<std::string, std::string>>& variables) {
  const std::string name = current_test_name();
  ASSERT_FALSE(name.empty());
  const std::string executable = self_executable();

  std::vector<std::string> environment;
  // The re-run must not write over the parent's test report.
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(std::string(marker_variable) + "=") && !text.starts_with("GTEST_OUTPUT="))
      environment.emplace_back(text);
  }
  environment.push_back(fmt::format("{}={}", marker_variable, name));
  for (const auto& [key, value] : variables)
    environment.push_back(fmt::format("{}={}", key, value));

  // A PID namespace too, with its own /proc: an installer's look for
  // other live installers then meets none of the tests beside this one,
  // which run the same program.
  // (Its /proc is mounted by the re-run: unshare reaches the program
  // through this process's /proc.)
  const std::string argv_text[] = {"unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                                   "--",      executable, "--gtest_filter=" + name};
  std::vector<char*> argv;
  for (const auto& arg : argv_text)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data());
  ASSERT_EQ(error, 0) << "spawn unshare: " << std::strerror(error);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  // Without a wait status nothing says the run passed.
  ASSERT_EQ(done, pid) << "cannot wait for the run of " << name << " in its mount namespace: " << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run of " << name << " in its mount namespace failed (wait status " << status << ")";
}

Result<void> replace_dev() {
  TRY_VOID(mount_or_fail("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"));
  if (::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) < 0 || ::chmod("/dev/null", 0666) < 0)
    return fail(errno_message("mknod /dev/null"));
  return {};
}

Result<void> replace_system_paths(const std::filesystem::path& fixture_sys) {
  TRY_VOID(mount_or_fail(fixture_sys.c_str(), "/sys", nullptr, MS_BIND | MS_REC));
  TRY_VOID(replace_dev());
  TRY_VOID(mount_or_fail("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"));
  return {};
}

Result<void> make_block_node(const std::string& path, dev_t device_number) {
  if (::mknod(path.c_str(), S_IFBLK | 0600, device_number) < 0)
    return fail(errno_message(fmt::format("mknod {}", path)));
  return {};
}

std::string mount_namespaces_unavailable() {
  if (::geteuid() != 0)
    return "needs root for a private mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0 && ::access("/bin/unshare", X_OK) != 0)
    return "no unshare tool on this machine";
  // Root alone is not enough: a restricted container may still refuse new
  // namespaces.
  const std::string probe[] = {"unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"};
  const auto status = run_quiet(probe);
  if (!status || !status->success())
    return "cannot create a private mount and PID namespace here";
  return {};
}

}  // namespace brannix::test
