// The real system layer under the panel, on ordinary files (this machine
// has no DRM device).

#include "brannix-ui/drm_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <drm.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

using ::testing::UnorderedElementsAre;

// A plain file, a render node name and a subdirectory all come back, and UnorderedElementsAre
// requires exactly these three names, so "." and ".." must be left out. A missing directory gives
// an error whose text is the English errno message followed by the errno number, and whose kind is
// the matching std::errc.
TEST(RealDrmSystem, ListsEntriesWithoutDotEntries) {
  TempDir dir("brannix-ui-list");
  dir.write("card0", "");
  dir.write("renderD128", "");
  dir.mkdir("by-path");
  auto names = ui::real_drm_system().list_directory(dir.str());
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_THAT(*names, UnorderedElementsAre("card0", "renderD128", "by-path"));

  auto missing = ui::real_drm_system().list_directory(dir.str() + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, std::errc::no_such_file_or_directory);
}

// The device must be opened read-write and close-on-exec. An ordinary file answers the DRM version
// ioctl with ENOTTY, which shows that ioctl hands the errno back as its return value.
TEST(RealDrmSystem, OpensReadWriteCloseOnExecAndReportsIoctlErrors) {
  TempDir dir("brannix-ui-open");
  dir.write("card0", std::string(8192, 'x'));
  ui::DrmSystem& system = ui::real_drm_system();
  auto handle = system.open_device(dir.str() + "/card0");
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(fcntl(*handle, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fcntl(*handle, F_GETFD) & FD_CLOEXEC);

  drm_version version{};
  EXPECT_EQ(system.ioctl(*handle, DRM_IOCTL_VERSION, &version), ENOTTY);

  // A shared mapping writes through to the file.
  auto mapping = system.map_shared(*handle, 8192, 4096);
  ASSERT_TRUE(mapping) << mapping.error().text;
  ASSERT_EQ(mapping->size(), 8192u);
  EXPECT_EQ((*mapping)[0], 'x');
  (*mapping)[0] = 'y';
  system.unmap(*mapping);
  system.close_device(*handle);
  // The mapping starts at file offset 4096, so byte 0 of the mapping is byte 4096 of the file. The
  // write is visible there after the unmap and the close.
  EXPECT_EQ(slurp(dir / "card0")[4096], 'y');

  auto missing = system.open_device(dir.str() + "/card1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Setting and then unsetting the variable shows that each environment call reads the live
// environment, with nullopt once the variable is unset. The clock check only bounds the elapsed
// time from below, because a sleep can overrun.
TEST(RealDrmSystem, ReadsTheEnvironmentAndAMonotonicClock) {
  ui::DrmSystem& system = ui::real_drm_system();
  ::setenv("BRANNIX_UI_TEST_VALUE", "XRGB", 1);
  EXPECT_EQ(system.environment("BRANNIX_UI_TEST_VALUE"), "XRGB");
  ::unsetenv("BRANNIX_UI_TEST_VALUE");
  EXPECT_EQ(system.environment("BRANNIX_UI_TEST_VALUE"), std::nullopt);

  const auto before = system.monotonic_now();
  system.sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(system.monotonic_now() - before, std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace brannix::test
