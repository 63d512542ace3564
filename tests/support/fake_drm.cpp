/*
 * Fakes the kernel's DRM interface in memory so that display code can be tested without a card.
 * FakeDrm keeps cards keyed by their /dev/dri path, open handles in files_, and a count of live
 * mappings per address; ioctl looks up the handle's file and card, then hands each request to a
 * handler that copies data in and out as the kernel would. A typical caller goes through
 * open_device, SET_MASTER, GETRESOURCES, GETCONNECTOR, CREATE_DUMB, ADDFB2 or ADDFB, MAP_DUMB,
 * map_shared at the offset it was given, SETCRTC, DIRTYFB, unmap and close_device. Errors set on a
 * card are injected at fixed points, and misuse is reported through violation. Time is simulated:
 * sleep_for only advances `now`, which set_master compares with master_free_at.
 */
#include "support/fake_drm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <drm_fourcc.h>
#include <stdexcept>

#include <fmt/format.h>

namespace brannix::test {
namespace {

// One-byte gray pixels, which ADDFB2 accepts only on a card whose gray_format is set.
constexpr std::uint32_t gray_fourcc = fourcc_code('G', 'R', 'E', 'Y');
// Largest width and height: GETRESOURCES reports it, and the dumb and framebuffer requests refuse
// anything above it.
constexpr std::uint32_t max_size = 4096;

// Rounds up to a multiple of `step`, which must not be zero: round_up(1000, 64) gives 1063 / 64 *
// 64 = 1024.
std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

template <class T>
T* user(std::uint64_t pointer) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(pointer));
}

// The kernel's drm_copy_field: copies what fits, reports the full length.
void copy_field(char* buffer, __kernel_size_t& length, const std::string& value) {
  // A zero length or a null buffer receives only the length, so a caller can ask for the size
  // first and call again with room for it.
  if (length > 0 && buffer != nullptr)
    std::memcpy(buffer, value.data(), std::min<std::size_t>(length, value.size()));
  length = value.size();
}

// The kernel copies id arrays as far as the caller's count reaches and
// always reports the full count.
int copy_ids(std::uint64_t pointer, std::uint32_t& count, const std::vector<std::uint32_t>& ids) {
  // For example, a count of 2 with 4 ids copies the first 2 and sets the count to 4.
  const std::size_t room = std::min<std::size_t>(count, ids.size());
  // A null pointer is an error only when something would actually be written through it.
  if (room > 0 && pointer == 0)
    return EFAULT;
  if (room > 0)
    std::memcpy(user<std::uint32_t>(pointer), ids.data(), room * sizeof(std::uint32_t));
  count = static_cast<std::uint32_t>(ids.size());
  return 0;
}

}  // namespace

// With width 800 and height 480 this gives an htotal of 820, a vtotal of 490 and the name
// "800x480"; the name is truncated so that the zeroed struct keeps its terminating NUL. Equal
// arguments give byte-equal modes, which matters because set_crtc compares modes with memcmp.
drm_mode_modeinfo fake_mode(std::uint16_t width, std::uint16_t height, std::uint32_t clock) {
  drm_mode_modeinfo mode{};
  mode.clock = clock;
  mode.hdisplay = width;
  mode.hsync_start = static_cast<std::uint16_t>(width + 10);
  mode.hsync_end = static_cast<std::uint16_t>(width + 12);
  mode.htotal = static_cast<std::uint16_t>(width + 20);
  mode.hskew = 0;
  mode.vdisplay = height;
  mode.vsync_start = static_cast<std::uint16_t>(height + 4);
  mode.vsync_end = static_cast<std::uint16_t>(height + 5);
  mode.vtotal = static_cast<std::uint16_t>(height + 10);
  mode.vscan = 0;
  mode.vrefresh = 60;
  mode.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
  mode.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
  auto name = fmt::format("{}x{}", width, height);
  std::memcpy(mode.name, name.data(), std::min(name.size(), sizeof mode.name - 1));
  return mode;
}

