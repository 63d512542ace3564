#pragma once

// The Brannix One's panel through DRM/KMS: found by its driver name, held
// as DRM master, one dumb buffer as scan-out framebuffer (one byte of gray
// per pixel when the driver takes it, XRGB8888 otherwise), fed with the
// dirty rectangles of the gray frame.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brannix-ui/drm_system.hpp"
#include "brannix-ui/error.hpp"
#include "brannix-ui/frame.hpp"

namespace brannix::ui {

inline constexpr std::string_view expected_panel_driver = "brannix_one_display";

// A display mode as the kernel reports it (its drm_mode_modeinfo).
struct DisplayMode {
  std::uint32_t clock = 0;
  std::uint16_t hdisplay = 0;
  std::uint16_t hsync_start = 0;
  std::uint16_t hsync_end = 0;
  std::uint16_t htotal = 0;
  std::uint16_t hskew = 0;
  std::uint16_t vdisplay = 0;
  std::uint16_t vsync_start = 0;
  std::uint16_t vsync_end = 0;
  std::uint16_t vtotal = 0;
  std::uint16_t vscan = 0;
  std::uint32_t vrefresh = 0;
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  char name[32] = {};
};

struct DumbBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t length = 0;  // bytes, as the kernel returned it
  std::uint32_t pitch = 0;   // bytes per line, as the kernel returned it
  std::uint32_t handle = 0;
  std::uint32_t format = 0;  // fourcc: R8 or XRGB8888
};

// What is known about DRM_IOCTL_MODE_DIRTYFB on the device.
enum class DirtyFlush : std::uint8_t { Untried = 0, Supported = 1, Unsupported = 2 };

class Panel {
 public:
  Panel(Panel&& other) noexcept;
  Panel& operator=(Panel&& other) noexcept;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  // Closing the device is the only teardown; the kernel drops the rest.
  ~Panel();

  // (width, height) of the mode.
  [[nodiscard]] std::pair<std::uint16_t, std::uint16_t> size() const { return {mode_.hdisplay, mode_.vdisplay}; }
  [[nodiscard]] bool gray() const { return gray_; }
  [[nodiscard]] bool mode_set() const { return mode_set_; }
  [[nodiscard]] DirtyFlush dirty_flush() const { return dirty_flush_; }
  [[nodiscard]] const DumbBuffer& dumb_buffer() const { return dumb_buffer_; }
  [[nodiscard]] const DisplayMode& mode() const { return mode_; }
  [[nodiscard]] std::uint32_t crtc() const { return crtc_; }
  [[nodiscard]] std::uint32_t connector() const { return connector_; }
  [[nodiscard]] std::uint32_t framebuffer() const { return framebuffer_; }

 private:
  Panel(DrmSystem& system, int device) : system_(&system), device_(device) {}
  [[nodiscard]] Result<void> set_crtc();
  [[nodiscard]] Result<std::span<std::uint8_t>> map_buffer();

  friend struct PanelAccess;

  DrmSystem* system_;
  int device_ = -1;
  DumbBuffer dumb_buffer_;
  std::uint32_t crtc_ = 0;
  std::uint32_t connector_ = 0;
  std::uint32_t framebuffer_ = 0;
  DisplayMode mode_;
  bool gray_ = false;
  bool mode_set_ = false;
  DirtyFlush dirty_flush_ = DirtyFlush::Untried;
};

// The /dev/dri entries whose name is valid text starting with "card", as
// paths sorted byte by byte (card10 before card2).
[[nodiscard]] Result<std::vector<std::string>> drm_card_paths(DrmSystem& system);

// Opens `path` (any driver), or without one the /dev/dri card driven by
// "brannix_one_display".
[[nodiscard]] Result<Panel> open_panel(std::optional<std::string> path = std::nullopt);
[[nodiscard]] Result<Panel> open_panel(DrmSystem& system, std::optional<std::string> path);

// Copies `rect` of `frame` into the framebuffer and makes it visible.
[[nodiscard]] Result<void> present_dirty_rect(Panel& panel, const GrayFrame& frame, DirtyRect rect);

}  // namespace brannix::ui
