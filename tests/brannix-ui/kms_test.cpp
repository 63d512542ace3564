/*
 * Tests panel setup and presentation against FakeDrm. open_panel either searches the /dev/dri card
 * entries for the panel driver or takes a given path, waits for DRM master, picks a connector, a
 * CRTC and a mode, then allocates a dumb buffer as gray R8 or XRGB8888 and clears it to white
 * without lighting the panel. present_dirty_rect copies one rectangle of a gray frame into that
 * buffer. The first successful present sets the CRTC, and later ones send a dirty-rectangle flush,
 * or set the CRTC again when the flush is unsupported. PanelTest's TearDown fails any test after
 * which the fake recorded a misuse, and parameter tables cover the master wait, connector choice,
 * the format choice and rectangles that reach outside the frame.
 */
#include "brannix-ui/kms.hpp"

#include <algorithm>
#include <cstring>
#include <drm_fourcc.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_drm.hpp"

namespace brannix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake records the gray framebuffer under this code, while the panel's own DumbBuffer reports
// DRM_FORMAT_R8, and the format test checks both.
constexpr std::uint32_t gray_fourcc = fourcc_code('G', 'R', 'E', 'Y');

// Compares raw bytes over the size of the kernel struct, so it treats DisplayMode as having the
// kernel mode's layout.
bool same_mode(const ui::DisplayMode& mode, const drm_mode_modeinfo& kernel) {
  return std::memcmp(&mode, &kernel, sizeof kernel) == 0;
}

// Lists the bits per pixel of every dumb buffer the fake created, in creation order; for example
// {8, 32} means the gray buffer was tried first and XRGB made afterwards.
std::vector<std::uint32_t> dumb_bpps(const FakeCard& card) {
  std::vector<std::uint32_t> bpps;
  for (const FakeDumb& dumb : card.dumbs)
    bpps.push_back(dumb.bpp);
  return bpps;
}

// Every byte is 0xFF, which is white in R8 and also in the three colour bytes of XRGB.
bool all_white(const FakeDumb& dumb) {
  return std::all_of(dumb.memory.begin(), dumb.memory.end(), [](std::uint8_t b) { return b == 0xFF; });
}

class PanelTest : public ::testing::Test {
 protected:
  // The fake lists any misuse, such as a wrong call order, in violations, and every PanelTest must
  // end with that list empty.
  void TearDown() override { EXPECT_THAT(drm.violations, IsEmpty()); }

  // A Panel cannot be returned on failure, so the message is recorded first with ADD_FAILURE and
  // the process then aborts.
  ui::Panel open(const std::string& path) {
    auto panel = ui::open_panel(drm, path);
    if (!panel) {
      ADD_FAILURE() << panel.error().text;
      std::abort();
    }
    return std::move(*panel);
  }

  FakeDrm drm;
};

// card0 runs another driver, so it is opened, found wrong and closed without a master request.
// card1 carries the default panel driver and is opened a second time to keep. The render node and
// by-path are not card entries, and 256x144 is the fake's default mode.
TEST_F(PanelTest, SearchTakesTheCardDrivenByThePanelDriver) {
  drm.add_panel_card("card0").driver = "rockchip";
  drm.add_panel_card("card1");
  drm.add_entry("renderD128");
  drm.add_entry("by-path");

  auto panel = ui::open_panel(drm, std::nullopt);
  ASSERT_TRUE(panel) << panel.error().text;
  EXPECT_EQ(drm.card("card0").opens, 1);  // probed, closed again
  EXPECT_EQ(drm.card("card0").master_requests, 0);
  EXPECT_EQ(drm.card("card1").opens, 2);  // probed, then opened for good
  EXPECT_EQ(drm.open_handles(), 1u);
  EXPECT_EQ(panel->size(), std::make_pair(std::uint16_t{256}, std::uint16_t{144}));
}

// In byte order "card10" comes before "card2", so card10 is taken and card2 is never opened.
TEST_F(PanelTest, SearchOrderIsByteOrderOfThePaths) {
  drm.add_panel_card("card2");
  drm.add_panel_card("card10");

  auto panel = ui::open_panel(drm, std::nullopt);
  ASSERT_TRUE(panel) << panel.error().text;
  EXPECT_EQ(drm.card("card10").master_requests, 1);
  EXPECT_EQ(drm.card("card2").opens, 0);
}