// Looks the framebuffer up by id and follows its stored index into dumbs; it throws out_of_range
// when no framebuffer has that id.
const FakeDumb& FakeCard::dumb_of(std::uint32_t framebuffer) const {
  for (const FakeFramebuffer& fb : framebuffers) {
    if (fb.id == framebuffer)
      return dumbs.at(fb.dumb);
  }
  throw std::out_of_range(fmt::format("no framebuffer {}", framebuffer));
}

FakeCard& FakeDrm::add_card(const std::string& name) {
  // operator[] makes the slot when needed, so adding a name that already exists replaces that card
  // with an empty one.
  auto& slot = cards_["/dev/dri/" + name];
  slot = std::make_unique<FakeCard>();
  return *slot;
}

FakeCard& FakeDrm::add_panel_card(const std::string& name, std::uint16_t width, std::uint16_t height) {
  FakeCard& card = add_card(name);
  // The panel has connector id 51, connected, offering the one mode that fake_mode builds for the
  // size.
  card.connectors.push_back(FakeConnector{51, connector_connected, {fake_mode(width, height)}, 0});
  return card;
}

FakeCard& FakeDrm::card(const std::string& name) {
  // at() throws for a card that was never added.
  return *cards_.at("/dev/dri/" + name);
}

ui::Result<std::vector<std::string>> FakeDrm::list_directory(const std::string& path) {
  // Only /dev/dri may be listed; if violation returns, listing any other path still fails with
  // ENOENT.
  if (path != "/dev/dri")
    violation("listed " + path);
  if (list_error != 0 || path != "/dev/dri")
    return ui::fail(ui::os_error(list_error != 0 ? list_error : ENOENT));
  // Directory order is not sorted.
  std::vector<std::string> names = extra_entries_;
  for (const auto& [card_path, card] : cards_)
    names.push_back(card_path.substr(std::string_view("/dev/dri/").size()));
  std::reverse(names.begin(), names.end());
  return names;
}

ui::Result<int> FakeDrm::open_device(const std::string& path) {
  auto found = cards_.find(path);
  if (found == cards_.end())
    return ui::fail(ui::os_error(ENOENT));
  FakeCard& card = *found->second;
  // A negative open_error_after makes every open fail; otherwise opens fail once that many have
  // worked, so a value of 1 lets the first open through and fails the rest. Failed opens are not
  // counted.
  if (card.open_error != 0 && (card.open_error_after < 0 || card.opens >= card.open_error_after))
    return ui::fail(ui::os_error(card.open_error));
  // The first open reports `driver` and later opens report driver_after_first_open when it is set,
  // which lets a test change the driver name between opens.
  const std::string driver =
      card.opens > 0 && card.driver_after_first_open ? *card.driver_after_first_open : card.driver;
  ++card.opens;
  // Handles come from a counter and are never reused, so a stale handle cannot reach a newer file.
  const int handle = next_handle_++;
  files_[handle] = File{path, false, driver};
  return handle;
}

void FakeDrm::close_device(int handle) {
  // Closing a handle that is not open, for example a second time, is a violation.
  if (files_.erase(handle) == 0)
    violation(fmt::format("closed handle {} that is not open", handle));
}

void FakeDrm::sleep_for(std::chrono::milliseconds duration) {
  now += duration;
  ++sleeps;
}

std::optional<std::string> FakeDrm::environment(const char* name) {
  if (std::string_view(name) == "BRANNIX_FB_FORMAT")
    return fb_format;
  return std::nullopt;
}

