#pragma once

// A simulated DRM device behind the panel's system interface. It answers
// each request as the kernel does (arrays filled only where the caller
// made room, counts always reported, dumb buffers with padded lines and
// large map offsets, master held by one client at a time), and records
// every request the kernel would refuse as malformed in `violations`.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <drm.h>
#include <drm_mode.h>

#include "brannix-ui/drm_system.hpp"

namespace brannix::test {

// The kernel's connector_status values.
inline constexpr std::uint32_t connector_connected = 1;
inline constexpr std::uint32_t connector_disconnected = 2;

// A mode with plausible timings for a width x height panel.
[[nodiscard]] drm_mode_modeinfo fake_mode(std::uint16_t width, std::uint16_t height, std::uint32_t clock = 6000);

struct FakeConnector {
  std::uint32_t id = 0;
  std::uint32_t connection = connector_connected;
  std::vector<drm_mode_modeinfo> modes;
  int read_error = 0;  // GETCONNECTOR fails with this
};

struct FakeDumb {
  int owner = -1;  // the file that created it
  std::uint32_t handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bpp = 0;
  std::uint32_t pitch = 0;
  std::uint64_t size = 0;
  std::uint64_t map_offset = 0;
  std::vector<std::uint8_t> memory;
};

struct FakeFramebuffer {
  std::uint32_t id = 0;
  std::size_t dumb = 0;  // index into FakeCard::dumbs
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
};

struct SetCrtcCall {
  std::uint32_t crtc = 0;
  std::uint32_t framebuffer = 0;
  std::vector<std::uint32_t> connectors;
  drm_mode_modeinfo mode{};
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct DirtyCall {
  std::uint32_t framebuffer = 0;
  std::uint32_t flags = 0;
  std::vector<drm_clip_rect> clips;
};

struct FakeCard {
  // How the device behaves.
  std::string driver = "brannix_one_display";
  std::optional<std::string> driver_after_first_open;  // what later opens are told
  int open_error = 0;
  int open_error_after = -1;  // opens beyond this many fail with open_error
  int version_error = 0;
  int resources_error = 0;
  std::vector<std::uint32_t> crtcs{41};
  std::vector<FakeConnector> connectors;
  // SET_MASTER is refused with master_error until the clock reaches
  // master_free_at, as while another client holds it.
  int master_error = EBUSY;
  std::chrono::milliseconds master_free_at{0};
  bool gray_format = true;    // ADDFB2 takes the driver's GREY code
  bool gray_zero_fb = false;  // ...but answers with framebuffer id 0
  std::vector<std::uint32_t> refused_bpp;
  int addfb_error = 0;
  std::uint32_t pitch_padding = 64;            // bytes added to every line
  std::optional<std::uint64_t> reported_size;  // a dumb size the driver gets wrong
  int map_error = 0;
  int setcrtc_error = 0;
  int dirty_error = 0;  // ENOSYS: the driver has no dirty callback

  // What happened.
  int opens = 0;
  int master_requests = 0;
  std::vector<FakeDumb> dumbs;
  std::vector<FakeFramebuffer> framebuffers;
  std::vector<SetCrtcCall> set_crtc_calls;
  std::vector<DirtyCall> dirty_calls;
  int dirty_requests = 0;
  int map_requests = 0;

  // The memory behind a framebuffer id.
  [[nodiscard]] const FakeDumb& dumb_of(std::uint32_t framebuffer) const;
};

class FakeDrm final : public ui::DrmSystem {
 public:
  // A card node /dev/dri/<name>; the returned card lives as long as this.
  FakeCard& add_card(const std::string& name);
  // A card with one connected connector whose only mode is width x height.
  FakeCard& add_panel_card(const std::string& name, std::uint16_t width = 256, std::uint16_t height = 144);
  // Another /dev/dri entry (renderD128, by-path, ...), not openable.
  void add_entry(const std::string& name) { extra_entries_.push_back(name); }
  [[nodiscard]] FakeCard& card(const std::string& name);

  int list_error = 0;
  std::optional<std::string> fb_format;  // BRANNIX_FB_FORMAT
  std::chrono::milliseconds now{0};
  int sleeps = 0;
  std::vector<std::string> kernel_lines;
  std::vector<std::string> violations;

  [[nodiscard]] std::size_t open_handles() const { return files_.size(); }
  [[nodiscard]] std::size_t active_mappings() const { return mappings_.size(); }

  ui::Result<std::vector<std::string>> list_directory(const std::string& path) override;
  ui::Result<int> open_device(const std::string& path) override;
  void close_device(int handle) override;
  int ioctl(int handle, unsigned long request, void* argument) override;
  ui::Result<std::span<std::uint8_t>> map_shared(int handle, std::uint64_t length, std::uint64_t offset) override;
  void unmap(std::span<std::uint8_t> mapping) override;
  std::chrono::nanoseconds monotonic_now() override { return now; }
  void sleep_for(std::chrono::milliseconds duration) override;
  std::optional<std::string> environment(const char* name) override;
  void kernel_log(std::string_view line) override { kernel_lines.emplace_back(line); }

 private:
  struct File {
    std::string card;
    bool master = false;
    std::string driver;
  };

  int get_version(File& file, drm_version& request);
  int get_resources(FakeCard& card, int handle, drm_mode_card_res& request);
  int get_connector(File& file, FakeCard& card, drm_mode_get_connector& request);
  int set_master(File& file, FakeCard& card);
  int create_dumb(FakeCard& card, int handle, drm_mode_create_dumb& request);
  int add_framebuffer2(FakeCard& card, int handle, drm_mode_fb_cmd2& request);
  int add_framebuffer(FakeCard& card, int handle, drm_mode_fb_cmd& request);
  int map_dumb(FakeCard& card, int handle, drm_mode_map_dumb& request);
  int set_crtc(File& file, FakeCard& card, drm_mode_crtc& request);
  int dirty_framebuffer(File& file, FakeCard& card, drm_mode_fb_dirty_cmd& request);
  FakeDumb* find_dumb(FakeCard& card, int handle, std::uint32_t dumb_handle);
  const FakeFramebuffer* find_framebuffer(const FakeCard& card, std::uint32_t id) const;
  void violation(std::string text) { violations.push_back(std::move(text)); }

  std::map<std::string, std::unique_ptr<FakeCard>> cards_;
  std::vector<std::string> extra_entries_;
  std::map<int, File> files_;
  std::map<const std::uint8_t*, std::size_t> mappings_;
  int next_handle_ = 3;
  std::uint64_t next_map_offset_ = 0x1'0000'0000;
  std::uint32_t next_object_id_ = 70;
};

}  // namespace brannix::test
