/*
 * Opens the panel's DRM device and pushes gray frames to it. open_panel uses the given path or
 * finds the card whose driver matches expected_panel_driver, and becomes DRM master on it. It
 * takes the first connected connector with a mode and the first CRTC, then allocates one dumb
 * scanout buffer and fills it white. That buffer is 8-bit gray unless the environment asks for
 * XRGB or the driver refuses gray. present_dirty_rect checks the frame and rectangle, copies the
 * rectangle into the mapped buffer, and then shows it. The first call sets the CRTC; later calls
 * flush with DIRTYFB, or fall back to a full mode set when the driver cannot flush.
 */
#include "brannix-ui/kms.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>

#include <fmt/format.h>

#include "text_check.hpp"

namespace brannix::ui {
namespace {

// The panel driver's own one-byte gray code.
constexpr std::uint32_t panel_gray_fourcc = fourcc_code('G', 'R', 'E', 'Y');
// Master is given up once more than this many whole seconds have passed.
constexpr std::chrono::seconds master_wait_limit{14};
// Pause between master attempts, so a client holding master is asked about ten times a second.
constexpr std::chrono::milliseconds master_retry_interval{100};
// The kernel-log source column: "panel" padded to 15 characters.
constexpr std::string_view log_source = "panel          ";
// The kernel's connector_status_connected, reported in `connection`.
constexpr std::uint32_t connector_connected = 1;

// The sizes must agree, yet the fields are still copied one by one in from_kernel and to_kernel.
static_assert(sizeof(DisplayMode) == sizeof(drm_mode_modeinfo));

// Kernel requests carry user-space addresses as 64-bit integers.
std::uint64_t user_pointer(const void* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Truncates toward zero: 1999999 ns gives 1 ms.
long long whole_milliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

DisplayMode from_kernel(const drm_mode_modeinfo& mode) {
  DisplayMode out;
  out.clock = mode.clock;
  out.hdisplay = mode.hdisplay;
  out.hsync_start = mode.hsync_start;
  out.hsync_end = mode.hsync_end;
  out.htotal = mode.htotal;
  out.hskew = mode.hskew;
  out.vdisplay = mode.vdisplay;
  out.vsync_start = mode.vsync_start;
  out.vsync_end = mode.vsync_end;
  out.vtotal = mode.vtotal;
  out.vscan = mode.vscan;
  out.vrefresh = mode.vrefresh;
  out.flags = mode.flags;
  out.type = mode.type;
  std::memcpy(out.name, mode.name, sizeof out.name);
  return out;
}

// Zero-initialised, so any kernel field not listed below stays zero.
drm_mode_modeinfo to_kernel(const DisplayMode& mode) {
  drm_mode_modeinfo out{};
  out.clock = mode.clock;
  out.hdisplay = mode.hdisplay;
  out.hsync_start = mode.hsync_start;
  out.hsync_end = mode.hsync_end;
  out.htotal = mode.htotal;
  out.hskew = mode.hskew;
  out.vdisplay = mode.vdisplay;
  out.vsync_start = mode.vsync_start;
  out.vsync_end = mode.vsync_end;
  out.vtotal = mode.vtotal;
  out.vscan = mode.vscan;
  out.vrefresh = mode.vrefresh;
  out.flags = mode.flags;
  out.type = mode.type;
  std::memcpy(out.name, mode.name, sizeof out.name);
  return out;
}

// A device handle that is closed unless it is handed on.
class DeviceHandle {
 public:
  // Takes over `handle`; -1 means no handle.
  DeviceHandle(DrmSystem& system, int handle) : system_(system), handle_(handle) {}
  ~DeviceHandle() { reset(-1); }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  [[nodiscard]] int get() const { return handle_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the handle.
  [[nodiscard]] int release() { return std::exchange(handle_, -1); }
  // Closes the current handle, if any, before keeping the new one.
  void reset(int handle) {
    if (handle_ >= 0)
      system_.close_device(handle_);
    handle_ = handle;
  }

 private:
  DrmSystem& system_;
  int handle_;
};

// The driver name, asked for in two steps: its length, then its bytes.
Result<std::string> driver_name(DrmSystem& system, int handle) {
  // The first call passes name_len 0 and no buffer, so the kernel only reports the length.
  drm_version sizes{};
  if (int error = system.ioctl(handle, DRM_IOCTL_VERSION, &sizes))
    return fail(os_error(error));
  std::string name(sizes.name_len, '\0');
  drm_version version{};
  version.name_len = name.size();
  version.name = name.data();
  if (int error = system.ioctl(handle, DRM_IOCTL_VERSION, &version))
    return fail(os_error(error));
  // The second reply may report another length; the name is cut to the smaller of it and the
  // buffer.
  name.resize(std::min<std::size_t>(version.name_len, name.size()));
  return name;
}

Result<std::string> find_panel_card(DrmSystem& system) {
  auto cards = drm_card_paths(system);
  if (!cards)
    return fail(cards.error());
  // Cards that fail to open or to report a name are skipped; each probe handle is closed at the
  // end of its iteration, the matching one included.
  for (const std::string& path : *cards) {
    auto opened = system.open_device(path);
    if (!opened)
      continue;
    DeviceHandle probe(system, *opened);
    auto name = driver_name(system, probe.get());
    if (name && *name == expected_panel_driver)
      return path;
  }
  return fail(
      other_error(fmt::format("no /dev/dri/card* is driven by {} (tried {})", expected_panel_driver, cards->size())));
}

// Opens `path` and becomes DRM master on it, waiting up to 15 s for a
// client that holds it; a refusal for permissions is retried on a fresh
// open, since the kernel decides that at open time. A device that does not
// know the request (ENOTTY, ENODEV) is no panel however long one waits.
Result<int> open_as_master(DrmSystem& system, const std::string& path) {
  // Taken before the first open, so the wait counts from the first attempt.
  const auto start = system.monotonic_now();
  auto opened = system.open_device(path);
  if (!opened)
    return fail(opened.error());
  DeviceHandle device(system, *opened);
  int error = system.ioctl(device.get(), DRM_IOCTL_SET_MASTER, nullptr);
  if (error == 0)
    return device.release();

  bool first_failure = true;
  for (;;) {
    // Permission refusals get a fresh open below; any other error retries on the same handle.
    const bool denied = error == EACCES || error == EPERM;
    const bool never_master = error == ENOTTY || error == ENODEV;
    const auto elapsed = system.monotonic_now() - start;
    // Whole seconds are compared: 14.9 s casts to 14 and retries, 15.0 s casts to 15 and fails.
    if (never_master || std::chrono::duration_cast<std::chrono::seconds>(elapsed) > master_wait_limit) {
      return fail(
          Error{static_cast<std::errc>(error),
                fmt::format("{}: no DRM master after {}ms: {}{}", path, whole_milliseconds(elapsed),
                            os_error_text(error), denied ? " (another client held master at every open)" : "")});
    }
    // Only the first refusal is logged, not every retry.
    if (first_failure) {
      system.kernel_log(fmt::format("{}waiting for DRM master on {} ({})", log_source, path, os_error_text(error)));
      first_failure = false;
    }
    system.sleep_for(master_retry_interval);
    if (denied) {
      auto again = system.open_device(path);
      if (!again)
        return fail(again.error());
      device.reset(*again);
    }
    error = system.ioctl(device.get(), DRM_IOCTL_SET_MASTER, nullptr);
    if (error == 0)
      break;
  }
  // Reached only after at least one refusal; an immediate grant returned earlier without logging.
  system.kernel_log(
      fmt::format("{}DRM master granted after {}ms", log_source, whole_milliseconds(system.monotonic_now() - start)));
  return device.release();
}

struct Resources {
  std::vector<std::uint32_t> crtcs;
  std::vector<std::uint32_t> connectors;
};

// The kernel fills an array only as far as the caller's count reaches:
// ask for the counts, then again with room, until the room suffices.
Result<Resources> read_resources(DrmSystem& system, int handle) {
  Resources resources;
  for (;;) {
    drm_mode_card_res request{};
    // The first pass sends empty vectors, so the counts are zero and the kernel only reports how
    // many there are. If the counts grow between calls, fits is false and the loop asks again with
    // the new sizes.
    request.count_crtcs = static_cast<std::uint32_t>(resources.crtcs.size());
    request.crtc_id_ptr = user_pointer(resources.crtcs.data());
    request.count_connectors = static_cast<std::uint32_t>(resources.connectors.size());
    request.connector_id_ptr = user_pointer(resources.connectors.data());
    if (int error = system.ioctl(handle, DRM_IOCTL_MODE_GETRESOURCES, &request))
      return fail(os_error(error));
    const bool fits =
        request.count_crtcs <= resources.crtcs.size() && request.count_connectors <= resources.connectors.size();
    // Also shrinks the vectors to the counts the kernel filled when they fit.
    resources.crtcs.resize(request.count_crtcs);
    resources.connectors.resize(request.count_connectors);
    if (fits)
      return resources;
  }
}

struct ConnectorState {
  bool connected = false;
  std::vector<drm_mode_modeinfo> modes;
};

// The connector as the kernel last probed it. Room for at least one mode
// is always offered: a count of zero would make the kernel probe again.
std::optional<ConnectorState> read_connector(DrmSystem& system, int handle, std::uint32_t id) {
  // Starts with one slot; if the kernel reports 3 modes, the vector grows to 3 and the next pass
  // fits.
  std::vector<drm_mode_modeinfo> modes(1);
  for (;;) {
    drm_mode_get_connector request{};
    request.connector_id = id;
    request.count_modes = static_cast<std::uint32_t>(modes.size());
    request.modes_ptr = user_pointer(modes.data());
    if (system.ioctl(handle, DRM_IOCTL_MODE_GETCONNECTOR, &request) != 0)
      return std::nullopt;
    if (request.count_modes <= modes.size()) {
      modes.resize(request.count_modes);
      // Any connection status other than connector_connected counts as not connected.
      return ConnectorState{request.connection == connector_connected, std::move(modes)};
    }
    modes.resize(request.count_modes);
  }
}

// The kernel chooses the size, pitch and handle; `format` is only recorded in the DumbBuffer.
Result<DumbBuffer> create_dumb(DrmSystem& system, int handle, std::uint32_t width, std::uint32_t height,
                               std::uint32_t bpp, std::uint32_t format) {
  drm_mode_create_dumb request{};
  request.width = width;
  request.height = height;
  request.bpp = bpp;
  if (int error = system.ioctl(handle, DRM_IOCTL_MODE_CREATE_DUMB, &request))
    return fail(os_error(error));
  return DumbBuffer{width, height, request.size, request.pitch, request.handle, format};
}

struct Scanout {
  DumbBuffer buffer;
  std::uint32_t framebuffer = 0;
};

// Any failure gives nothing, which makes the caller fall back to XRGB; a zero fb_id counts as
// failure too.
std::optional<Scanout> try_gray_scanout(DrmSystem& system, int handle, std::uint32_t width, std::uint32_t height) {
  auto buffer = create_dumb(system, handle, width, height, 8, DRM_FORMAT_R8);
  if (!buffer)
    return std::nullopt;
  drm_mode_fb_cmd2 request{};
  request.width = width;
  request.height = height;
  // The buffer records DRM_FORMAT_R8, but the framebuffer is registered with the driver's own gray
  // code.
  request.pixel_format = panel_gray_fourcc;
  request.handles[0] = buffer->handle;
  request.pitches[0] = buffer->pitch;
  if (system.ioctl(handle, DRM_IOCTL_MODE_ADDFB2, &request) != 0 || request.fb_id == 0)
    return std::nullopt;
  return Scanout{*buffer, request.fb_id};
}

Result<Scanout> xrgb_scanout(DrmSystem& system, int handle, std::uint32_t width, std::uint32_t height) {
  auto buffer = create_dumb(system, handle, width, height, 32, DRM_FORMAT_XRGB8888);
  if (!buffer)
    return fail(buffer.error());
  // The legacy ADDFB request names its format by 32 bits per pixel and depth 24 instead of a
  // fourcc.
  drm_mode_fb_cmd request{};
  request.width = width;
  request.height = height;
  request.pitch = buffer->pitch;
  request.bpp = 32;
  request.depth = 24;
  request.handle = buffer->handle;
  if (int error = system.ioctl(handle, DRM_IOCTL_MODE_ADDFB, &request))
    return fail(os_error(error));
  return Scanout{*buffer, request.fb_id};
}

// Case-insensitive: "XRGB" or "Xrgb" skip the gray attempt; any other value, or no variable,
// leaves it on.
bool gray_refused_by_environment(DrmSystem& system) {
  auto value = system.environment("BRANNIX_FB_FORMAT");
  return value && equals_ignore_ascii_case(*value, "xrgb");
}

Error rect_error(std::string text) {
  return Error{std::errc::invalid_argument, std::move(text)};
}

}  // namespace

struct PanelAccess {
  static Result<Panel> open(DrmSystem& system, std::optional<std::string> path) {
    // A searched path has its driver checked again after opening; a path given by the caller is
    // accepted with any driver.
    const bool searched = !path.has_value();
    if (searched) {
      auto found = find_panel_card(system);
      if (!found)
        return fail(found.error());
      path = std::move(*found);
    }
    auto handle = open_as_master(system, *path);
    if (!handle)
      return fail(handle.error());
    // The Panel owns the handle from here on, so every later failure return closes it through
    // Panel's destructor.
    Panel panel(system, *handle);
    const int device = panel.device_;

    auto name = driver_name(system, device);
    if (!name)
      return fail(name.error());
    if (searched && *name != expected_panel_driver)
      return fail(other_error(fmt::format("{} is driven by {}, expected {}", *path, *name, expected_panel_driver)));

    auto resources = read_resources(system, device);
    if (!resources)
      return fail(resources.error());
    // The first connected connector wins, and its first mode is used.
    std::optional<ConnectorState> chosen;
    for (std::uint32_t id : resources->connectors) {
      auto connector = read_connector(system, device, id);
      if (connector && connector->connected) {
        chosen = std::move(connector);
        panel.connector_ = id;
        break;
      }
    }
    if (!chosen || chosen->modes.empty())
      return fail(other_error("no connected connector with a mode"));
    panel.mode_ = from_kernel(chosen->modes.front());
    if (resources->crtcs.empty())
      return fail(other_error("no CRTC"));
    // The first CRTC the kernel listed is used.
    panel.crtc_ = resources->crtcs.front();

    const std::uint32_t width = panel.mode_.hdisplay;
    const std::uint32_t height = panel.mode_.vdisplay;
    std::optional<Scanout> scanout;
    if (!gray_refused_by_environment(system))
      scanout = try_gray_scanout(system, device, width, height);
    // present writes 1 byte per pixel when this is set and 4 otherwise.
    panel.gray_ = scanout.has_value();
    if (!scanout) {
      auto fallback = xrgb_scanout(system, device, width, height);
      if (!fallback)
        return fail(fallback.error());
      scanout = *fallback;
    }
    panel.dumb_buffer_ = scanout->buffer;
    panel.framebuffer_ = scanout->framebuffer;

    // White in both formats, the X byte included.
    auto mapping = panel.map_buffer();
    if (!mapping)
      return fail(mapping.error());
    // 0xFF covers the buffer's whole length, the padding at the end of each line included.
    std::fill(mapping->begin(), mapping->end(), std::uint8_t{0xFF});
    system.unmap(*mapping);
    return panel;
  }

  static Result<void> present(Panel& panel, const GrayFrame& frame, DirtyRect rect) {
    const bool empty = rect.width == 0 || rect.height == 0;
    // An empty rectangle is skipped only once the mode is set; before that it still goes on to
    // light the panel.
    if (empty && panel.mode_set_)
      return {};
    const auto [width, height] = panel.size();
    if (frame.width != width || frame.height != height)
      return fail(other_error(fmt::format("frame is {}x{}, panel is {}x{}", frame.width, frame.height, width, height)));

    // Refused before anything is copied.
    const std::size_t frame_bytes = std::size_t{frame.width} * frame.height;
    // For a 256x144 frame this needs 36864 bytes.
    if (frame.pixels.size() < frame_bytes)
      return fail(rect_error(fmt::format("frame holds {} bytes, {}x{} needs {}", frame.pixels.size(), frame.width,
                                         frame.height, frame_bytes)));
    // The sums are taken in 32 bits: x 200 with width 56 ends at 256 and fits a 256-wide frame,
    // while width 57 is refused.
    const std::uint32_t right = std::uint32_t{rect.x} + rect.width;
    const std::uint32_t bottom = std::uint32_t{rect.y} + rect.height;
    if (right > frame.width || bottom > frame.height)
      return fail(rect_error(fmt::format("dirty rectangle {}x{} at ({}, {}) reaches outside the {}x{} frame",
                                         rect.width, rect.height, rect.x, rect.y, frame.width, frame.height)));
    const std::uint64_t pixel_bytes = panel.gray_ ? 1 : 4;
    const DumbBuffer& buffer = panel.dumb_buffer_;
    if (!empty) {
      // In XRGB a rectangle ending at column 256 needs 1024 bytes of each line, and its last row
      // ends at (bottom - 1) * pitch + line_end, which must lie within the buffer. The check is
      // skipped for an empty rectangle, where bottom - 1 could wrap.
      const std::uint64_t line_end = pixel_bytes * right;
      const std::uint64_t last_byte = std::uint64_t{bottom - 1} * buffer.pitch + line_end;
      if (line_end > buffer.pitch || last_byte > buffer.length)
        return fail(rect_error(fmt::format(
            "dirty rectangle {}x{} at ({}, {}) reaches outside the framebuffer ({} bytes per line, {} bytes)",
            rect.width, rect.height, rect.x, rect.y, buffer.pitch, buffer.length)));
    }

    auto mapping = panel.map_buffer();
    if (!mapping)
      return fail(mapping.error());
    if (!empty) {
      for (std::uint32_t row = rect.y; row < bottom; ++row) {
        const std::uint8_t* source = frame.pixels.data() + std::size_t{row} * frame.width + rect.x;
        // Target rows lie pitch bytes apart, which can be more than the width times the bytes per
        // pixel.
        std::uint8_t* target = mapping->data() + std::size_t{row} * buffer.pitch + pixel_bytes * rect.x;
        if (panel.gray_) {
          std::memcpy(target, source, rect.width);
          continue;
        }
        // Each gray byte is repeated into all three colour bytes, and the X byte is set to zero.
        for (std::size_t i = 0; i < rect.width; ++i) {
          // The little-endian word 0x00gggggg.
          target[4 * i + 0] = source[i];
          target[4 * i + 1] = source[i];
          target[4 * i + 2] = source[i];
          target[4 * i + 3] = 0;
        }
      }
    }
    // The mapping is released before the kernel is asked to scan out.
    panel.system_->unmap(*mapping);

    // The first present lights the panel; no flush is needed with it.
    if (!panel.mode_set_) {
      // On failure mode_set_ stays false, so the next present tries the mode set again.
      auto set = panel.set_crtc();
      if (set)
        panel.mode_set_ = true;
      return set;
    }
    // Once DIRTYFB is known to be unsupported, every present does a full mode set.
    if (panel.dirty_flush_ == DirtyFlush::Unsupported)
      return panel.set_crtc();

    drm_clip_rect clip{};
    clip.x1 = rect.x;
    clip.y1 = rect.y;
    // right and bottom are exclusive ends, cast to the clip's unsigned short fields.
    clip.x2 = static_cast<unsigned short>(right);
    clip.y2 = static_cast<unsigned short>(bottom);
    drm_mode_fb_dirty_cmd request{};
    request.fb_id = panel.framebuffer_;
    request.num_clips = 1;
    request.clips_ptr = user_pointer(&clip);
    const int error = panel.system_->ioctl(panel.device_, DRM_IOCTL_MODE_DIRTYFB, &request);
    if (error == 0) {
      panel.dirty_flush_ = DirtyFlush::Supported;
      return {};
    }
    // Only an ENOSYS or EOPNOTSUPP answer before any flush has worked switches to mode sets; after
    // a successful flush every error is returned.
    if (panel.dirty_flush_ == DirtyFlush::Untried && (error == ENOSYS || error == EOPNOTSUPP)) {
      // Without flush support a fresh mode set makes the driver scan out.
      panel.dirty_flush_ = DirtyFlush::Unsupported;
      return panel.set_crtc();
    }
    return fail(os_error(error));
  }
};

// The source is left with device -1, so only the new panel closes the device.
Panel::Panel(Panel&& other) noexcept
    : system_(other.system_),
      device_(std::exchange(other.device_, -1)),
      dumb_buffer_(other.dumb_buffer_),
      crtc_(other.crtc_),
      connector_(other.connector_),
      framebuffer_(other.framebuffer_),
      mode_(other.mode_),
      gray_(other.gray_),
      mode_set_(other.mode_set_),
      dirty_flush_(other.dirty_flush_) {}

// This panel's own device is closed before the other's is taken over.
Panel& Panel::operator=(Panel&& other) noexcept {
  if (this != &other) {
    if (device_ >= 0)
      system_->close_device(device_);
    system_ = other.system_;
    device_ = std::exchange(other.device_, -1);
    dumb_buffer_ = other.dumb_buffer_;
    crtc_ = other.crtc_;
    connector_ = other.connector_;
    framebuffer_ = other.framebuffer_;
    mode_ = other.mode_;
    gray_ = other.gray_;
    mode_set_ = other.mode_set_;
    dirty_flush_ = other.dirty_flush_;
  }
  return *this;
}

Panel::~Panel() {
  if (device_ >= 0)
    system_->close_device(device_);
}

// Shows framebuffer_ on crtc_ for the one connector, at offset (0, 0), with the stored mode.
Result<void> Panel::set_crtc() {
  std::uint32_t connector = connector_;
  drm_mode_crtc request{};
  request.set_connectors_ptr = user_pointer(&connector);
  request.count_connectors = 1;
  request.crtc_id = crtc_;
  request.fb_id = framebuffer_;
  request.x = 0;
  request.y = 0;
  request.mode_valid = 1;
  request.mode = to_kernel(mode_);
  if (int error = system_->ioctl(device_, DRM_IOCTL_MODE_SETCRTC, &request))
    return fail(os_error(error));
  return {};
}

// MAP_DUMB yields only an offset into the device; map_shared makes the mapping, and each caller
// must unmap it.
Result<std::span<std::uint8_t>> Panel::map_buffer() {
  drm_mode_map_dumb request{};
  request.handle = dumb_buffer_.handle;
  if (int error = system_->ioctl(device_, DRM_IOCTL_MODE_MAP_DUMB, &request))
    return fail(os_error(error));
  return system_->map_shared(device_, dumb_buffer_.length, request.offset);
}

// Entries that are not UTF-8 or do not start with "card" are skipped; the sort is by string, so
// "card10" is tried before "card2".
Result<std::vector<std::string>> drm_card_paths(DrmSystem& system) {
  auto names = system.list_directory("/dev/dri");
  if (!names)
    return fail(names.error());
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    if (valid_utf8(name) && name.starts_with("card"))
      paths.push_back("/dev/dri/" + name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<Panel> open_panel(std::optional<std::string> path) {
  return open_panel(real_drm_system(), std::move(path));
}

Result<Panel> open_panel(DrmSystem& system, std::optional<std::string> path) {
  return PanelAccess::open(system, std::move(path));
}

Result<void> present_dirty_rect(Panel& panel, const GrayFrame& frame, DirtyRect rect) {
  return PanelAccess::present(panel, frame, rect);
}

}  // namespace brannix::ui