// Three cards count as tried: card0 has the wrong driver, card1 fails to open and card2 fails the
// version query. The non-text name is neither opened nor counted, and every handle that was opened
// is closed again.
TEST_F(PanelTest, SearchWithoutAMatchNamesTheDriverAndTheCardsTried) {
  drm.add_panel_card("card0").driver = "rockchip";
  FakeCard& locked = drm.add_panel_card("card1");
  locked.open_error = EACCES;
  drm.add_panel_card("card2").version_error = EINVAL;
  drm.add_panel_card("card\xff");  // not text: neither tried nor counted
  drm.add_entry("renderD128");

  auto panel = ui::open_panel(drm, std::nullopt);
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "no /dev/dri/card* is driven by brannix_one_display (tried 3)");
  EXPECT_EQ(drm.card("card\xff").opens, 0);
  EXPECT_EQ(drm.open_handles(), 0u);
}

// A failure to list the directory is returned as is, keeping both its text and its errc kind.
TEST_F(PanelTest, ListingErrorIsReturnedUnchanged) {
  drm.list_error = ENOENT;
  auto panel = ui::open_panel(drm, std::nullopt);
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(panel.error().kind, std::errc::no_such_file_or_directory);
}

// An explicit path skips the driver check, so the rockchip card is accepted; a path that does not
// exist gives the open error.
TEST_F(PanelTest, ExplicitPathTakesAnyDriver) {
  drm.add_panel_card("card0").driver = "rockchip";
  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_TRUE(panel) << panel.error().text;

  auto missing = ui::open_panel(drm, "/dev/dri/card7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// The driver reads as the panel driver only on the first open, so the reopened card is checked
// again, and the mismatch names both drivers.
TEST_F(PanelTest, SearchedCardMustStillCarryThePanelDriverWhenReopened) {
  drm.add_panel_card("card0").driver_after_first_open = "simpledrm";
  auto panel = ui::open_panel(drm, std::nullopt);
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "/dev/dri/card0 is driven by simpledrm, expected brannix_one_display");
  EXPECT_EQ(drm.open_handles(), 0u);
}

// refusal is the errno the master request gets until free_at on the fake clock. opens counts every
// open of the card, and lines holds the kernel log lines expected.
struct MasterCase {
  const char* name;
  int refusal;
  std::chrono::milliseconds free_at;
  int opens;  // of the card, all told
  std::vector<std::string> lines;
  std::string error;  // empty: master is granted
};

void PrintTo(const MasterCase& c, std::ostream* out) {
  *out << c.name;
}

class MasterWaitTest : public PanelTest, public ::testing::WithParamInterface<MasterCase> {};

// On success the fake clock has moved exactly to free_at. On failure there were 150 sleeps, and
// the error kind is the refusal's errno.
TEST_P(MasterWaitTest, WaitsForMasterAndLogsTheWait) {
  const MasterCase& c = GetParam();
  FakeCard& card = drm.add_panel_card("card0");
  card.master_error = c.refusal;
  card.master_free_at = c.free_at;

  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  EXPECT_EQ(drm.kernel_lines, c.lines);
  EXPECT_EQ(card.opens, c.opens);
  if (c.error.empty()) {
    ASSERT_TRUE(panel) << panel.error().text;
    EXPECT_EQ(drm.open_handles(), 1u);
    EXPECT_EQ(drm.now, c.free_at);
    return;
  }
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, c.error);
  EXPECT_EQ(panel.error().kind, static_cast<std::errc>(c.refusal));
  EXPECT_EQ(drm.sleeps, 150);
  EXPECT_EQ(drm.open_handles(), 0u);
}

// The largest duration stands for a master that never becomes free.
const auto never = std::chrono::milliseconds::max();

