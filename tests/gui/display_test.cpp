/*
 * Checks drm_device_present against fake /dev trees built under a temporary folder that
 * ScopedHostRoot makes the host root. By the rows, only an entry directly inside dev/dri whose
 * name starts with lowercase "card" counts, and a bare "card" is enough. Render nodes, deeper
 * entries, an empty or missing folder, and a plain file named dev/dri all give false.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "gui/gui.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

struct DisplayCase {
  std::string name;
  // Files to make below the fixture root; a name ending in "/" is a folder.
  std::vector<std::string> entries;
  bool present;
};

void PrintTo(const DisplayCase& row, std::ostream* os) {
  *os << row.name;
}

class DrmDevicePresent : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DrmDevicePresent, LooksForACardEntry) {
  const DisplayCase& row = GetParam();
  test::TempDir root("brannix-dri");
  for (const std::string& entry : row.entries) {
    // A trailing slash makes a folder and anything else an empty file; rows list no parent
    // folders, so these calls must create them.
    if (entry.ends_with("/"))
      root.mkdir(entry);
    else
      root.write(entry, "");
  }
  // The host root stays redirected only for the rest of this scope.
  ScopedHostRoot scoped(root.str());
  EXPECT_EQ(drm_device_present(), row.present);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DrmDevicePresent,
    ::testing::Values(DisplayCase{"Card0", {"dev/dri/card0"}, true},
                      DisplayCase{"CardAmongOthers", {"dev/dri/by-path/", "dev/dri/renderD128", "dev/dri/card1"}, true},
                      DisplayCase{"BareCardName", {"dev/dri/card"}, true},
                      DisplayCase{"RenderNodeOnly", {"dev/dri/renderD128"}, false},
                      DisplayCase{"CardOnlyDeeperDown", {"dev/dri/by-path/card0"}, false},
                      DisplayCase{"NameMustStartWithCard", {"dev/dri/xcard0", "dev/dri/Card0"}, false},
                      DisplayCase{"EmptyFolder", {"dev/dri/"}, false}, DisplayCase{"NoFolder", {"dev/"}, false},
                      DisplayCase{"NotAFolder", {"dev/dri"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
