/*
 * Tests how an install record is built from installer state and encoded as JSON. Bundle mode
 * records only the opened bundle, and custom mode records one entry per component build whose
 * details were loaded. The boot-menu and recovery builds count only when their flags are passed.
 * Empty texts and missing details are left out of the JSON, and quotes, backslashes and newlines
 * are escaped.
 */
#include "core/record/install_record.hpp"

#include <gtest/gtest.h>

namespace brannix {
namespace {

// Gives details with only a build number set, which encodes as {"number":N} with an empty
// sourcestamps list.
BuildDetails numbered(std::uint64_t number) {
  BuildDetails details;
  details.build.number = number;
  return details;
}

// Stands in for the installer state: the fields and choice accessors the
// record reads.
struct FakeState {
  bool custom = false;
  std::optional<OpenedBundle> bundle;
  std::optional<UbootBuild> uboot;
  std::optional<ImageBuild> bootmenu;
  std::optional<ImageBuild> recovery;

  // Hands out a pointer to the held build, or null when there is none.
  [[nodiscard]] const UbootBuild* uboot_build() const { return uboot ? &*uboot : nullptr; }
  [[nodiscard]] std::optional<ImageBuild> bootmenu_build() const { return bootmenu; }
  [[nodiscard]] std::optional<ImageBuild> recovery_build() const { return recovery; }
};

std::string encoded(const FakeState& state, std::optional<BuildDetails> rootfs = std::nullopt,
                    bool has_bootmenu = false, bool has_recovery = false) {
  // A failed encode is reported by EXPECT_TRUE. The empty string returned then also fails the
  // caller's comparison.
  const auto text = encode_install_record(build_install_record(state, rootfs, has_bootmenu, has_recovery));
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(InstallRecord, BundleFlow) {
  FakeState state;
  EXPECT_EQ(encoded(state), R"({"mode":"bundle"})");

  OpenedBundle opened;
  opened.name = "brannixos";
  // An empty version produces no "version" key in the JSON.
  opened.version = "";
  opened.channel = "stable";
  state.bundle = opened;
  EXPECT_EQ(encoded(state),
            R"({"mode":"bundle","bundle":{"name":"brannixos","channel":"stable","build":{},"sourcestamps":[]}})");

  state.bundle->version = "2025.01";
  state.bundle->snapshot.details =
      BuildDetails{BuildMeta{"b", 42, "https://ci/42", "t"}, {SourceStamp{"os", "r", "main", "abc"}}};
  // The builds of the custom flow are not looked at.
  state.uboot = UbootBuild{};
  state.uboot->details = numbered(1);
  // The rootfs build, the u-boot build and both flags are passed, yet nothing of them appears,
  // because mode is "bundle".
  EXPECT_EQ(encoded(state, numbered(9), true, true),
            R"({"mode":"bundle","bundle":{"name":"brannixos","version":"2025.01","channel":"stable",)"
            R"("build":{"builder":"b","number":42,"url":"https://ci/42","timestamp":"t"},)"
            R"("sourcestamps":[{"codebase":"os","repository":"r","branch":"main","revision":"abc"}]}})");
}

TEST(InstallRecord, CustomFlow) {
  FakeState state;
  state.custom = true;
  EXPECT_EQ(encoded(state), R"({"mode":"custom"})");

  state.uboot = UbootBuild{};
  state.uboot->details = BuildDetails{};
  // Details that are present but empty still give an entry, with "build":{}.
  EXPECT_EQ(
      encoded(state, numbered(7)),
      R"({"mode":"custom","components":{"rootfs":{"build":{"number":7},"sourcestamps":[]},"u-boot":{"build":{},"sourcestamps":[]}}})");

  state.recovery = ImageBuild{};
  state.recovery->details = numbered(3);
  state.bootmenu = ImageBuild{};
  state.bootmenu->details = numbered(2);
  // Without the flags neither image build is recorded.
  EXPECT_EQ(build_install_record(state, std::nullopt, false, false).components.size(), 1u);
  // The components come out in key order (boot-menu, recovery, rootfs, u-boot), not in the order
  // they were set.
  EXPECT_EQ(encoded(state, numbered(7), true, true),
            R"({"mode":"custom","components":{"boot-menu":{"build":{"number":2},"sourcestamps":[]},)"
            R"("recovery":{"build":{"number":3},"sourcestamps":[]},)"
            R"("rootfs":{"build":{"number":7},"sourcestamps":[]},"u-boot":{"build":{},"sourcestamps":[]}}})");

  // Builds whose details were never loaded are left out.
  state.uboot->details.reset();
  state.recovery->details.reset();
  EXPECT_EQ(encoded(state, std::nullopt, true, true),
            R"({"mode":"custom","components":{"boot-menu":{"build":{"number":2},"sourcestamps":[]}}})");
}

TEST(InstallRecord, TextsAreEscaped) {
  InstallRecord record;
  record.mode = "bundle";
  // The name holds a quote, the version a backslash and the channel a newline, and each is escaped
  // in the output.
  record.bundle = InstalledBundle{"a\"b", "1\\2", "c\nd", BuildDetails{}};
  EXPECT_EQ(
      encode_install_record(record).value(),
      R"({"mode":"bundle","bundle":{"name":"a\"b","version":"1\\2","channel":"c\nd","build":{},"sourcestamps":[]}})");
}

}  // namespace
}  // namespace brannix
