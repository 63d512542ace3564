// The "nothing was written" checks of the disk tests compare images by
// their fingerprint: every change a write or a discard can make must show.

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/namespace_emmc.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// The image is 64 MiB (67108864 bytes) and sparse, with the data written 8 MiB in, so most of it
// stays a hole.
constexpr off_t image_size = 64 << 20;
constexpr off_t data_at = 8 << 20;
constexpr std::string_view data = "old contents";

// A fatal assertion in this helper returns only from the helper, not from the calling test.
void write_at(const fs::path& image, off_t at, std::string_view bytes) {
  const int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// `shows` says whether applying the change must alter the fingerprint.
struct Change {
  std::string name;
  std::function<void(const fs::path&)> apply;
  bool shows;
};

// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const Change& change, std::ostream* out) {
  *out << change.name;
}

class ImageFingerprint : public ::testing::TestWithParam<Change> {};

TEST_P(ImageFingerprint, ShowsEveryChangeOfTheImage) {
  test::TempDir work;
  const fs::path image = work.path() / "disk.img";
  {
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, image_size), 0);
    ::close(fd);
  }
  write_at(image, data_at, data);
  const auto before = test::image_fingerprint(image);
  ASSERT_TRUE(before) << before.error();

  GetParam().apply(image);
  const auto after = test::image_fingerprint(image);
  ASSERT_TRUE(after) << after.error();
  // A change must alter the fingerprint exactly when `shows` is set, so rewriting identical bytes
  // must leave it equal.
  EXPECT_EQ(*after != *before, GetParam().shows);
}

// Zeros written into the hole at 32 MiB read back the same as the hole, so the fingerprint must
// tell allocated zeros from a hole. The added 4096 bytes are likewise a hole, so the length itself
// must count.
INSTANTIATE_TEST_SUITE_P(
    Changes, ImageFingerprint,
    ::testing::Values(
        Change{"nothing", [](const fs::path&) {}, false},
        Change{"the_same_bytes_again", [](const fs::path& image) { write_at(image, data_at, data); }, false},
        Change{"a_changed_byte", [](const fs::path& image) { write_at(image, data_at + 1, "L"); }, true},
        Change{"zeros_into_a_hole", [](const fs::path& image) { write_at(image, 32 << 20, std::string(4096, '\0')); },
               true},
        Change{"data_at_the_end", [](const fs::path& image) { write_at(image, image_size - 1, "x"); }, true},
        Change{"a_discard_over_the_data",
               [](const fs::path& image) {
                 const int fd = ::open(image.c_str(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 // Punches out the first 16 MiB, the 8 MiB data included, while KEEP_SIZE keeps
                 // the image at 64 MiB.
                 ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 16 << 20), 0);
                 ::close(fd);
               },
               true},
        Change{"a_longer_image", [](const fs::path& image) { fs::resize_file(image, image_size + 4096); }, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