// The numbers show 100 ms between retries, since 15000 ms over 150 sleeps is 100 ms each. EBUSY is
// retried on the same handle (1 open). EACCES and EPERM reopen every time: a refusal that lasts
// 1000 ms takes 1 + 10 = 11 opens, and one that never ends takes 1 + 150 = 151. The "granted
// after" line is logged only when master is granted.
INSTANTIATE_TEST_SUITE_P(
    Cases, MasterWaitTest,
    ::testing::Values(
        MasterCase{"at_once", EBUSY, std::chrono::milliseconds(0), 1, {}, ""},
        MasterCase{"busy_for_a_while",
                   EBUSY,
                   std::chrono::milliseconds(1500),
                   1,
                   {"panel          waiting for DRM master on /dev/dri/card0 (Device or resource busy (os error 16))",
                    "panel          DRM master granted after 1500ms"},
                   ""},
        // A refusal for permissions is retried on a fresh open each time.
        MasterCase{"denied_for_a_while",
                   EACCES,
                   std::chrono::milliseconds(1000),
                   11,
                   {"panel          waiting for DRM master on /dev/dri/card0 (Permission denied (os error 13))",
                    "panel          DRM master granted after 1000ms"},
                   ""},
        // The last retry comes 15 s after the start.
        MasterCase{"granted_in_the_last_retry",
                   EBUSY,
                   std::chrono::milliseconds(15000),
                   1,
                   {"panel          waiting for DRM master on /dev/dri/card0 (Device or resource busy (os error 16))",
                    "panel          DRM master granted after 15000ms"},
                   ""},
        MasterCase{"busy_for_good",
                   EBUSY,
                   never,
                   1,
                   {"panel          waiting for DRM master on /dev/dri/card0 (Device or resource busy (os error 16))"},
                   "/dev/dri/card0: no DRM master after 15000ms: Device or resource busy (os error 16)"},
        MasterCase{"not_permitted_for_good",
                   EPERM,
                   never,
                   151,
                   {"panel          waiting for DRM master on /dev/dri/card0 (Operation not permitted (os error 1))"},
                   "/dev/dri/card0: no DRM master after 15000ms: Operation not permitted (os error 1) (another "
                   "client held master at every open)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that does not know the master request is no panel and never
// becomes one: no wait, no wait line, the error's own kind. (Busy and
// refused devices still wait: the table above.)
TEST_F(PanelTest, ADeviceWithoutMasterFailsAtOnce) {
  // Each case pairs a master answer with the error text expected for it.
  struct Case {
    int answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ENOTTY, "/dev/dri/card0: no DRM master after 0ms: Inappropriate ioctl for device (os error 25)"},
      {ENODEV, "/dev/dri/card0: no DRM master after 0ms: No such device (os error 19)"},
  };
  // Each case uses a fresh FakeDrm so that its counters start at zero. Its violations are checked
  // here because TearDown only checks the fixture's own drm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeDrm fresh;
    FakeCard& card = fresh.add_panel_card("card0");
    card.master_error = c.answer;
    card.master_free_at = never;
    auto panel = ui::open_panel(fresh, "/dev/dri/card0");
    ASSERT_FALSE(panel);
    EXPECT_EQ(panel.error().text, c.error);
    EXPECT_EQ(panel.error().kind, static_cast<std::errc>(c.answer));
    EXPECT_EQ(fresh.sleeps, 0);
    EXPECT_EQ(card.master_requests, 1);
    EXPECT_EQ(card.opens, 1);
    EXPECT_THAT(fresh.kernel_lines, IsEmpty());
    EXPECT_EQ(fresh.open_handles(), 0u);
    EXPECT_THAT(fresh.violations, IsEmpty());
  }
}

// EACCES makes the wait reopen the card, and the card starts refusing to open with ENODEV. That
// open error is returned in place of the master error, and no handle is left open.
TEST_F(PanelTest, ReopenFailingDuringTheWaitIsReturned) {
  FakeCard& card = drm.add_panel_card("card0");
  card.master_error = EACCES;
  card.master_free_at = never;
  card.open_error = ENODEV;
  card.open_error_after = 3;

  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "No such device (os error 19)");
  EXPECT_EQ(drm.open_handles(), 0u);
}

// Opening the card again after the panel is dropped gets master at once, with no wait line logged,
// which shows the first panel gave master up when it was destroyed.
TEST_F(PanelTest, DroppingThePanelClosesTheDeviceAndFreesMaster) {
  drm.add_panel_card("card0");
  { ui::Panel panel = open("/dev/dri/card0"); }
  EXPECT_EQ(drm.open_handles(), 0u);
  ui::Panel again = open("/dev/dri/card0");
  EXPECT_THAT(drm.kernel_lines, IsEmpty());
}