int FakeDrm::ioctl(int handle, unsigned long request, void* argument) {
  auto found = files_.find(handle);
  if (found == files_.end()) {
    violation(fmt::format("request on handle {} that is not open", handle));
    return EBADF;
  }
  File& file = found->second;
  FakeCard& card = *cards_.at(file.card);
  // SET_MASTER is the only request in this switch that takes no argument.
  if (request != DRM_IOCTL_SET_MASTER && argument == nullptr) {
    violation(fmt::format("request {:#x} without an argument", request));
    return EFAULT;
  }
  switch (request) {
    case DRM_IOCTL_VERSION:
      if (card.version_error != 0)
        return card.version_error;
      return get_version(file, *static_cast<drm_version*>(argument));
    case DRM_IOCTL_SET_MASTER:
      return set_master(file, card);
    case DRM_IOCTL_MODE_GETRESOURCES:
      return get_resources(card, handle, *static_cast<drm_mode_card_res*>(argument));
    case DRM_IOCTL_MODE_GETCONNECTOR:
      return get_connector(file, card, *static_cast<drm_mode_get_connector*>(argument));
    case DRM_IOCTL_MODE_CREATE_DUMB:
      return create_dumb(card, handle, *static_cast<drm_mode_create_dumb*>(argument));
    case DRM_IOCTL_MODE_ADDFB2:
      return add_framebuffer2(card, handle, *static_cast<drm_mode_fb_cmd2*>(argument));
    case DRM_IOCTL_MODE_ADDFB:
      return add_framebuffer(card, handle, *static_cast<drm_mode_fb_cmd*>(argument));
    case DRM_IOCTL_MODE_MAP_DUMB:
      return map_dumb(card, handle, *static_cast<drm_mode_map_dumb*>(argument));
    case DRM_IOCTL_MODE_SETCRTC:
      return set_crtc(file, card, *static_cast<drm_mode_crtc*>(argument));
    case DRM_IOCTL_MODE_DIRTYFB:
      return dirty_framebuffer(file, card, *static_cast<drm_mode_fb_dirty_cmd*>(argument));
    default:
      violation(fmt::format("unexpected request {:#x}", request));
      return EINVAL;
  }
}

// The fake always reports version 1.0.0 and a fixed date; its name and description come from the
// driver chosen when the handle was opened.
int FakeDrm::get_version(File& file, drm_version& request) {
  request.version_major = 1;
  request.version_minor = 0;
  request.version_patchlevel = 0;
  copy_field(request.name, request.name_len, file.driver);
  copy_field(request.date, request.date_len, "20260101");
  copy_field(request.desc, request.desc_len, "fake " + file.driver);
  return 0;
}

int FakeDrm::set_master(File& file, FakeCard& card) {
  // Counted even when the handle is already master or the request fails.
  ++card.master_requests;
  if (file.master)
    return 0;
  // Until the simulated clock reaches master_free_at, the request fails with the card's
  // master_error.
  if (now < card.master_free_at)
    return card.master_error;
  // Another open file on the same card that is already master makes the request fail with EBUSY.
  for (const auto& [other_handle, other] : files_) {
    if (other.card == file.card && other.master)
      return EBUSY;
  }
  file.master = true;
  return 0;
}

int FakeDrm::get_resources(FakeCard& card, int handle, drm_mode_card_res& request) {
  if (card.resources_error != 0)
    return card.resources_error;
  std::vector<std::uint32_t> fbs;
  // Only framebuffers whose dumb was created through this handle are listed.
  for (const FakeFramebuffer& fb : card.framebuffers) {
    if (card.dumbs[fb.dumb].owner == handle)
      fbs.push_back(fb.id);
  }
  std::vector<std::uint32_t> connectors;
  std::vector<std::uint32_t> encoders;
  for (const FakeConnector& connector : card.connectors) {
    connectors.push_back(connector.id);
    // Each connector gets one encoder with id connector id + 1000, the same one get_connector
    // reports.
    encoders.push_back(connector.id + 1000);
  }
  // The arrays are copied in this order and the first error stops the rest; counts that were
  // already copied stay updated.
  if (int error = copy_ids(request.fb_id_ptr, request.count_fbs, fbs))
    return error;
  if (int error = copy_ids(request.crtc_id_ptr, request.count_crtcs, card.crtcs))
    return error;
  if (int error = copy_ids(request.connector_id_ptr, request.count_connectors, connectors))
    return error;
  if (int error = copy_ids(request.encoder_id_ptr, request.count_encoders, encoders))
    return error;
  request.min_width = 1;
  request.max_width = max_size;
  request.min_height = 1;
  request.max_height = max_size;
  return 0;
}

