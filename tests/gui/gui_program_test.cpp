// The built program on a machine whose only DRM card is not a DRM device.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/mount_namespace.hpp"
#include "support/program_run.hpp"

namespace brannix {
namespace {

TEST(GuiProgram, ACardThatIsNoDrmDeviceEndsTheGuiAtOnce) {
  if (const std::string why = test::mount_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  if (!test::in_private_mount_namespace()) {
    test::rerun_in_private_mount_namespace();
    return;
  }
  // In this namespace only: a /dev whose /dev/dri/card0 is the null device.
  auto fresh = test::replace_dev();
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_EQ(::mkdir("/dev/dri", 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod("/dev/dri/card0", S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);

  auto run = test::run_program(SpawnRequest{.argv = {BRANNIX_INSTALLER, "--gui"}}, std::chrono::seconds(120));
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->status.has_value()) << "still running at the deadline";
  EXPECT_EQ(run->status->code(), 1);
  EXPECT_EQ(run->output, "");
  // The search by driver name finds no card of the panel's driver; the
  // fallback then asks card0 for DRM master, and a device that does not
  // know the request fails at once instead of being waited on for 15 s.
  static const std::regex expected(
      "error: gui: no usable DRM device \\(by driver name: no /dev/dri/card\\* is driven by brannix_one_display "
      "\\(tried 1\\); /dev/dri/card0: /dev/dri/card0: no DRM master after [0-9]{1,4}ms: "
      "Inappropriate ioctl for device \\(os error 25\\)\\)\n");
  EXPECT_TRUE(std::regex_match(run->errors, expected)) << run->errors;
}

}  // namespace
}  // namespace brannix