// Connector 60 is disconnected and 61 cannot be read, so both are skipped. 62 is the first usable
// connector and its first mode is taken, not a larger one. The CRTC is the first one listed, 44.
TEST_F(PanelTest, FirstConnectedConnectorGivesItsFirstMode) {
  FakeCard& card = drm.add_card("card0");
  card.crtcs = {44, 45, 46};
  const drm_mode_modeinfo preferred = fake_mode(256, 144, 6100);
  card.connectors = {
      {60, connector_disconnected, {fake_mode(640, 480)}, 0},
      {61, connector_connected, {fake_mode(640, 480)}, EINVAL},  // cannot be read
      {62, connector_connected, {preferred, fake_mode(128, 72), fake_mode(512, 288)}, 0},
      {63, connector_connected, {fake_mode(320, 240)}, 0},
  };

  ui::Panel panel = open("/dev/dri/card0");
  EXPECT_EQ(panel.connector(), 62u);
  EXPECT_EQ(panel.crtc(), 44u);
  EXPECT_TRUE(same_mode(panel.mode(), preferred));
}

// Each case lists the card's connectors and CRTCs and the error open_panel must give for them.
struct ConnectorCase {
  const char* name;
  std::vector<FakeConnector> connectors;
  std::vector<std::uint32_t> crtcs;
  std::string error;
};

void PrintTo(const ConnectorCase& c, std::ostream* out) {
  *out << c.name;
}

class ConnectorErrorTest : public PanelTest, public ::testing::WithParamInterface<ConnectorCase> {};

// Each case must fail with its own text and leave no handle open.
TEST_P(ConnectorErrorTest, RefusesWithoutAUsableOutput) {
  FakeCard& card = drm.add_card("card0");
  card.connectors = GetParam().connectors;
  card.crtcs = GetParam().crtcs;
  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, GetParam().error);
  EXPECT_EQ(drm.open_handles(), 0u);
}

// The third case shows that the search stops at the first connected connector, even when it has no
// mode and a later one does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectorErrorTest,
    ::testing::Values(ConnectorCase{"none", {}, {41}, "no connected connector with a mode"},
                      ConnectorCase{"all_disconnected",
                                    {{60, connector_disconnected, {fake_mode(256, 144)}, 0}},
                                    {41},
                                    "no connected connector with a mode"},
                      // Later connectors are not looked at.
                      ConnectorCase{
                          "first_connected_has_no_mode",
                          {{60, connector_connected, {}, 0}, {61, connector_connected, {fake_mode(256, 144)}, 0}},
                          {41},
                          "no connected connector with a mode"},
                      ConnectorCase{"no_crtc", {{60, connector_connected, {fake_mode(256, 144)}, 0}}, {}, "no CRTC"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure to read the card's resources is returned as its OS error text.
TEST_F(PanelTest, ResourceErrorIsReturned) {
  drm.add_panel_card("card0").resources_error = EINVAL;
  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "Invalid argument (os error 22)");
}

// environment is the format variable's value, or nullopt when unset. gray_format says whether the
// card accepts a gray framebuffer, gray_zero_fb makes the fake answer with framebuffer id 0, and
// refused_bpp lists the dumb-buffer depths the fake refuses.
struct FormatCase {
  const char* name;
  std::optional<std::string> environment;
  bool gray_format = true;
  bool gray_zero_fb = false;
  std::vector<std::uint32_t> refused_bpp;
  bool gray;
  std::vector<std::uint32_t> dumbs_made;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name;
}

class FormatTest : public PanelTest, public ::testing::WithParamInterface<FormatCase> {};

// The pitch expectations, 256 + 64 and 1024 + 64 (256 pixels times 4 bytes), can only hold if the
// pitch is taken from the kernel's answer rather than computed from the width. No mapping is left
// open, and no CRTC is set before the first present.
TEST_P(FormatTest, ChoosesGrayOrFallsBackToXrgbAndClearsToWhite) {
  const FormatCase& c = GetParam();
  FakeCard& card = drm.add_panel_card("card0");
  card.gray_format = c.gray_format;
  card.gray_zero_fb = c.gray_zero_fb;
  card.refused_bpp = c.refused_bpp;
  drm.fb_format = c.environment;

  ui::Panel panel = open("/dev/dri/card0");
  EXPECT_EQ(panel.gray(), c.gray);
  EXPECT_EQ(dumb_bpps(card), c.dumbs_made);
  const ui::DumbBuffer& buffer = panel.dumb_buffer();
  EXPECT_EQ(buffer.format, c.gray ? DRM_FORMAT_R8 : DRM_FORMAT_XRGB8888);
  EXPECT_EQ(buffer.width, 256u);
  EXPECT_EQ(buffer.height, 144u);
  EXPECT_EQ(buffer.pitch, c.gray ? 256u + 64 : 1024u + 64);  // as the kernel chose it
  ASSERT_NE(panel.framebuffer(), 0u);
  EXPECT_EQ(card.framebuffers.back().format, c.gray ? gray_fourcc : DRM_FORMAT_XRGB8888);
  const FakeDumb& scanout = card.dumb_of(panel.framebuffer());
  EXPECT_EQ(buffer.handle, scanout.handle);
  EXPECT_EQ(buffer.length, scanout.size);
  EXPECT_TRUE(all_white(scanout));
  EXPECT_EQ(drm.active_mappings(), 0u);
  // The panel stays dark until the first present.
  EXPECT_FALSE(panel.mode_set());
  EXPECT_THAT(card.set_crtc_calls, IsEmpty());
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Untried);
}

