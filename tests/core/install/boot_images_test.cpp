// The boot images on a simulated UFS device: its LUs are regular files
// under the fixture root, its BSG node a simulated device that records
// every query. What matters: the bytes land at the right offset of the
// right LU, and the active boot LU moves only after a sound image.

#include "core/install/boot_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/fetch/fetch.hpp"
#include "core/menu/texts.hpp"
#include "options.hpp"
#include "support/http_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/ufs_host.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each simulated LU is 96 KiB (98304 bytes). That holds a 20000-byte image at offset 32768, ending
// at 52768, and still leaves fill bytes after it, so a write that ran past the image's end would
// change a fill byte and fail the comparison.
constexpr std::size_t lu_bytes = 96 * 1024;
// A non-zero fill byte makes untouched regions recognisable: comparing an LU with
// std::string(lu_bytes, lu_fill) proves nothing was written to it.
constexpr char lu_fill = '\xee';
// More than one copy chunk, and not a multiple of one.
constexpr std::size_t image_bytes = 20000;

// Produces deterministic pseudo-random bytes. The seed starts a linear congruential state, and
// each byte takes bits 16 to 23 of the state after one step. Seeds 'u', 'm' and 'r' therefore give
// distinct images, while the same seed always gives the same bytes, so a test can recompute the
// digest from what it wrote.
std::string image_content(char seed, std::size_t size = image_bytes) {
  std::string bytes(size, '\0');
  // The seed goes through unsigned char so that a char with the high bit set starts the state in
  // 0..255 rather than as a sign-extended value.
  unsigned state = static_cast<unsigned char>(seed);
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// The digest comes back as text; the tests compare it with 64-character strings and put it into
// the mismatch messages. finish is called on an rvalue, so the context is used up here.
std::string sha256_of(const std::string& bytes) {
  Sha256 context;
  context.update(bytes.data(), bytes.size());
  return std::move(context).finish();
}

// Only dry_run is set; every other option keeps its default.
Options run_options(bool dry_run) {
  Options options;
  options.dry_run = dry_run;
  return options;
}

// The log without the byte counter's lines of `label`.
Lines without_counter(const Lines& lines, std::string_view label) {
  // Drops every line that starts with "label: ". That is how the byte counter reports (e.g.
  // "writing u-boot image: 100% (...)"). The remaining log then compares equal however many
  // counter updates were emitted.
  Lines kept;
  const std::string prefix = fmt::format("{}: ", label);
  for (const auto& line : lines)
    if (!line.starts_with(prefix))
      kept.push_back(line);
  return kept;
}

// start must run before a test touches device or reads an LU. Each LU node is a file that
// ufs_host.tree maps from its logical path. TearDown checks device only when it is set, so tests
// that never call start still get the tree check.
class UfsBootImages : public ::testing::Test {
 protected:
  // bBootLunEn as the device holds it before the install.
  void start(std::uint32_t active) {
    // Provisions the built-in layout with `active` as the device's attribute 0x00, which the tests
    // read back as the active boot LU.
    device = ufs_host.provisioned(test::builtin_provisioned(), active);
    // The four whole LUs, and on the next step the loader partition /dev/sda1, all start as
    // lu_bytes of the fill byte.
    for (const char* lu : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"})
      ufs_host.write(lu, std::string(lu_bytes, lu_fill));
    ufs_host.write("/dev/sda1", std::string(lu_bytes, lu_fill));
    // Forgets the queries made while provisioning, so journal().empty() and device_writes later
    // see only what the install itself asked.
    device->clear_journal();
  }

  // Any violation recorded by the simulated device or the file tree fails the test after its body
  // has run; the simulators decide what counts as one.
  void TearDown() override {
    if (device) {
      EXPECT_EQ(device->violations(), Lines{});
    }
    EXPECT_EQ(ufs_host.tree.violations(), Lines{});
  }

  // Reads the whole LU file in binary through the tree's mapping from the logical device path to
  // the real file under the fixture root.
  std::string lu(std::string_view logical) const {
    std::ifstream in(ufs_host.tree.real(logical), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // `bytes` at `offset` of an LU that held only the fill byte.
  std::string lu_with(const std::string& bytes, std::size_t offset) const {
    // Example: lu_with(bytes, 32768) for a 20000-byte image is 32768 fill bytes, the image, then
    // 45536 fill bytes, 98304 in total.
    std::string expected(lu_bytes, lu_fill);
    expected.replace(offset, bytes.size(), bytes);
    return expected;
  }

  // The file lands in the fixture's temp directory. The returned path serves as an image URL or
  // location that a local Origin rooted at the same directory can open.
  std::string put_image(const std::string& name, const std::string& bytes) {
    const auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // A nullopt digest stands for an image with no published sha256. The label appears in the
  // "installing u-boot v2026.01" line. size is the byte counter's total and the phase weight; the
  // eMMC dry run sets it to 0 to see the fallback weight.
  UbootBuild uboot_build(const std::string& bytes, std::optional<std::string> digest) {
    UbootBuild build;
    build.label = "v2026.01";
    build.image_url = put_image("u-boot.img", bytes);
    build.origin = Origin::local(files.str());
    build.sha256 = std::move(digest);
    build.size = bytes.size();
    build.loaded = true;
    return build;
  }

  // The install target as /dev/sda of kind Ufs; the phase tests that need eMMC change only kind.
  StorageDevice ufs_target() const {
    return StorageDevice{"/dev/sda", "SIMULATED UFS", 4u << 30, 4096, false, StorageKind::Ufs};
  }

  // Runs write_uboot on the UFS target with a counter labelled "writing u-boot image" over
  // build.size bytes, mapped to progress 0.0 to 1.0. stream and dry_run pass straight through.
  Result<void> uboot(const UbootBuild& build, const std::optional<BootLuChoice>& choice, bool stream,
                     bool dry_run = false) {
    const Options options = run_options(dry_run);
    ByteProgress bytes("writing u-boot image", sink, build.size, 0.0f, 1.0f);
    return write_uboot({options, sink}, ufs_target(), std::nullopt, build, choice, stream, bytes);
  }

  test::SimulatedUfsHost ufs_host;
  // Set by start; it stays null in a test that never calls it.
  std::shared_ptr<test::SimulatedUfsDevice> device;
  test::TempDir files;
  test::RecordingSink sink;
};

// --- u-boot on a boot LU and the switch ---

struct SwitchCase {
  const char* name;
  std::uint32_t active;  // bBootLunEn before
  // The third field equals `active` in every case below; the first is the LU written and the
  // second the LU named in the log (1 is A, 2 is B).
  BootLuChoice choice;
  // Whether the build carries the image's real digest or none at all.
  bool published;
  Lines lines;            // "{image}" is the image's path
  std::uint32_t after;    // bBootLunEn after
  Lines device_writes;    // the queries that changed something
};

class UbootSwitch : public UfsBootImages, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(UbootSwitch, WritesTheSpareLuAndSwitchesToIt) {
  const auto& c = GetParam();
  start(c.active);
  const std::string bytes = image_content('u');
  // The published digest is computed from the very bytes written, so verification passes whenever
  // one is given.
  const UbootBuild build = uboot_build(bytes, c.published ? std::optional(sha256_of(bytes)) : std::nullopt);

  const auto result = uboot(build, c.choice, false);
  ASSERT_TRUE(result) << result.error();

  Lines expected;
  // Replaces the first "{image}" (7 characters) with the path the build points at, because the
  // temp directory differs on each run.
  for (auto line : c.lines) {
    if (const auto at = line.find("{image}"); at != std::string::npos)
      line.replace(at, 7, build.image_url);
    expected.push_back(line);
  }
  EXPECT_EQ(without_counter(sink.lines(), "writing u-boot image"), expected);
  // The last counter line must read 100% with both sizes equal to the image, so the counter was
  // driven to the full 20000 bytes.
  EXPECT_EQ(sink.lines_starting("writing u-boot image: ").back(),
            fmt::format("writing u-boot image: 100% ({} / {})", format_size(image_bytes), format_size(image_bytes)));

  // The chosen LU holds the image at byte 32768. Every other LU, including the one that was
  // active, is still all fill, so no write strayed onto the running boot LU.
  EXPECT_EQ(lu(c.choice.lu_device), lu_with(bytes, 32768));
  for (const char* other : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"})
    if (other != c.choice.lu_device) {
      EXPECT_EQ(lu(other), std::string(lu_bytes, lu_fill)) << other;
    }
  // Attribute 0x00 starts at c.active; it must end at c.after, which stays unchanged in the
  // in-place case where the written LU is the active one.
  EXPECT_EQ(device->attribute(0x00), c.after);
  // Only queries that changed something are listed. The in-place case expects none, because
  // writing the active LU leaves nothing to switch.
  EXPECT_EQ(test::device_writes(*device), c.device_writes);
}

// Each case's name becomes the test's suffix, so a failure names the scenario.
INSTANTIATE_TEST_SUITE_P(
    Cases, UbootSwitch,
    ::testing::Values(
        SwitchCase{"booting_a_writes_b",
                   1,
                   {"/dev/sdc", 2, 1},
                   true,
                   {"UFS target: writing u-boot to boot LU B (/dev/sdc), currently booting A",
                    "writing {image} -> /dev/sdc @ offset 32768 B", "wrote 20000 bytes to /dev/sdc",
                    "u-boot image: sha256 verified", "active UFS boot LU switched to B"},
                   2,
                   {"0x04 0x00 0 2"}},
        SwitchCase{"booting_b_writes_a",
                   2,
                   {"/dev/sdb", 1, 2},
                   true,
                   {"UFS target: writing u-boot to boot LU A (/dev/sdb), currently booting B",
                    "writing {image} -> /dev/sdb @ offset 32768 B", "wrote 20000 bytes to /dev/sdb",
                    "u-boot image: sha256 verified", "active UFS boot LU switched to A"},
                   1,
                   {"0x04 0x00 0 1"}},
        SwitchCase{"none_active",
                   0,
                   {"/dev/sdb", 1, 0},
                   true,
                   {"UFS target: writing u-boot to boot LU A (/dev/sdb), currently booting none",
                    "writing {image} -> /dev/sdb @ offset 32768 B", "wrote 20000 bytes to /dev/sdb",
                    "u-boot image: sha256 verified", "active UFS boot LU switched to A"},
                   1,
                   {"0x04 0x00 0 1"}},
        // No spare LU, or the active one could not be read: written in
        // place, nothing to switch.
        SwitchCase{"in_place",
                   1,
                   {"/dev/sdb", 1, 1},
                   true,
                   {"UFS target: writing u-boot to boot LU A (/dev/sdb), currently booting A",
                    "writing {image} -> /dev/sdb @ offset 32768 B", "wrote 20000 bytes to /dev/sdb",
                    "u-boot image: sha256 verified"},
                   1,
                   {}},
        SwitchCase{"unpublished_digest_still_switches",
                   1,
                   {"/dev/sdc", 2, 1},
                   false,
                   {"UFS target: writing u-boot to boot LU B (/dev/sdc), currently booting A",
                    "writing {image} -> /dev/sdc @ offset 32768 B", "wrote 20000 bytes to /dev/sdc",
                    "no sha256 published for u-boot image; verification skipped", "active UFS boot LU switched to B"},
                   2,
                   {"0x04 0x00 0 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A changed object from the server: the image is on the LU (nothing is
// rolled back), the board keeps booting the old LU, and the run ends.
struct MismatchCase {
  const char* name;
  bool stream;
  BootLuChoice choice;
  // These lines are appended after the mismatch line; the verify_first case expects none.
  Lines warnings;  // after the mismatch line
};

class UbootMismatch : public UfsBootImages, public ::testing::WithParamInterface<MismatchCase> {};

// The server serves the real bytes while the build publishes 64 'A's, so the digest can never
// match, on either the streamed or the verify-first path.
TEST_P(UbootMismatch, NeverSwitchesAndFails) {
  const auto& c = GetParam();
  start(1);
  test::HttpServer server;
  const std::string bytes = image_content('u');
  server.put("/u-boot.img", bytes);
  UbootBuild build = uboot_build(bytes, std::string(64, 'A'));
  build.image_url = server.url("/u-boot.img");
  build.origin = Origin::server();

  const auto result = uboot(build, c.choice, c.stream);

  // The want side is expected in lowercase even though the build gave uppercase 'A's, so the
  // message shows the published digest lowercased.
  const std::string mismatch =
      fmt::format("sha256 mismatch for u-boot image: got {}, want {}", sha256_of(bytes), std::string(64, 'a'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), mismatch);
  // Even with stream off, the log shows the full write ("wrote 20000 bytes") before the mismatch
  // line, so in every case the image is on the LU when the run fails.
  Lines expected = {
      fmt::format("UFS target: writing u-boot to boot LU {} ({}), currently booting A",
                  c.choice.write_id == 2 ? "B" : "A", c.choice.lu_device),
      fmt::format("writing {} -> {} @ offset 32768 B", build.image_url, c.choice.lu_device),
      fmt::format("wrote 20000 bytes to {}", c.choice.lu_device), mismatch};
  expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
  EXPECT_EQ(without_counter(sink.lines(), "writing u-boot image"), expected);
  // Nothing is rolled back: the LU keeps the image. Yet attribute 0x00 stays 1 and the device saw
  // no changing query, so the board still boots A.
  EXPECT_EQ(lu(c.choice.lu_device), lu_with(bytes, 32768));
  EXPECT_EQ(device->attribute(0x00), 1u);
  EXPECT_EQ(test::device_writes(*device), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UbootMismatch,
    ::testing::Values(
        MismatchCase{"verify_first", false, {"/dev/sdc", 2, 1}, {}},
        MismatchCase{"stream",
                     true,
                     {"/dev/sdc", 2, 1},
                     {"warning: u-boot image was already written to the target; do not boot this installation",
                      "warning: the u-boot image on boot LU B does not match its digest, so boot LU A stays active — "
                      "this installation must not be booted"}},
        // Written in place: there is no other LU to stay on.
        MismatchCase{"stream_in_place",
                     true,
                     {"/dev/sdb", 1, 1},
                     {"warning: u-boot image was already written to the target; do not boot this installation"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The image is written and sound, but the switch does not happen: each way
// is the run's error, with the text of the layer that failed.
struct SwitchFailure {
  const char* name;
  // A fault the simulated device applies to matching queries; the cases set opcode and idn, plus a
  // count, a response code or an OS error.
  std::optional<test::QueryFault> fault;
  // Removes the BSG node file, so the install finds no endpoint to send queries to.
  bool remove_bsg_node;
  std::string error;
  // Attribute 0x00 expected after the failed run.
  std::uint32_t after;
};

class UbootSwitchFails : public UfsBootImages, public ::testing::WithParamInterface<SwitchFailure> {};

TEST_P(UbootSwitchFails, IsTheRunsError) {
  const auto& c = GetParam();
  start(1);
  if (c.fault)
    device->add_fault(*c.fault);
  if (c.remove_bsg_node)
    fs::remove(ufs_host.tree.real("/dev/bsg/ufs-bsg0"));
  const std::string bytes = image_content('u');

  const auto result = uboot(uboot_build(bytes, sha256_of(bytes)), BootLuChoice{"/dev/sdc", 2, 1}, false);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  // The switch is attempted only after verification, so each failure case still logs the verified
  // line, and the image is already on /dev/sdc.
  EXPECT_TRUE(sink.has_line("u-boot image: sha256 verified"));
  EXPECT_TRUE(sink.lines_starting("active UFS boot LU switched").empty());
  EXPECT_EQ(lu("/dev/sdc"), lu_with(bytes, 32768));
  // read_back_fails expects 2: the write query took effect and only the read that follows it
  // failed. The attribute therefore changed even though the run reports an error.
  EXPECT_EQ(device->attribute(0x00), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UbootSwitchFails,
    ::testing::Values(
        // The device answers the write as done but keeps its value.
        SwitchFailure{"not_taken",
                      test::QueryFault{.opcode = 4, .idn = 0, .times = 1},
                      false,
                      "the active UFS boot LU is still A after asking for B",
                      1},
        SwitchFailure{"write_rejected",
                      test::QueryFault{.opcode = 4, .idn = 0, .response = 0xF7},
                      false,
                      "/dev/bsg/ufs-bsg0: query 0x04 idn 0x00[0] rejected by the device: parameter not writeable "
                      "(0xf7)",
                      1},
        SwitchFailure{"read_back_fails",
                      test::QueryFault{.opcode = 3, .idn = 0, .os_error = EIO},
                      false,
                      "/dev/bsg/ufs-bsg0: query 0x03 idn 0x00[0]: Input/output error (os error 5)",
                      2},
        SwitchFailure{"no_bsg_node",
                      std::nullopt,
                      true,
                      "no UFS BSG endpoint for /dev/sda (is CONFIG_SCSI_UFS_BSG enabled?)",
                      1}),
    [](const auto& info) { return std::string(info.param.name); });

// With no boot LU chosen, the run succeeds with one warning as its only line. No LU is written and
// no query is made.
TEST_F(UfsBootImages, WithoutABootLuOnlyWarns) {
  start(1);
  const std::string bytes = image_content('u');
  const auto result = uboot(uboot_build(bytes, sha256_of(bytes)), std::nullopt, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sink.lines(), (Lines{"warning: /dev/sda is UFS but no boot LU was found — the boot ROM may fail to load "
                                 "the bootloader; check the device's UFS provisioning"}));
  for (const char* lu_device : {"/dev/sda", "/dev/sdb", "/dev/sdc"})
    EXPECT_EQ(lu(lu_device), std::string(lu_bytes, lu_fill)) << lu_device;
  EXPECT_TRUE(device->journal().empty());
}

// In dry-run the log still says "currently booting A" while the journal stays empty. That text
// therefore comes without any query, and neither the LU nor the attribute is touched.
TEST_F(UfsBootImages, DryRunSaysWhatItWouldWriteAndSwitch) {
  start(1);
  const std::string bytes = image_content('u');
  const UbootBuild build = uboot_build(bytes, sha256_of(bytes));
  const auto result = uboot(build, BootLuChoice{"/dev/sdc", 2, 1}, false, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sink.lines(), (Lines{"UFS target: writing u-boot to boot LU B (/dev/sdc), currently booting A",
                                 fmt::format("[dry-run] write {} -> /dev/sdc @ offset 32768 B", build.image_url),
                                 "[dry-run] would switch the active UFS boot LU to B"}));
  EXPECT_EQ(lu("/dev/sdc"), std::string(lu_bytes, lu_fill));
  EXPECT_TRUE(device->journal().empty());
}

// A server that keeps sending less than it promised, past every resume:
// the copy fails, the board keeps its boot LU.
TEST_F(UfsBootImages, ACutBodyFailsBeforeAnySwitch) {
  start(1);
  test::HttpServer server;
  const std::string bytes = image_content('u');
  server.put("/u-boot.img", bytes);
  // Every reply, including any resumed request, breaks off after 1000 bytes, so the streamed copy
  // can never complete.
  server.set_default_reply(test::Reply{.break_after = 1000});
  UbootBuild build = uboot_build(bytes, sha256_of(bytes));
  build.image_url = server.url("/u-boot.img");
  build.origin = Origin::server();

  const auto result = uboot(build, BootLuChoice{"/dev/sdc", 2, 1}, true);

  ASSERT_FALSE(result);
  // The error names the image URL and the LU. No "wrote" line appears, attribute 0x00 stays 1 and
  // no changing query is sent.
  EXPECT_TRUE(result.error().starts_with(fmt::format("write {} to /dev/sdc: ", build.image_url))) << result.error();
  EXPECT_TRUE(sink.lines_starting("wrote ").empty());
  EXPECT_EQ(device->attribute(0x00), 1u);
  EXPECT_EQ(test::device_writes(*device), Lines{});
}

TEST_F(UfsBootImages, AnLuThatCannotBeOpenedIsNamed) {
  start(1);
  const std::string bytes = image_content('u');
  const BootLuChoice choice{"/dev/sdc", 2, 1};
  // A directory where the node should be: present, but not writable.
  fs::remove(ufs_host.tree.real("/dev/sdc"));
  // A directory exists at the node's path but cannot be opened for writing; the error must carry
  // the OS text for that path.
  fs::create_directory(ufs_host.tree.real("/dev/sdc"));
  const auto result = uboot(uboot_build(bytes, sha256_of(bytes)), choice, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "open /dev/sdc: Is a directory (os error 21)");
  // The open fails before any switch, so the device sees no query at all.
  EXPECT_TRUE(device->journal().empty());
}

TEST_F(UfsBootImages, AMissingImageFailsBeforeTheLuIsTouched) {
  start(1);
  UbootBuild build = uboot_build(image_content('u'), std::nullopt);
  build.image_url = (files.path() / "absent.img").string();
  const auto result = uboot(build, BootLuChoice{"/dev/sdc", 2, 1}, false);
  ASSERT_FALSE(result);
  // The expected text is whatever open_artifact reports for the same path and origin, so the test
  // does not pin that wording. The LU stays all fill because the image is opened before the LU is
  // written.
  EXPECT_EQ(result.error(), open_artifact(build.image_url, build.origin, nullptr).error());
  EXPECT_EQ(lu("/dev/sdc"), std::string(lu_bytes, lu_fill));
}

// --- the boot menu and the recovery image ---

struct PhaseCase {
  const char* name;
  enum Step { BootMenu, Recovery } step;
  // false turns the target's kind into Emmc.
  bool ufs = true;
  bool image = true;
  bool recovery_lu = true;
  // false gives the ImageRef a size of 0.
  bool size_known = true;
  // Gives the image a wrong published digest (64 '0's) and also passes true as the stream flag to
  // the writer.
  bool stream_mismatch = false;
  Lines lines;  // "{image}" filled in; without the byte counter
  // Expected progress.current() after the step: the image size when it is known, 64 MiB when it is
  // 0, 0 when nothing is written.
  std::uint64_t weight = 0;
  // nullptr leaves both /dev/sda1 and /dev/sdd all fill.
  const char* device = nullptr;  // written at byte 0; nullptr: nothing written
};

class ImagePhases : public UfsBootImages, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(ImagePhases, WriteInTheirOwnPhase) {
  const auto& c = GetParam();
  start(1);
  const std::string bytes = image_content('m');
  std::optional<ImageRef> image;
  if (c.image)
    image = ImageRef{put_image("image.img", bytes),
                     c.stream_mismatch ? std::string(64, '0') : sha256_of(bytes), Origin::local(files.str()),
                     c.size_known ? bytes.size() : 0};
  StorageDevice target = ufs_target();
  if (!c.ufs)
    target.kind = StorageKind::Emmc;
  const Options options = run_options(false);
  // A 1 GiB total, large enough that current() can show each phase's full weight, 64 MiB included.
  Progress progress(1u << 30);

  Result<void> result;
  std::string counter;
  // The boot menu goes to the loader partition /dev/sda1. Recovery goes to the LU passed in, and
  // without one only a warning is given.
  if (c.step == PhaseCase::BootMenu) {
    counter = "writing boot menu image";
    result = write_boot_menu({options, sink}, target, std::nullopt, image, c.stream_mismatch, progress);
  } else {
    counter = "writing recovery image";
    result = write_recovery({options, sink}, image,
                            c.recovery_lu ? std::optional<std::string>("/dev/sdd") : std::nullopt, c.stream_mismatch,
                            progress);
  }

  Lines expected;
  for (auto line : c.lines) {
    if (const auto at = line.find("{image}"); at != std::string::npos)
      line.replace(at, 7, image->location);
    // "{got}" (5 characters) becomes the real digest. The cases build it with "{{got}}" inside
    // fmt::format, so fmt leaves the literal "{got}" in place.
    if (const auto at = line.find("{got}"); at != std::string::npos)
      line.replace(at, 5, sha256_of(bytes));
    expected.push_back(line);
  }
  EXPECT_EQ(without_counter(sink.lines(), counter), expected);
  if (c.stream_mismatch) {
    ASSERT_FALSE(result);
    // The error is the mismatch line itself, which is second to last in the log, followed by the
    // already-written warning.
    EXPECT_EQ(result.error(), expected[expected.size() - 2]);
  } else {
    EXPECT_TRUE(result) << result.error();
  }
  EXPECT_EQ(progress.current(), c.weight);
  // Only the loader partition and the recovery LU are checked: the case's device holds the image
  // at byte 0, and the other stays all fill.
  for (const char* written : {"/dev/sda1", "/dev/sdd"}) {
    if (c.device && std::string_view(written) == c.device)
      EXPECT_EQ(lu(written), lu_with(bytes, 0)) << written;
    else
      EXPECT_EQ(lu(written), std::string(lu_bytes, lu_fill)) << written;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePhases,
    ::testing::Values(
        PhaseCase{.name = "boot_menu",
                  .step = PhaseCase::BootMenu,
                  .lines = {"installing boot menu", "writing {image} -> /dev/sda1 @ offset 0 B",
                            "wrote 20000 bytes to /dev/sda1", "boot menu image: sha256 verified"},
                  .weight = image_bytes,
                  .device = "/dev/sda1"},
        PhaseCase{.name = "boot_menu_of_unknown_size",
                  .step = PhaseCase::BootMenu,
                  .size_known = false,
                  .lines = {"installing boot menu", "writing {image} -> /dev/sda1 @ offset 0 B",
                            "wrote 20000 bytes to /dev/sda1", "boot menu image: sha256 verified"},
                  .weight = 64u << 20,
                  .device = "/dev/sda1"},
        PhaseCase{.name = "no_boot_menu",
                  .step = PhaseCase::BootMenu,
                  .image = false,
                  .lines = {"warning: no boot menu image was selected, so the loader partition is left empty and "
                            "the board boots through full u-boot"}},
        // eMMC and SD boot full u-boot from the loader partition.
        PhaseCase{.name = "boot_menu_on_emmc", .step = PhaseCase::BootMenu, .ufs = false},
        PhaseCase{.name = "boot_menu_stream_mismatch",
                  .step = PhaseCase::BootMenu,
                  .stream_mismatch = true,
                  .lines = {"installing boot menu", "writing {image} -> /dev/sda1 @ offset 0 B",
                            "wrote 20000 bytes to /dev/sda1",
                            fmt::format("sha256 mismatch for boot menu image: got {{got}}, want {}",
                                        std::string(64, '0')),
                            "warning: boot menu image was already written to the target; do not boot this "
                            "installation"},
                  .weight = image_bytes,
                  .device = "/dev/sda1"},
        PhaseCase{.name = "recovery",
                  .step = PhaseCase::Recovery,
                  .lines = {"installing recovery", "writing {image} -> /dev/sdd @ offset 0 B",
                            "wrote 20000 bytes to /dev/sdd", "recovery image: sha256 verified"},
                  .weight = image_bytes,
                  .device = "/dev/sdd"},
        PhaseCase{.name = "recovery_of_unknown_size",
                  .step = PhaseCase::Recovery,
                  .size_known = false,
                  .lines = {"installing recovery", "writing {image} -> /dev/sdd @ offset 0 B",
                            "wrote 20000 bytes to /dev/sdd", "recovery image: sha256 verified"},
                  .weight = 64u << 20,
                  .device = "/dev/sdd"},
        PhaseCase{.name = "no_recovery_image", .step = PhaseCase::Recovery, .image = false},
        PhaseCase{.name = "no_recovery_lu",
                  .step = PhaseCase::Recovery,
                  .recovery_lu = false,
                  .lines = {"warning: the target has no recovery logical unit (LU 3), so the recovery system is not "
                            "installed; reprovision the device to the Brannix scheme to get one"}},
        PhaseCase{.name = "recovery_stream_mismatch",
                  .step = PhaseCase::Recovery,
                  .stream_mismatch = true,
                  .lines = {"installing recovery", "writing {image} -> /dev/sdd @ offset 0 B",
                            "wrote 20000 bytes to /dev/sdd",
                            fmt::format("sha256 mismatch for recovery image: got {{got}}, want {}",
                                        std::string(64, '0')),
                            "warning: recovery image was already written to the target; do not boot this "
                            "installation"},
                  .weight = image_bytes,
                  .device = "/dev/sdd"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the three steps as the driver runs them ---

TEST_F(UfsBootImages, TheThreeStepsFillTheirPhasesInOrder) {
  // Three images of 20000, 30000 and 50000 bytes from different seeds, so each LU's content shows
  // which image reached it.
  start(1);
  const std::string uboot_bytes = image_content('u');
  const std::string menu_bytes = image_content('m', 30000);
  const std::string recovery_bytes = image_content('r', 50000);
  BootImages images;
  images.target = ufs_target();
  images.uboot = uboot_build(uboot_bytes, sha256_of(uboot_bytes));
  images.boot_lu = BootLuChoice{"/dev/sdc", 2, 1};
  images.boot_menu =
      ImageRef{put_image("menu.img", menu_bytes), sha256_of(menu_bytes), Origin::local(files.str()), menu_bytes.size()};
  images.recovery = ImageRef{put_image("recovery.img", recovery_bytes), sha256_of(recovery_bytes),
                             Origin::local(files.str()), recovery_bytes.size()};
  images.recovery_lu = "/dev/sdd";
  const Options options = run_options(false);
  // The total is the sum of the three sizes, so the last progress value reaching exactly 1.0 shows
  // every phase added its full size.
  Progress progress(uboot_bytes.size() + menu_bytes.size() + recovery_bytes.size());

  const auto result = write_boot_images({options, sink}, progress, images);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(sink.lines_starting("installing "),
            (Lines{"installing u-boot v2026.01", "installing boot menu", "installing recovery"}));
  EXPECT_EQ(lu("/dev/sdc"), lu_with(uboot_bytes, 32768));
  EXPECT_EQ(lu("/dev/sda1"), lu_with(menu_bytes, 0));
  EXPECT_EQ(lu("/dev/sdd"), lu_with(recovery_bytes, 0));
  // 2 is LU B, the LU u-boot was written to.
  EXPECT_EQ(device->attribute(0x00), 2u);
  // The switch comes before the boot menu is written.
  const Lines lines = sink.lines();
  // find returns end() when the line is absent, which could never compare below the menu line. The
  // check therefore also fails when no switch happened.
  const auto switched = std::ranges::find(lines, "active UFS boot LU switched to B");
  EXPECT_LT(switched, std::ranges::find(lines, "installing boot menu"));
  // Progress must never go backwards across the three phases and must end at exactly 1.0.
  const auto values = sink.progress();
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::ranges::is_sorted(values));
  EXPECT_FLOAT_EQ(values.back(), 1.0f);
}

TEST_F(UfsBootImages, ADryRunNamesEveryWriteAndTouchesNothing) {
  start(1);
  BootImages images;
  images.target = ufs_target();
  images.uboot = uboot_build(image_content('u'), std::nullopt);
  images.boot_lu = BootLuChoice{"/dev/sdc", 2, 1};
  // No digests are given, and the contents are a few bytes only; a dry run opens neither file's
  // bytes for writing.
  images.boot_menu = ImageRef{put_image("menu.img", "menu"), std::nullopt, Origin::local(files.str()), 4};
  images.recovery = ImageRef{put_image("recovery.img", "recovery"), std::nullopt, Origin::local(files.str()), 8};
  images.recovery_lu = "/dev/sdd";
  const Options options = run_options(true);
  Progress progress(1u << 30);

  ASSERT_TRUE(write_boot_images({options, sink}, progress, images));

  EXPECT_EQ(sink.lines(),
            (Lines{"installing u-boot v2026.01",
                   "UFS target: writing u-boot to boot LU B (/dev/sdc), currently booting A",
                   fmt::format("[dry-run] write {} -> /dev/sdc @ offset 32768 B", images.uboot.image_url),
                   "[dry-run] would switch the active UFS boot LU to B", "installing boot menu",
                   fmt::format("[dry-run] write {} -> /dev/sda1 @ offset 0 B", images.boot_menu->location),
                   "installing recovery",
                   fmt::format("[dry-run] write {} -> /dev/sdd @ offset 0 B", images.recovery->location)}));
  // Nothing reaches any LU and the journal stays empty, yet the log names every write and the
  // switch, in phase order.
  for (const char* lu_device : {"/dev/sda1", "/dev/sdc", "/dev/sdd"})
    EXPECT_EQ(lu(lu_device), std::string(lu_bytes, lu_fill)) << lu_device;
  EXPECT_TRUE(device->journal().empty());
}

TEST_F(UfsBootImages, AFailedUbootStopsTheLaterImages) {
  start(1);
  const std::string bytes = image_content('u');
  BootImages images;
  images.target = ufs_target();
  // The published digest of 64 'b's cannot match, so u-boot fails verification after it is
  // written.
  images.uboot = uboot_build(bytes, std::string(64, 'b'));
  images.boot_lu = BootLuChoice{"/dev/sdc", 2, 1};
  images.boot_menu = ImageRef{put_image("menu.img", bytes), std::nullopt, Origin::local(files.str()), bytes.size()};
  images.recovery_lu = "/dev/sdd";
  // Recovery uses the same image as the boot menu; neither is reached.
  images.recovery = images.boot_menu;
  // Even with this set, the u-boot mismatch is the run's error: only the u-boot phase starts, and
  // both later targets stay all fill with attribute 0x00 still 1.
  images.mismatch_only_warns = true;
  const Options options = run_options(false);
  Progress progress(1u << 30);

  const auto result = write_boot_images({options, sink}, progress, images);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("sha256 mismatch for u-boot image: ")) << result.error();
  EXPECT_EQ(sink.lines_starting("installing "), Lines{"installing u-boot v2026.01"});
  EXPECT_EQ(lu("/dev/sda1"), std::string(lu_bytes, lu_fill));
  EXPECT_EQ(lu("/dev/sdd"), std::string(lu_bytes, lu_fill));
  EXPECT_EQ(device->attribute(0x00), 1u);
}

// eMMC and SD in dry-run: partition 1 at byte 0, and nothing else, even
// when a boot menu is named.
TEST_F(UfsBootImages, DryRunOnEmmcNamesOnlyTheLoaderPartition) {
  // No start call: device stays null, so TearDown checks only the tree, and the eMMC target uses
  // no simulated UFS state.
  BootImages images;
  images.target = StorageDevice{"/dev/mmcblk0", "EMMC", 8u << 30, 512, false, StorageKind::Emmc};
  images.uboot = uboot_build(image_content('u'), std::nullopt);
  // A boot menu is named but never written here: the expected log holds only u-boot's write to
  // partition 1 (/dev/mmcblk0p1).
  images.boot_menu = ImageRef{images.uboot.image_url, std::nullopt, Origin::local(files.str()), 1};
  const Options options = run_options(true);
  Progress progress(1u << 30);
  const auto result = write_boot_images({options, sink}, progress, images);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sink.lines(), (Lines{"installing u-boot v2026.01",
                                 fmt::format("[dry-run] write {} -> /dev/mmcblk0p1 @ offset 0 B",
                                             images.uboot.image_url)}));
  // A known u-boot size of 20000 bytes is the whole progress the dry run adds.
  EXPECT_EQ(progress.current(), image_bytes);

  // A manifest without the image's size: the phase weighs 64 MiB.
  images.uboot.size = 0;
  Progress unknown(1u << 30);
  ASSERT_TRUE(write_boot_images({options, sink}, unknown, images));
  EXPECT_EQ(unknown.current(), 64u << 20);
}

}  // namespace
}  // namespace brannix
