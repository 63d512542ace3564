/*
 * Finds the board's button input devices and turns their raw kernel event records into
 * ButtonEvents. open_buttons scans the input class directory under an optional root for event
 * nodes whose device name marks them as buttons. It opens each matching /dev/input node
 * non-blocking and wraps the descriptors in a ButtonReader. read_button_events returns one event
 * at a time through ButtonAccess, which works on the reader's devices_, buffer_ and queue_. When
 * the queue is empty it drains every device once, keeps only key press and release records whose
 * code maps to a Button, and then pops the oldest.
 */
#include "brannix-ui/evdev.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "text_check.hpp"

namespace brannix::ui {
namespace {

// The 64-bit kernel's struct input_event: a 16-byte time stamp, then type,
// code and value.
constexpr std::size_t record_size = 24;
// Byte offsets inside one record; the fields are read with memcpy, so the buffer needs no
// alignment.
constexpr std::size_t type_offset = 16;
constexpr std::size_t code_offset = 18;
constexpr std::size_t value_offset = 20;
constexpr std::uint16_t event_key = 1;  // EV_KEY
// A sysfs name is one short line; anything longer is not ours.
constexpr std::size_t name_limit = 4096;

// Codes not listed give nothing, and fill_queue then drops the event.
std::optional<Button> button_for_code(std::uint16_t code) {
  switch (code) {
    case 103:
      return Button::Up;  // KEY_UP
    case 108:
      return Button::Down;  // KEY_DOWN
    case 105:
      return Button::Left;  // KEY_LEFT
    case 106:
      return Button::Right;  // KEY_RIGHT
    case 28:
      return Button::Ok;  // KEY_ENTER
    case 14:
      return Button::Back;  // KEY_BACKSPACE
    case 15:
      return Button::AppSwitch;  // KEY_TAB
    case 30:
      return Button::Ptt;  // KEY_A
    case 44:
      return Button::Escape;  // KEY_Z
    case 45:
      return Button::View;  // KEY_X
    case 46:
      return Button::Power;  // KEY_C
    case 47:
      return Button::Edit;  // KEY_V
    case 48:
      return Button::Run;  // KEY_B
    default:
      return std::nullopt;
  }
}

// Trailing slashes of root are removed before the absolute logical path is appended, so "/tmp/r/"
// and "/tmp/r" both give "/tmp/r/sys/class/input"; an empty root leaves the logical path as it is.
std::string join(std::string_view root, std::string_view logical) {
  std::string path(root);
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  path.append(logical);
  return path;
}

// The text of a small file, or nothing when it cannot be read as text.
std::optional<std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  OwnedFd file(fd);
  std::string text;
  char chunk[512];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    // A read interrupted by a signal is simply repeated.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    text.append(chunk, static_cast<std::size_t>(got));
    // Fails as soon as more than name_limit bytes have arrived, so a 4097-byte file gives nothing.
    if (text.size() > name_limit)
      return std::nullopt;
  }
  // Text that is not valid UTF-8 counts as unreadable too.
  if (!valid_utf8(text))
    return std::nullopt;
  return text;
}

// Strips the six ASCII whitespace characters from both ends; "Brannix One Buttons\n" loses its
// newline, and an all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Applied to the trimmed name: "Brannix One Front Buttons" matches, "My Brannix One Buttons" does
// not.
bool is_button_device(std::string_view name) {
  return name.starts_with("Brannix One") && name.find("Buttons") != std::string_view::npos;
}