int FakeDrm::get_connector(File& file, FakeCard& card, drm_mode_get_connector& request) {
  auto found = std::find_if(card.connectors.begin(), card.connectors.end(),
                            [&](const FakeConnector& c) { return c.id == request.connector_id; });
  if (found == card.connectors.end())
    return ENOENT;
  if (found->read_error != 0)
    return found->read_error;
  // A count of zero makes the kernel probe the outputs again (slow, and it
  // may change what was connected): the panel must not ask that way.
  if (request.count_modes == 0 && file.master)
    violation(fmt::format("GETCONNECTOR {} without room for a mode forces a probe", request.connector_id));

  // Modes and encoders are copied only when all of them fit.
  const auto mode_count = static_cast<std::uint32_t>(found->modes.size());
  // All of the modes or none: a count of 1 against 2 modes copies nothing and reports 2, and a
  // connector without modes copies nothing at all.
  if (request.count_modes >= mode_count && mode_count > 0) {
    if (request.modes_ptr == 0)
      return EFAULT;
    std::memcpy(user<drm_mode_modeinfo>(request.modes_ptr), found->modes.data(),
                mode_count * sizeof(drm_mode_modeinfo));
  }
  request.count_modes = mode_count;
  const std::uint32_t encoder = found->id + 1000;
  if (request.count_encoders >= 1) {
    if (request.encoders_ptr == 0)
      return EFAULT;
    *user<std::uint32_t>(request.encoders_ptr) = encoder;
  }
  request.count_encoders = 1;
  // Two properties with ids 1 and 2 and values 0, copied only when there is room for both.
  const std::uint32_t props[2] = {1, 2};
  const std::uint64_t values[2] = {0, 0};
  if (request.count_props >= 2) {
    if (request.props_ptr == 0 || request.prop_values_ptr == 0)
      return EFAULT;
    std::memcpy(user<std::uint32_t>(request.props_ptr), props, sizeof props);
    std::memcpy(user<std::uint64_t>(request.prop_values_ptr), values, sizeof values);
  }
  request.count_props = 2;
  // A connector that is not connected reports no current encoder.
  request.encoder_id = found->connection == connector_connected ? encoder : 0;
  request.connector_type = DRM_MODE_CONNECTOR_DPI;
  request.connector_type_id = 1;
  request.connection = found->connection;
  // Physical size, type and subpixel order are the same for every connector.
  request.mm_width = 29;
  request.mm_height = 16;
  request.subpixel = 1;
  return 0;
}