// Only the value "xrgb", in any letter case, selects XRGB; a longer value, an empty one or one
// that is not text keeps gray. A gray framebuffer that is refused, comes back with id 0, or whose
// 8-bpp buffer is refused falls back to a 32-bpp buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    ::testing::Values(FormatCase{"unset", std::nullopt, true, false, {}, true, {8}},
                      FormatCase{"xrgb", "xrgb", true, false, {}, false, {32}},
                      FormatCase{"upper_case", "XRGB", true, false, {}, false, {32}},
                      FormatCase{"mixed_case", "xRgB", true, false, {}, false, {32}},
                      FormatCase{"longer_value", "xrgb8888", true, false, {}, true, {8}},
                      FormatCase{"empty_value", "", true, false, {}, true, {8}},
                      FormatCase{"not_text", "\xff\xfe", true, false, {}, true, {8}},
                      FormatCase{"gray_framebuffer_refused", std::nullopt, false, false, {}, false, {8, 32}},
                      FormatCase{"gray_framebuffer_id_zero", std::nullopt, true, true, {}, false, {8, 32}},
                      FormatCase{"gray_buffer_refused", std::nullopt, true, false, {8}, false, {32}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the fallback is reached, its errors are final: a framebuffer error (ENOMEM), and then, with
// both depths refused, the buffer error (EINVAL). No handle stays open after either failure.
TEST_F(PanelTest, FallbackErrorIsReturned) {
  FakeCard& card = drm.add_panel_card("card0");
  card.gray_format = false;
  card.addfb_error = ENOMEM;
  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "Cannot allocate memory (os error 12)");

  card.addfb_error = 0;
  card.refused_bpp = {8, 32};
  auto again = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Invalid argument (os error 22)");
  EXPECT_EQ(drm.open_handles(), 0u);
}

// A mapping failure while the new buffer is being cleared to white makes the whole open fail.
TEST_F(PanelTest, MappingErrorWhileClearingIsReturned) {
  drm.add_panel_card("card0").map_error = ENOMEM;
  auto panel = ui::open_panel(drm, "/dev/dri/card0");
  ASSERT_FALSE(panel);
  EXPECT_EQ(panel.error().text, "Cannot allocate memory (os error 12)");
}

// A frame whose every pixel differs from its neighbours and from white.
std::vector<std::uint8_t> pattern(std::size_t width, std::size_t height) {
  // Values taken mod 250 stay at or below 249, so no pixel can be mistaken for white 0xFF. For
  // example (1,0) is 7 and (0,1) is 13.
  std::vector<std::uint8_t> pixels(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x)
      pixels[y * width + x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 250);
  }
  return pixels;
}

// Wraps the pixels as a frame of the given size, by default the panel's 256x144.
ui::GrayFrame frame_of(const std::vector<std::uint8_t>& pixels, std::uint16_t width = 256, std::uint16_t height = 144) {
  return ui::GrayFrame{pixels, width, height};
}

// The rectangle is {x, y, width, height}, so columns 10 to 39 and rows 20 to 59 are copied. Every
// other byte of the buffer stays white, including the padding beyond 256 in each 320-byte line.
TEST_F(PanelTest, GrayPresentCopiesOnlyTheRectangleAlongThePitch) {
  FakeCard& card = drm.add_panel_card("card0");
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);
  const ui::DirtyRect rect{10, 20, 30, 40};

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), rect));

  const FakeDumb& dumb = card.dumb_of(panel.framebuffer());
  for (std::size_t offset = 0; offset < dumb.memory.size(); ++offset) {
    const std::size_t y = offset / dumb.pitch;
    const std::size_t x = offset % dumb.pitch;
    const bool inside = x >= 10 && x < 40 && y >= 20 && y < 60;
    ASSERT_EQ(dumb.memory[offset], inside ? pixels[y * 256 + x] : 0xFF) << "at " << x << "," << y;
  }
  EXPECT_EQ(drm.active_mappings(), 0u);
}

