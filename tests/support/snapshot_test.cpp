/*
 * Checks that write_snapshot writes both PNGs into the directory named by the environment, that
 * each reads back as the rendered buffer, that the 4x copy repeats each pixel in a 4x4 block, and
 * that non-PNG, missing and unwritable paths fail.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "gui/ui/tab_button.hpp"
#include "support/gui_gray_page.hpp"
#include "support/temp_dir.hpp"

using brannix::test::TempDir;

namespace brannix {
namespace {

TEST(Snapshot, WritesTheGrayBufferAndAFourTimesEnlargedCopy) {
  TempDir dir;
  ASSERT_EQ(setenv("BRANNIX_SNAPSHOT_DIR", dir.path().c_str(), 1), 0);
  testing::GrayPage page;
  page.place<TabButton>(10, 130).text = std::string("Back");
  auto written = snapshot::write_snapshot(*page.window, "tab");
  // Unset before any ASSERT can return early, so the variable never reaches later tests.
  unsetenv("BRANNIX_SNAPSHOT_DIR");
  ASSERT_TRUE(written.has_value()) << written.error();

  auto plain = snapshot::read_gray_png(dir.path() / "tab.png");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->width, 256);
  EXPECT_EQ(plain->height, 144);
  EXPECT_EQ(plain->pixels, written->pixels);

  auto large = snapshot::read_gray_png(dir.path() / "tab-4x.png");
  ASSERT_TRUE(large.has_value()) << large.error();
  ASSERT_EQ(large->width, 1024);
  ASSERT_EQ(large->height, 576);
  for (int y = 0; y < 576; ++y)
    for (int x = 0; x < 1024; ++x)
      ASSERT_EQ(large->at(x, y), plain->at(x / 4, y / 4)) << x << "," << y;
}

TEST(Snapshot, ReadingSomethingElseFails) {
  TempDir dir;
  std::filesystem::path junk = dir.path() / "junk.png";
  dir.write("junk.png", "not a png");
  EXPECT_FALSE(snapshot::read_gray_png(junk).has_value());
  EXPECT_FALSE(snapshot::read_gray_png(dir.path() / "missing.png").has_value());
  // write_gray_png creates no directories, so opening under the missing "no" fails.
  EXPECT_FALSE(snapshot::write_gray_png(dir.path() / "no" / "dir.png", snapshot::GrayImage{1, 1, {0}}).has_value());
}

}  // namespace
}  // namespace brannix