int FakeDrm::create_dumb(FakeCard& card, int handle, drm_mode_create_dumb& request) {
  // Any flags at all are a violation.
  if (request.flags != 0) {
    violation("CREATE_DUMB with flags");
    return EINVAL;
  }
  if (request.width == 0 || request.height == 0 || request.bpp == 0 || request.width > max_size ||
      request.height > max_size)
    return EINVAL;
  if (std::find(card.refused_bpp.begin(), card.refused_bpp.end(), request.bpp) != card.refused_bpp.end())
    return EINVAL;
  FakeDumb dumb;
  dumb.owner = handle;
  // Dumb handles are 1-based positions in card.dumbs and count across every handle that opened the
  // card.
  dumb.handle = static_cast<std::uint32_t>(card.dumbs.size() + 1);
  dumb.width = request.width;
  dumb.height = request.height;
  dumb.bpp = request.bpp;
  // Bits are rounded up to whole bytes: a bpp of 24 gives 3 and a bpp of 1 gives 1.
  const std::uint64_t cpp = (request.bpp + 7) / 8;
  // With width 100 and a bpp of 24, 300 bytes round up to 320, then the card's pitch_padding is
  // added to that.
  dumb.pitch = static_cast<std::uint32_t>(round_up(request.width * cpp, 64) + card.pitch_padding);
  // Width 800 at 32 bpp gives a pitch of 3200; 3200 * 480 = 1,536,000, which is already 375 pages
  // of 4096, so the size stays 1,536,000.
  dumb.size = round_up(std::uint64_t{dumb.pitch} * request.height, 4096);
  dumb.map_offset = next_map_offset_;
  // The next offset moves past this object's size plus 0x10'0000, so the map offsets of two dumbs
  // never adjoin.
  next_map_offset_ += round_up(dumb.size, 4096) + 0x10'0000;
  // Real memory of exactly the size, so that a copy past it is caught.
  dumb.memory.assign(dumb.size, 0);
  request.handle = dumb.handle;
  request.pitch = dumb.pitch;
  // reported_size changes only what the caller is told; the memory keeps the true size, so copying
  // by a larger reported size overruns it.
  request.size = card.reported_size.value_or(dumb.size);
  card.dumbs.push_back(std::move(dumb));
  return 0;
}

// A dumb matches only through the handle that created it, so another handle gets ENOENT.
FakeDumb* FakeDrm::find_dumb(FakeCard& card, int handle, std::uint32_t dumb_handle) {
  for (FakeDumb& dumb : card.dumbs) {
    if (dumb.owner == handle && dumb.handle == dumb_handle)
      return &dumb;
  }
  return nullptr;
}

const FakeFramebuffer* FakeDrm::find_framebuffer(const FakeCard& card, std::uint32_t id) const {
  for (const FakeFramebuffer& fb : card.framebuffers) {
    if (fb.id == id)
      return &fb;
  }
  return nullptr;
}

int FakeDrm::add_framebuffer2(FakeCard& card, int handle, drm_mode_fb_cmd2& request) {
  // Only the interlaced and modifiers flags may be set.
  if (request.flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS)) {
    violation("ADDFB2 with unknown flags");
    return EINVAL;
  }
  std::uint32_t cpp;
  if (request.pixel_format == gray_fourcc && card.gray_format) {
    cpp = 1;
  } else if (request.pixel_format == DRM_FORMAT_XRGB8888) {
    cpp = 4;
  } else {
    return EINVAL;
  }
  if (request.width == 0 || request.height == 0 || request.width > max_size || request.height > max_size)
    return EINVAL;
  // On each of the four planes, a modifier needs the modifiers flag, and planes 1 to 3 must be all
  // zero.
  for (int plane = 0; plane < 4; ++plane) {
    if (!(request.flags & DRM_MODE_FB_MODIFIERS) && request.modifier[plane] != 0) {
      violation("ADDFB2 with a modifier but without the modifiers flag");
      return EINVAL;
    }
    if (plane > 0 && (request.handles[plane] || request.pitches[plane] || request.offsets[plane])) {
      violation("ADDFB2 with a second plane for a one-plane format");
      return EINVAL;
    }
  }
  FakeDumb* dumb = find_dumb(card, handle, request.handles[0]);
  if (dumb == nullptr)
    return ENOENT;
  // A row must hold at least width * cpp bytes.
  if (request.pitches[0] < std::uint64_t{request.width} * cpp)
    return EINVAL;
  // The last byte read ends at offset + pitch * (height - 1) + width * cpp: offset 0, pitch 3200,
  // 480 rows and 800 pixels at 4 bytes give 1,536,000, which just fits the dumb above.
  const std::uint64_t end = request.offsets[0] + std::uint64_t{request.pitches[0]} * (request.height - 1) +
                            std::uint64_t{request.width} * cpp;
  if (end > dumb->size)
    return EINVAL;
  // With gray_zero_fb the request succeeds but returns id 0 and records no framebuffer.
  if (request.pixel_format == gray_fourcc && card.gray_zero_fb) {
    request.fb_id = 0;
    return 0;
  }
  // Framebuffer ids come from one counter shared by both ADDFB requests and all cards; the record
  // keeps the dumb's index, not a pointer to it.
  request.fb_id = next_object_id_++;
  card.framebuffers.push_back(FakeFramebuffer{request.fb_id, static_cast<std::size_t>(dumb - card.dumbs.data()),
                                              request.pixel_format, request.width, request.height, request.pitches[0]});
  return 0;
}