// In row 143, pixel 254 (value 0) becomes bytes 0,0,0,0 and pixel 255 (value 128) becomes
// 128,128,128,0, with the gray in the three low bytes and the top byte 0. The count of 8 shows
// that no value-200 pixel outside the rectangle was written.
TEST_F(PanelTest, XrgbPresentWritesGrayIntoTheThreeLowBytes) {
  FakeCard& card = drm.add_panel_card("card0");
  drm.fb_format = "xrgb";
  ui::Panel panel = open("/dev/dri/card0");
  std::vector<std::uint8_t> pixels(256 * 144, 200);
  pixels[143 * 256 + 254] = 0;
  pixels[143 * 256 + 255] = 128;

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {254, 143, 2, 1}));

  const FakeDumb& dumb = card.dumb_of(panel.framebuffer());
  const std::size_t at = std::size_t{143} * dumb.pitch + 4 * 254;
  EXPECT_THAT(std::vector<std::uint8_t>(dumb.memory.begin() + at, dumb.memory.begin() + at + 8),
              ElementsAre(0, 0, 0, 0, 128, 128, 128, 0));
  const auto written = std::count_if(dumb.memory.begin(), dumb.memory.end(), [](auto b) { return b != 0xFF; });
  EXPECT_EQ(written, 8);
}

// CRTC 41 and connector 51 are the fake panel card's defaults. The dirty clip holds corners rather
// than sizes: {3, 4, 5, 6} becomes (3,4)–(8,10). The first present sets the CRTC without sending
// any flush.
TEST_F(PanelTest, FirstPresentSetsTheCrtcAndLaterOnesFlushTheRectangle) {
  FakeCard& card = drm.add_panel_card("card0");
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 256, 144}));
  ASSERT_EQ(card.set_crtc_calls.size(), 1u);
  const SetCrtcCall& set = card.set_crtc_calls[0];
  EXPECT_EQ(set.crtc, 41u);
  EXPECT_EQ(set.framebuffer, panel.framebuffer());
  EXPECT_THAT(set.connectors, ElementsAre(51u));
  EXPECT_EQ(set.x, 0u);
  EXPECT_EQ(set.y, 0u);
  EXPECT_TRUE(same_mode(panel.mode(), set.mode));
  EXPECT_EQ(card.dirty_requests, 0);
  EXPECT_TRUE(panel.mode_set());

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {3, 4, 5, 6}));
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);
  ASSERT_EQ(card.dirty_calls.size(), 1u);
  EXPECT_EQ(card.dirty_calls[0].framebuffer, panel.framebuffer());
  EXPECT_EQ(card.dirty_calls[0].flags, 0u);
  ASSERT_EQ(card.dirty_calls[0].clips.size(), 1u);
  const drm_clip_rect& clip = card.dirty_calls[0].clips[0];
  EXPECT_EQ(std::vector<int>({clip.x1, clip.y1, clip.x2, clip.y2}), std::vector<int>({3, 4, 8, 10}));
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Supported);

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 256, 144}));
  ASSERT_EQ(card.dirty_calls.size(), 2u);
  EXPECT_EQ(card.dirty_calls[1].clips[0].x2, 256);
  EXPECT_EQ(card.dirty_calls[1].clips[0].y2, 144);
}

// An empty rectangle copies nothing but still lights the panel on the first present. Later, a
// rectangle that is zero wide or zero high does nothing at all: no mapping, no mode set and no
// flush.
TEST_F(PanelTest, EmptyRectangleLightsThePanelOnceAndIsIgnoredAfterwards) {
  FakeCard& card = drm.add_panel_card("card0");
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 0, 0}));
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);
  EXPECT_TRUE(all_white(card.dumb_of(panel.framebuffer())));

  const int maps = card.map_requests;
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {5, 5, 0, 9}));
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {5, 5, 9, 0}));
  EXPECT_EQ(card.map_requests, maps);
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);
  EXPECT_EQ(card.dirty_requests, 0);
}

// Parameterised over the two errnos that mark the flush as unsupported.
class UnsupportedFlushTest : public PanelTest, public ::testing::WithParamInterface<int> {};