// The bytes are taken in host byte order.
std::uint16_t read_u16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::int32_t read_i32(const std::uint8_t* bytes) {
  std::int32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

struct ButtonAccess {
  static ButtonReader make(std::vector<OwnedFd> devices) { return ButtonReader(std::move(devices)); }

  static void fill_queue(ButtonReader& reader) {
    for (const OwnedFd& device : reader.devices_) {
      for (;;) {
        // Each device is read until a read yields less than one record; on a non-blocking device
        // with nothing pending, read returns -1, which also ends the turn.
        ssize_t got = ::read(device.get(), reader.buffer_.data(), reader.buffer_.size());
        // Nothing pending, any error, or a short read ends this device's turn.
        if (got < static_cast<ssize_t>(record_size))
          break;
        // Rounds down to whole records: 60 bytes give 48, two records, and the 12 left over are
        // ignored.
        const std::size_t whole = static_cast<std::size_t>(got) / record_size * record_size;
        for (std::size_t at = 0; at < whole; at += record_size) {
          const std::uint8_t* record = reader.buffer_.data() + at;
          if (read_u16(record + type_offset) != event_key)
            continue;
          const std::int32_t value = read_i32(record + value_offset);
          // Only 1 (pressed) and 0 (released) pass; any other value is skipped.
          if (value != 0 && value != 1)
            continue;
          if (auto button = button_for_code(read_u16(record + code_offset)))
            reader.queue_.push_back(ButtonEvent{value == 1, *button});
        }
      }
    }
  }

  static std::optional<ButtonEvent> next(ButtonReader& reader) {
    // Devices are read only when the queue is empty, so events queued earlier always come out
    // first.
    if (reader.queue_.empty())
      fill_queue(reader);
    if (reader.queue_.empty())
      return std::nullopt;
    ButtonEvent event = reader.queue_.front();
    reader.queue_.pop_front();
    return event;
  }
};

std::string_view button_name(Button button) {
  switch (button) {
    case Button::Up:
      return "Up";
    case Button::Down:
      return "Down";
    case Button::Left:
      return "Left";
    case Button::Right:
      return "Right";
    case Button::Ok:
      return "Ok";
    case Button::Back:
      return "Back";
    case Button::AppSwitch:
      return "AppSwitch";
    case Button::Ptt:
      return "Ptt";
    case Button::Escape:
      return "Escape";
    case Button::View:
      return "View";
    case Button::Power:
      return "Power";
    case Button::Edit:
      return "Edit";
    case Button::Run:
      return "Run";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Copies of the raw descriptor numbers; ownership stays with devices_.
std::vector<int> ButtonReader::fds() const {
  std::vector<int> raw;
  raw.reserve(devices_.size());
  for (const OwnedFd& device : devices_)
    raw.push_back(device.get());
  return raw;
}

Result<ButtonReader> open_buttons(std::string_view root) {
  // Both the sysfs path and the device node paths are prefixed with root, so the whole scan can
  // run against a tree under another directory.
  const std::string classes = join(root, "/sys/class/input");
  DIR* directory = ::opendir(classes.c_str());
  if (directory == nullptr)
    return fail(os_error(errno));
  std::vector<std::string> nodes;
  int walk_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      walk_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    // Entries that are not UTF-8 or not named event* are skipped, and so is any entry whose name
    // file cannot be read.
    if (!valid_utf8(name) || !name.starts_with("event"))
      continue;
    auto device_name = read_text(fmt::format("{}/{}/device/name", classes, name));
    if (device_name && is_button_device(trim(*device_name)))
      nodes.push_back(fmt::format("/dev/input/{}", name));
  }
  ::closedir(directory);
  // A readdir failure is reported only after closedir, with the errno saved at the moment it
  // failed.
  if (walk_error != 0)
    return fail(os_error(walk_error));

  // Sorting fixes the order in which devices are later drained, whatever order the directory
  // listed them in.
  std::sort(nodes.begin(), nodes.end());
  if (nodes.empty())
    return fail(other_error("no input device named Brannix One ... Buttons"));
  std::vector<OwnedFd> devices;
  for (const std::string& node : nodes) {
    // Nodes that fail to open are dropped silently; the call fails only when none of them open.
    int fd = ::open(join(root, node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
      devices.emplace_back(fd);
  }
  if (devices.empty())
    return fail(other_error("found button devices but could not open any of them"));
  return ButtonAccess::make(std::move(devices));
}

std::optional<ButtonEvent> read_button_events(ButtonReader& reader) {
  return ButtonAccess::next(reader);
}

}  // namespace brannix::ui