int FakeDrm::add_framebuffer(FakeCard& card, int handle, drm_mode_fb_cmd& request) {
  // The injected error comes before any check of the request.
  if (card.addfb_error != 0)
    return card.addfb_error;
  // The legacy request knows formats only by depth and bits per pixel.
  if (request.bpp != 32 || request.depth != 24)
    return EINVAL;
  if (request.width == 0 || request.height == 0 || request.width > max_size || request.height > max_size)
    return EINVAL;
  FakeDumb* dumb = find_dumb(card, handle, request.handle);
  if (dumb == nullptr)
    return ENOENT;
  if (request.pitch < std::uint64_t{request.width} * 4)
    return EINVAL;
  // The same end check as ADDFB2, with offset 0 and 4 bytes per pixel.
  if (std::uint64_t{request.pitch} * (request.height - 1) + std::uint64_t{request.width} * 4 > dumb->size)
    return EINVAL;
  request.fb_id = next_object_id_++;
  card.framebuffers.push_back(FakeFramebuffer{request.fb_id, static_cast<std::size_t>(dumb - card.dumbs.data()),
                                              DRM_FORMAT_XRGB8888, request.width, request.height, request.pitch});
  return 0;
}

int FakeDrm::map_dumb(FakeCard& card, int handle, drm_mode_map_dumb& request) {
  // Counted before the injected error, so failed requests are counted too.
  ++card.map_requests;
  if (card.map_error != 0)
    return card.map_error;
  FakeDumb* dumb = find_dumb(card, handle, request.handle);
  if (dumb == nullptr)
    return ENOENT;
  // The offset returned is the one map_shared looks for.
  request.offset = dumb->map_offset;
  return 0;
}

int FakeDrm::set_crtc(File& file, FakeCard& card, drm_mode_crtc& request) {
  // The file must be master first; it is checked before the injected error.
  if (!file.master)
    return EACCES;
  if (card.setcrtc_error != 0)
    return card.setcrtc_error;
  // The CRTC must be one of those listed in card.crtcs.
  if (std::find(card.crtcs.begin(), card.crtcs.end(), request.crtc_id) == card.crtcs.end())
    return ENOENT;
  if (!request.mode_valid) {
    violation("SETCRTC without a mode switches the CRTC off");
    return EINVAL;
  }
  const FakeFramebuffer* fb = find_framebuffer(card, request.fb_id);
  if (fb == nullptr)
    return ENOENT;
  if (request.count_connectors == 0 || request.set_connectors_ptr == 0) {
    violation("SETCRTC with a mode but no connector");
    return EINVAL;
  }
  SetCrtcCall call;
  call.crtc = request.crtc_id;
  call.framebuffer = request.fb_id;
  call.mode = request.mode;
  call.x = request.x;
  call.y = request.y;
  const std::uint32_t* ids = user<std::uint32_t>(request.set_connectors_ptr);
  call.connectors.assign(ids, ids + request.count_connectors);
  for (std::uint32_t id : call.connectors) {
    auto connector = std::find_if(card.connectors.begin(), card.connectors.end(),
                                  [&](const FakeConnector& c) { return c.id == id; });
    if (connector == card.connectors.end())
      return ENOENT;
    // The mode must be byte-equal to one the connector offers, so callers must pass a mode exactly
    // as GETCONNECTOR gave it.
    const bool known = std::any_of(connector->modes.begin(), connector->modes.end(), [&](const auto& mode) {
      return std::memcmp(&mode, &request.mode, sizeof mode) == 0;
    });
    if (!known) {
      violation(fmt::format("SETCRTC with a mode connector {} does not offer", id));
      return EINVAL;
    }
  }
  // The mode must fit inside the framebuffer from (x, y): with a framebuffer 800 wide, x 0 and
  // hdisplay 800 fit, but x 1 fails with ENOSPC.
  if (request.x + std::uint64_t{request.mode.hdisplay} > fb->width ||
      request.y + std::uint64_t{request.mode.vdisplay} > fb->height)
    return ENOSPC;
  // Only calls that succeed are recorded.
  card.set_crtc_calls.push_back(std::move(call));
  return 0;
}