// The first failed flush is answered by setting the CRTC instead and marks the flush Unsupported
// for good. Each later present sets the CRTC without sending another dirty request.
TEST_P(UnsupportedFlushTest, FallsBackToSettingTheCrtcForGood) {
  FakeCard& card = drm.add_panel_card("card0");
  card.dirty_error = GetParam();
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 256, 144}));
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {1, 1, 2, 2}));
  EXPECT_EQ(card.dirty_requests, 1);
  EXPECT_EQ(card.set_crtc_calls.size(), 2u);
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Unsupported);

  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {1, 1, 2, 2}));
  EXPECT_EQ(card.dirty_requests, 1);
  EXPECT_EQ(card.set_crtc_calls.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Errors, UnsupportedFlushTest, ::testing::Values(ENOSYS, EOPNOTSUPP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == ENOSYS ? "ENOSYS" : "EOPNOTSUPP");
                         });

// Any other flush error is returned and leaves the state at Untried, so the next present tries the
// flush again. Once a flush has worked, even ENOSYS is only returned and no longer triggers the
// CRTC fallback.
TEST_F(PanelTest, OtherFlushFailureIsReturnedAndTriedAgain) {
  FakeCard& card = drm.add_panel_card("card0");
  card.dirty_error = EIO;
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 256, 144}));

  auto failed = ui::present_dirty_rect(panel, frame_of(pixels), {1, 1, 2, 2});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Input/output error (os error 5)");
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Untried);
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);

  card.dirty_error = 0;
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {1, 1, 2, 2}));
  EXPECT_EQ(card.dirty_requests, 2);
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Supported);

  // Once a flush worked, even "not supported" is only reported.
  card.dirty_error = ENOSYS;
  auto later = ui::present_dirty_rect(panel, frame_of(pixels), {1, 1, 2, 2});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, std::errc::function_not_supported);
  EXPECT_EQ(panel.dirty_flush(), ui::DirtyFlush::Supported);
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);
}

// A failed mode set is returned and leaves mode_set false. The next present, even with an empty
// rectangle, tries the mode set again and sets the CRTC only once.
TEST_F(PanelTest, FailedModeSetIsReturnedAndTriedAgain) {
  FakeCard& card = drm.add_panel_card("card0");
  card.setcrtc_error = EINVAL;
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);

  auto failed = ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 8, 8});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Invalid argument (os error 22)");
  EXPECT_FALSE(panel.mode_set());
  // The pixels are in the framebuffer even though it is not shown yet.
  EXPECT_EQ(card.dumb_of(panel.framebuffer()).memory[1], pixels[1]);

  card.setcrtc_error = 0;
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 0, 0}));
  EXPECT_TRUE(panel.mode_set());
  EXPECT_EQ(card.set_crtc_calls.size(), 1u);
}

// The frame's size must match the panel's exactly before anything is copied.
TEST_F(PanelTest, FrameOfAnotherSizeIsRefused) {
  drm.add_panel_card("card0");
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(255, 144);
  auto presented = ui::present_dirty_rect(panel, frame_of(pixels, 255, 144), {0, 0, 1, 1});
  ASSERT_FALSE(presented);
  EXPECT_EQ(presented.error().text, "frame is 255x144, panel is 256x144");
}

// frame_bytes sets the length of the pixel data, and reported_size overrides the buffer size the
// fake reports for the dumb buffer.
struct OutsideCase {
  const char* name;
  ui::DirtyRect rect;
  std::size_t frame_bytes = 256 * 144;
  std::optional<std::uint64_t> reported_size;
  std::string error;
};

void PrintTo(const OutsideCase& c, std::ostream* out) {
  *out << c.name;
}

class OutsideRectTest : public PanelTest, public ::testing::WithParamInterface<OutsideCase> {};

// Each refusal comes before any mapping, any write to the buffer or any mode set, and has the kind
// invalid_argument.
TEST_P(OutsideRectTest, IsRefusedBeforeAnyCopy) {
  const OutsideCase& c = GetParam();
  FakeCard& card = drm.add_panel_card("card0");
  card.reported_size = c.reported_size;
  ui::Panel panel = open("/dev/dri/card0");
  const int maps = card.map_requests;
  const std::vector<std::uint8_t> before = card.dumb_of(panel.framebuffer()).memory;
  std::vector<std::uint8_t> pixels(c.frame_bytes, 0);

  auto presented = ui::present_dirty_rect(panel, frame_of(pixels), c.rect);
  ASSERT_FALSE(presented);
  EXPECT_EQ(presented.error().text, c.error);
  EXPECT_EQ(presented.error().kind, std::errc::invalid_argument);
  EXPECT_EQ(card.map_requests, maps);
  EXPECT_TRUE(card.dumb_of(panel.framebuffer()).memory == before);
  EXPECT_THAT(card.set_crtc_calls, IsEmpty());
}

// The worked numbers: 250 + 7 = 257 > 256, and 140 + 5 = 145 > 144. 65535 + 65535 does not fit in
// 16 bits and must still be refused. An empty rectangle at x 300 is outside the frame. 256 x 143 =
// 36608 bytes, less than 36864. In the last case the buffer holds 320 x 110 = 35200 bytes, 110
// lines, but rows 100 to 119 need 120.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideRectTest,
    ::testing::Values(OutsideCase{"past_the_right_edge",
                                  {250, 0, 7, 1},
                                  256 * 144,
                                  std::nullopt,
                                  "dirty rectangle 7x1 at (250, 0) reaches outside the 256x144 frame"},
                      OutsideCase{"past_the_bottom",
                                  {0, 140, 1, 5},
                                  256 * 144,
                                  std::nullopt,
                                  "dirty rectangle 1x5 at (0, 140) reaches outside the 256x144 frame"},
                      OutsideCase{"sum_beyond_sixteen_bits",
                                  {65535, 65535, 65535, 65535},
                                  256 * 144,
                                  std::nullopt,
                                  "dirty rectangle 65535x65535 at (65535, 65535) reaches outside the 256x144 frame"},
                      OutsideCase{"empty_but_outside",
                                  {300, 0, 0, 0},
                                  256 * 144,
                                  std::nullopt,
                                  "dirty rectangle 0x0 at (300, 0) reaches outside the 256x144 frame"},
                      OutsideCase{"frame_shorter_than_its_size",
                                  {0, 0, 1, 1},
                                  256 * 143,
                                  std::nullopt,
                                  "frame holds 36608 bytes, 256x144 needs 36864"},
                      // A driver that reports fewer bytes than its lines need.
                      OutsideCase{
                          "past_the_buffer",
                          {0, 100, 10, 20},
                          256 * 144,
                          std::uint64_t{320 * 110},
                          "dirty rectangle 10x20 at (0, 100) reaches outside the framebuffer (320 bytes per line, "
                          "35200 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the same short buffer, rows 100 to 109 stay within its 110 lines, so the rectangle is
// copied, and its last byte lands at 109 x 320 + 255.
TEST_F(PanelTest, RectangleInsideAShortBufferIsCopied) {
  FakeCard& card = drm.add_panel_card("card0");
  card.reported_size = 320 * 110;
  ui::Panel panel = open("/dev/dri/card0");
  const auto pixels = pattern(256, 144);
  ASSERT_TRUE(ui::present_dirty_rect(panel, frame_of(pixels), {0, 100, 256, 10}));
  EXPECT_EQ(card.dumb_of(panel.framebuffer()).memory[109 * 320 + 255], pixels[109 * 256 + 255]);
}

// A mapping failure at present time is returned, and the panel is not lit.
TEST_F(PanelTest, MappingErrorWhilePresentingIsReturned) {
  FakeCard& card = drm.add_panel_card("card0");
  ui::Panel panel = open("/dev/dri/card0");
  card.map_error = EFAULT;
  const auto pixels = pattern(256, 144);
  auto presented = ui::present_dirty_rect(panel, frame_of(pixels), {0, 0, 1, 1});
  ASSERT_FALSE(presented);
  EXPECT_EQ(presented.error().text, "Bad address (os error 14)");
  EXPECT_FALSE(panel.mode_set());
}

// Only entries whose names are text and begin with "card" are listed, sorted by bytes, so card10
// comes before card2; render and control nodes are left out.
TEST_F(PanelTest, CardPathsListOnlyTextCardEntriesSorted) {
  drm.add_panel_card("card2");
  drm.add_panel_card("card10");
  drm.add_panel_card("card\xff");
  drm.add_entry("renderD128");
  drm.add_entry("controlD64");
  auto paths = ui::drm_card_paths(drm);
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre("/dev/dri/card10", "/dev/dri/card2"));
}

}  // namespace
}  // namespace brannix::test