int FakeDrm::dirty_framebuffer(File& file, FakeCard& card, drm_mode_fb_dirty_cmd& request) {
  // Counted even when the request is then refused.
  ++card.dirty_requests;
  if (!file.master)
    return EACCES;
  const FakeFramebuffer* fb = find_framebuffer(card, request.fb_id);
  if (fb == nullptr)
    return ENOENT;
  if ((request.flags & ~DRM_MODE_FB_DIRTY_FLAGS) || request.num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS ||
      (request.num_clips > 0 && request.clips_ptr == 0)) {
    violation("malformed DIRTYFB");
    return EINVAL;
  }
  // The injected error applies only to requests that are well formed.
  if (card.dirty_error != 0)
    return card.dirty_error;
  DirtyCall call{request.fb_id, request.flags, {}};
  const drm_clip_rect* clips = user<drm_clip_rect>(request.clips_ptr);
  call.clips.assign(clips, clips + request.num_clips);
  for (const drm_clip_rect& clip : call.clips) {
    // x2 and y2 are exclusive; a bad clip is reported, but the call is still recorded and
    // succeeds.
    if (clip.x1 >= clip.x2 || clip.y1 >= clip.y2 || clip.x2 > fb->width || clip.y2 > fb->height)
      violation(fmt::format("DIRTYFB clip ({}, {})-({}, {}) is empty or outside the framebuffer", clip.x1, clip.y1,
                            clip.x2, clip.y2));
  }
  card.dirty_calls.push_back(std::move(call));
  return 0;
}

ui::Result<std::span<std::uint8_t>> FakeDrm::map_shared(int handle, std::uint64_t length, std::uint64_t offset) {
  auto found = files_.find(handle);
  if (found == files_.end()) {
    violation("mapping through a handle that is not open");
    return ui::fail(ui::os_error(EBADF));
  }
  FakeCard& card = *cards_.at(found->second.card);
  for (FakeDumb& dumb : card.dumbs) {
    // Only a dumb of this handle at exactly the offset that MAP_DUMB gave can be mapped.
    if (dumb.owner != handle || dumb.map_offset != offset)
      continue;
    // The kernel refuses a mapping larger than the object.
    if (length == 0 || round_up(length, 4096) > round_up(dumb.size, 4096))
      return ui::fail(ui::os_error(EINVAL));
    const std::size_t usable = std::min<std::size_t>(length, dumb.memory.size());
    std::span<std::uint8_t> mapping(dumb.memory.data(), usable);
    // Mappings are counted per start address, so mapping the same dumb twice needs two unmaps.
    ++mappings_[mapping.data()];
    return mapping;
  }
  violation(fmt::format("mapping at offset {:#x}, which MAP_DUMB did not give", offset));
  return ui::fail(ui::os_error(EINVAL));
}

void FakeDrm::unmap(std::span<std::uint8_t> mapping) {
  // An unmap is matched by its start address alone; the span's length is not checked.
  auto found = mappings_.find(mapping.data());
  if (found == mappings_.end()) {
    violation("unmapping what is not mapped");
    return;
  }
  if (--found->second == 0)
    mappings_.erase(found);
}

}  // namespace brannix::test
